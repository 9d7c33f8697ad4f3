'use strict';

const path = require('node:path');
const { createTapeBuilder, makeTerm } = require('./tape_builder');

const packageRoot = path.join(__dirname, '..');

// ETFCODEC_NATIVE names a module file to load instead, e.g. a sanitizer or test build.
// Otherwise the prebuilt module for this platform, then the one built from source.
function candidateFiles() {
  if (process.env.ETFCODEC_NATIVE) return [path.resolve(process.env.ETFCODEC_NATIVE)];
  return [
    path.join(packageRoot, 'prebuilds', `${process.platform}-${process.arch}`, 'etfcodec.node'),
    path.join(packageRoot, 'build', 'etfcodec.node'),
  ];
}

function loadNative() {
  const failures = [];
  for (const file of candidateFiles()) {
    try {
      return require(file);
    } catch (error) {
      failures.push(`${file}: ${error.message.split('\n')[0]}`);
    }
  }
  // Installs with --ignore-scripts (or a script policy) never ran the install step.
  throw new Error(`etfcodec: no native module could be loaded. Tried:\n  ${failures.join('\n  ')}\n` +
    `Run \`npm rebuild etfcodec\` to set up the module for ${process.platform}-${process.arch}: it takes the ` +
    'prebuilt one where that loads, and otherwise builds from source, which needs cmake and a C++17 compiler.');
}

const native = loadNative();
// Message -> `code` of every error the module throws; the JavaScript halves take their
// codes from it.
Object.freeze(native.errorCodes);
require('./terms').useErrorCodes(native.errorCodes);

// The tape decoder's builder, handed to the module once for this environment, with
// Node.js's own maker of large strings from a buffer's bytes. Without them (a module file
// required on its own) every decode goes through the native sink alone.
// ETFCODEC_DECODE_PATH=tape sends inputs of every size through the tape, =direct none;
// the test suites run under both.
function installTapeBuilder() {
  if (typeof native.installTapeBuilder !== 'function') return;
  const decodePath = process.env.ETFCODEC_DECODE_PATH;
  if (decodePath === 'direct') return;
  const { build, collect } = createTapeBuilder();
  native.installTapeBuilder(build, collect, decodePath === 'tape' ? 0 : undefined, Buffer.prototype.latin1Slice);
}

installTapeBuilder();

// The maker of the erlangTypes term model's values, for the decoder's native sink.
const termFactoryInstalled = typeof native.installTermFactory === 'function';
if (termFactoryInstalled) native.installTermFactory(makeTerm);

// decode's options are read in JavaScript; the add-on's own reader stays for the rest.
const { decode, unpack, decodeFirst, decodeMultiple } = require('./decode_entry').createDecodeEntries(native, termFactoryInstalled);

// encode walks values in JavaScript; the add-on's own encoder stays the reference.
const { createEncoder } = require('./term_encoder');
const encoder = createEncoder(native);
const terms = require('./terms');
const { PacketDecoder, PacketEncoder } = require('./packet.js');
const { ErlangPort, erlangPort } = require('./port.js');

module.exports = {
  decode,
  unpack,
  encode: encoder.encode,
  pack: encoder.pack,
  // Several terms back to back: the one at the front and the bytes it took, or all of them.
  decodeFirst,
  decodeMultiple,
  // The Erlang term model of the `erlangTypes` option.
  Atom: terms.Atom,
  Tuple: terms.Tuple,
  ImproperList: terms.ImproperList,
  Float: terms.Float,
  BitString: terms.BitString,
  TermMap: terms.TermMap,
  Pid: terms.Pid,
  Port: terms.Port,
  Reference: terms.Reference,
  ExternalFunction: terms.ExternalFunction,
  atom: terms.atom,
  tuple: terms.tuple,
  float: terms.float,
  isAtom: terms.isAtom,
  isTuple: terms.isTuple,
  termEquals: terms.termEquals,
  // Framed streams and the Erlang port helper.
  PacketDecoder,
  PacketEncoder,
  ErlangPort,
  erlangPort,
};

// Not part of the API: the add-on's own functions, for the tests that hold the two
// encoders to the same bytes.
Object.defineProperty(module.exports, 'native', { value: native });
