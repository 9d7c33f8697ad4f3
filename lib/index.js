'use strict';

const path = require('node:path');

// ETFCODEC_NATIVE names a module file to load instead, e.g. a sanitizer or test build.
const candidates = process.env.ETFCODEC_NATIVE
  ? [path.resolve(process.env.ETFCODEC_NATIVE)]
  : [path.join(__dirname, '..', 'build', 'etfcodec.node')];

function loadNative() {
  const failures = [];
  for (const file of candidates) {
    try {
      return require(file);
    } catch (error) {
      failures.push(`${file}: ${error.message}`);
    }
  }
  throw new Error(`etfcodec: no native module could be loaded. Tried:\n  ${failures.join('\n  ')}`);
}

const native = loadNative();

module.exports = {
  decode: native.decode,
  unpack: native.unpack,
  encode: native.encode,
  pack: native.pack,
};
