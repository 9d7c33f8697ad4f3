'use strict';
// The encoder's JavaScript half: walks a value and writes its term bytes straight into
// shared, growing blocks, with the same bytes, errors and getter order as the native
// encoder (which stays in the add-on as the reference). Reading values through
// Node-API costs a host call per property; here a property is a plain JavaScript read.
// Only the compressed envelope goes back to native code: one call with the term bytes,
// through the host's zlib.
const util = require('node:util');
const { markAsUntransferable } = require('node:worker_threads');
const terms = require('./terms');

const { isExternal, isProxy } = util.types;
const { termKind, KIND, entriesOf, HOLE, atomTermBytes, isStructuredKey, UNCONSTRUCTED, termKey } = terms;

const VERSION_MAGIC = 131;
const NEW_FLOAT_EXT = 70;
const SMALL_INTEGER_EXT = 97;
const INTEGER_EXT = 98;
const NIL_EXT = 106;
const LIST_EXT = 108;
const BINARY_EXT = 109;
const SMALL_BIG_EXT = 110;
const LARGE_BIG_EXT = 111;
const MAP_EXT = 116;
const SMALL_ATOM_UTF8_EXT = 119;
const SMALL_TUPLE_EXT = 104;
const LARGE_TUPLE_EXT = 105;
const BIT_BINARY_EXT = 77;
const NEW_PID_EXT = 88;
const NEW_PORT_EXT = 89;
const NEWER_REFERENCE_EXT = 90;
const EXPORT_EXT = 113;
const V4_PORT_EXT = 120;
// The id words of a reference that Erlang/OTP reads.
const MAX_REFERENCE_WORDS = 5;

// A value nested inside this many arrays or objects is refused (the native encoder's
// budget of 256, spent one per level, with the last unit never spendable).
const MAX_DEPTH = 255;
// Under erlangTypes, where no native encoder has to agree, the limit is the decoder's:
// whatever decode gives under the option encodes again. The walk then starts this far
// below depth 0, so that one constant check serves both.
const MODEL_MAX_DEPTH = 1024;
const MODEL_FIRST_DEPTH = MAX_DEPTH - MODEL_MAX_DEPTH;
// The native output buffer's ceiling: its capacity rule works on 32 bits.
const MAX_OUTPUT_LENGTH = 2 ** 31;
// Below this many UTF-16 units a JavaScript loop beats a call into the engine's
// transcoder; above, utf8Write wins.
const SHORT_STRING_UNITS = 32;
// The same for the text of a string. From Node 22 on, utf8Write of a flat one-byte
// string is a fast call into the engine, cheaper than the loop from about 16 units.
const NODE_MAJOR = Number(process.versions.node.split('.')[0]);
const SHORT_TEXT_UNITS = NODE_MAJOR >= 22 ? 16 : SHORT_STRING_UNITS;
// Texts from this many units on are worth a guess at their encoded length (see
// writeLikelyAsciiText).
const LONG_TEXT_UNITS = 16 * 1024;
// Shapes (whole key lists with their pre-encoded key terms) remembered across calls.
// Bounded in count, in keys and in key bytes per shape, so the cache holds at most
// 1024 x 2 KiB of key terms and the names that go with them; it starts over when full.
const MAX_SHAPES = 1024;
const MAX_SHAPE_KEYS = 64;
const MAX_SHAPE_BYTES = 2048;
const SHAPES_PER_FIRST_KEY = 8;
// A shape met this many times gets a writer of its own (see compileWriter), at most this
// many per call, so that objects of shapes never seen again cost no compiling.
const USES_BEFORE_WRITER = 4;
const WRITERS_PER_CALL = 16;

// message -> code, the add-on's table of every message it throws (set by createEncoder).
let errorCodes = {};

// Every failure of the walker is raised here, so that what an error carries is decided
// in one place: its message, the code of that message, and, once it has left the walk,
// the path to the value refused (see stepInto).
function encodeError(message) {
  const error = codedError(message);
  failure = error;
  failureSteps = [];
  return error;
}

function codedError(message, Kind = Error) {
  const error = new Kind(message);
  const code = errorCodes[message];
  if (code !== undefined) error.code = code;
  return error;
}

// The path of a failure is collected only while the error climbs out of the walk: each
// container's catch adds its step, so the success path keeps no record at all. An error
// that the walk did not make (a getter's own) passes through untouched.
let failure = null;
let failureSteps = [];

function stepInto(error, step) {
  if (error === failure) failureSteps.push(step);
  return error;
}

// A step is an array index or tuple element (number), an object's or a model field's
// property name (string), or an entry of a Map or TermMap (its key, boxed).
class MapStep {
  constructor(key) {
    this.key = key;
  }
}

const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;

function pathText(steps) {
  let text = '';
  for (let i = steps.length - 1; i >= 0; i--) {
    const step = steps[i];
    if (typeof step === 'number') text += `[${step}]`;
    else if (step instanceof MapStep) text += `${text === '' ? '' : '.'}get(${util.inspect(step.key, { depth: 2, breakLength: Infinity })})`;
    else if (arrayIndexOf(step) >= 0) text += `[${step}]`;
    else if (IDENTIFIER.test(step)) text += text === '' ? step : `.${step}`;
    else text += `[${JSON.stringify(step)}]`;
  }
  return text;
}

// Gives the error that left the walk its `path` ('' for the value itself).
function finishFailure(error) {
  if (error !== failure) return;
  error.path = pathText(failureSteps);
  failure = null;
  failureSteps = [];
}

// Scratch for the words of a big integer's digits (see writeDigitWordByArray).
const scratch = new ArrayBuffer(8);
const scratchWords = new Uint32Array(scratch);
const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
// scratchWords index of the high and low words.
const HIGH_WORD = littleEndian ? 1 : 0;
const LOW_WORD = 1 - HIGH_WORD;
const scratchBig = new BigUint64Array(scratch);
const TWO_POW_64 = 1n << 64n;

// The bytes of a 32-bit word without its high zero bytes.
function byteCount(word) {
  if (word >= 0x1000000) return 4;
  if (word >= 0x10000) return 3;
  if (word >= 0x100) return 2;
  return word !== 0 ? 1 : 0;
}

// A big integer's digits below 2^64 as 8 bytes at `at`, least significant first; gives
// how many count (the high zero bytes do not). Before Node 24 DataView#setBigUint64 is a
// call into the engine, and the word goes through a typed array instead.
function writeDigitWordByView(magnitude, at) {
  view.setBigUint64(at, magnitude, true);
  let digits = 8;
  while (digits > 0 && bytes[at + digits - 1] === 0) digits--;
  return digits;
}

function writeDigitWordByArray(magnitude, at) {
  scratchBig[0] = magnitude;
  const low = scratchWords[LOW_WORD];
  const high = scratchWords[HIGH_WORD];
  view.setUint32(at, low, true);
  view.setUint32(at + 4, high, true);
  return high !== 0 ? 4 + byteCount(high) : byteCount(low);
}

const writeDigitWord = NODE_MAJOR >= 24 ? writeDigitWordByView : writeDigitWordByArray;

// Results are carved out of slabs: a small result is a view of a SLAB_SIZE block that
// later results share, so that it costs neither an allocation nor a copy of its own. A
// slab cannot be transferred to another thread (that would take every other result on
// it along), as with Node's own Buffer pool. A value that outgrows what is left of the
// slab moves to a fresh slab, or, when it is large, to a block of its own that only its
// result keeps alive: a small result never pins a large block.
const SLAB_SIZE = 32 * 1024;
// A call's bytes that fit in a quarter of a slab move to a fresh slab when they outgrow
// the old one; larger ones get a block of their own.
const SLAB_SHARE = SLAB_SIZE / 4;
// A result of its own block that would use less than half of it is copied out instead,
// and the block kept for the next large value, up to this size.
const MIN_BLOCK_USE = 0.5;
const KEPT_BLOCK_SIZE = 4 * 1024 * 1024;

// The state of the call in progress: the block written to, its size, where this call's
// bytes start in it and where the next byte goes. A getter may call encode again: that
// call saves these and puts them back (see encodeNested). `var`, not `let`: these are
// read on every byte written, and a `let` read from a closure costs a check that it was
// initialised.
/* eslint-disable no-var */
var slab = null; // the shared slab, or null while a nested call runs
var slabView = null;
var slabMemory = null; // the slab's ArrayBuffer, which its results share
var slabUsed = 0; // where the slab's free part begins
useNewSlab();
var bytes = slab;
var view = slabView; // for writes of four bytes at once
var capacity = bytes.length;
var start = 0;
var pos = 0;
var active = false;
var erlangTypes = false; // the option of the call in progress
/* eslint-enable no-var */
let keptBlock = null; // a large block whose last result was copied out
// The length of the last result that needed a block of its own: values tend to repeat
// their size, and a block that holds the whole of it spares the moves of growing.
let lastLargeLength = 0;

let shapes = new Map();
// A few shapes found lately, each also in `shapes`. No placeholder fills it while it is
// short: a comparison of a name with anything but a string would make every later
// comparison there a generic one.
const RECENT_SHAPES = 4;
const recentShapes = [];
let nextRecentShape = 0;
let shapeCount = 0;

function allocate(size) {
  try {
    return Buffer.allocUnsafeSlow(size);
  } catch (error) {
    if (error instanceof RangeError) throw encodeError('OutOfMemory');
    throw error;
  }
}

function viewOf(block) {
  return new DataView(block.buffer, block.byteOffset, block.length);
}

function useNewSlab() {
  const block = allocate(SLAB_SIZE);
  markAsUntransferable(block.buffer);
  slab = block;
  slabView = viewOf(block);
  slabMemory = block.buffer;
  slabUsed = 0;
}

// A result on the slab is made by the constructor of a Buffer's own subarrays (its
// species), called directly: subarray would look the species up through a getter on
// every call, and before Node 22 ask the engine for the slab's ArrayBuffer too.
const BufferSpecies = Buffer[Symbol.species];
const sliceOfSlab = typeof BufferSpecies === 'function'
  && Object.getPrototypeOf(new BufferSpecies(new ArrayBuffer(1), 0, 1)) === Buffer.prototype
  ? (from, length) => new BufferSpecies(slabMemory, from, length) // a slab starts its ArrayBuffer
  : (from, length) => slab.subarray(from, from + length);

// Makes room for `count` more bytes, moving this call's bytes to a larger block. The
// call's output stays within MAX_OUTPUT_LENGTH bytes, the native encoder's ceiling.
function grow(count) {
  const used = pos - start;
  const needed = used + count;
  if (needed > MAX_OUTPUT_LENGTH) throw encodeError('OutOfMemory');
  let block;
  if (bytes === slab && needed <= SLAB_SHARE) {
    useNewSlab();
    block = slab;
  } else {
    let size = Math.max(needed, 2 * used, 2 * SLAB_SIZE);
    const hinted = lastLargeLength + (lastLargeLength >> 3);
    // Only a hint near the size at hand: one huge value must not inflate later ones.
    if (hinted > size && hinted <= 8 * size) size = hinted;
    size = Math.min(size, MAX_OUTPUT_LENGTH);
    // The kept block serves when it is not much larger than asked: a result in a block
    // mostly unused is copied out.
    if (keptBlock !== null && keptBlock.length >= size && keptBlock.length <= 2 * size) {
      block = keptBlock;
      keptBlock = null;
    } else {
      block = allocate(size);
    }
  }
  bytes.copy(block, 0, start, pos);
  bytes = block;
  view = bytes === slab ? slabView : viewOf(block);
  capacity = block.length;
  start = 0;
  pos = used;
}

// The atoms nil, true and false, each with its bytes as constants: a loop over a table
// of bytes costs several times as much.
function writeNil() {
  if (pos + 5 > capacity) grow(5);
  const out = bytes;
  const at = pos;
  out[at] = SMALL_ATOM_UTF8_EXT;
  out[at + 1] = 3;
  out[at + 2] = 0x6e;
  out[at + 3] = 0x69;
  out[at + 4] = 0x6c;
  pos = at + 5;
}

function writeBoolean(value) {
  if (pos + 7 > capacity) grow(7);
  const out = bytes;
  const at = pos;
  out[at] = SMALL_ATOM_UTF8_EXT;
  if (value) {
    out[at + 1] = 4;
    out[at + 2] = 0x74;
    out[at + 3] = 0x72;
    out[at + 4] = 0x75;
    out[at + 5] = 0x65;
    pos = at + 6;
  } else {
    out[at + 1] = 5;
    out[at + 2] = 0x66;
    out[at + 3] = 0x61;
    out[at + 4] = 0x6c;
    out[at + 5] = 0x73;
    out[at + 6] = 0x65;
    pos = at + 7;
  }
}

function writeU32At(at, value) {
  bytes[at] = value >>> 24;
  bytes[at + 1] = (value >>> 16) & 0xff;
  bytes[at + 2] = (value >>> 8) & 0xff;
  bytes[at + 3] = value & 0xff;
}

function writeHead(tag, count) {
  if (pos + 5 > capacity) grow(5);
  bytes[pos] = tag;
  writeU32At(pos + 1, count);
  pos += 5;
}

// The tag and count of a term that has a short form (a one-byte count up to 255) and a
// long one (a four-byte count).
function writeSizedHead(smallTag, largeTag, count) {
  if (count <= 255) {
    if (pos + 2 > capacity) grow(2);
    bytes[pos] = smallTag;
    bytes[pos + 1] = count;
    pos += 2;
  } else {
    writeHead(largeTag, count);
  }
}

function writeByte(byte) {
  if (pos + 1 > capacity) grow(1);
  bytes[pos++] = byte;
}

// Big-endian, as the term format has it; the engine stores a NaN's payload as it is.
function writeFloat(number) {
  if (pos + 9 > capacity) grow(9);
  bytes[pos] = NEW_FLOAT_EXT;
  view.setFloat64(pos + 1, number);
  pos += 9;
}

// Integral values from -2^31 to 2^32 - 1 are integers (2^31 and up as a four-digit big
// integer, since INTEGER_EXT is signed); under erlangTypes every other safe integer too;
// everything else, -0 excepted, is a float.
function writeNumber(number) {
  if ((number | 0) === number) {
    if (number >= 0 && number <= 255) {
      if (pos + 2 > capacity) grow(2);
      bytes[pos] = SMALL_INTEGER_EXT;
      bytes[pos + 1] = number;
      pos += 2;
    } else {
      writeHead(INTEGER_EXT, number);
    }
  } else if ((number >>> 0) === number) {
    if (pos + 7 > capacity) grow(7);
    bytes[pos] = SMALL_BIG_EXT;
    bytes[pos + 1] = 4;
    bytes[pos + 2] = 0;
    bytes[pos + 3] = number & 0xff;
    bytes[pos + 4] = (number >>> 8) & 0xff;
    bytes[pos + 5] = (number >>> 16) & 0xff;
    bytes[pos + 6] = number >>> 24;
    pos += 7;
  } else if (erlangTypes && Number.isSafeInteger(number)) {
    writeSafeInteger(number);
  } else {
    writeFloat(number);
  }
}

// UTF-8 of a short string, lone surrogates as U+FFFD (EF BF BD) as the engine writes
// them; the caller has made room for three bytes per unit.
function writeShortText(text, units) {
  const out = bytes;
  const base = pos;
  let i = 0;
  // ASCII, the common text, by a loop without the other branches, until a unit that is not.
  for (; i < units; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0x80) break;
    out[base + i] = unit;
  }
  if (i === units) return units;
  let at = base + i;
  for (; i < units; i++) {
    let unit = text.charCodeAt(i);
    if (unit < 0x80) {
      out[at++] = unit;
    } else if (unit < 0x800) {
      out[at++] = 0xc0 | (unit >> 6);
      out[at++] = 0x80 | (unit & 0x3f);
    } else {
      if ((unit & 0xf800) === 0xd800) {
        const next = i + 1 < units ? text.charCodeAt(i + 1) : 0;
        if (unit < 0xdc00 && (next & 0xfc00) === 0xdc00) {
          const point = 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00);
          out[at++] = 0xf0 | (point >> 18);
          out[at++] = 0x80 | ((point >> 12) & 0x3f);
          out[at++] = 0x80 | ((point >> 6) & 0x3f);
          out[at++] = 0x80 | (point & 0x3f);
          i++;
          continue;
        }
        unit = 0xfffd;
      }
      out[at++] = 0xe0 | (unit >> 12);
      out[at++] = 0x80 | ((unit >> 6) & 0x3f);
      out[at++] = 0x80 | (unit & 0x3f);
    }
  }
  return at - base;
}

function writeString(text) {
  const units = text.length;
  // A unit takes at most three bytes (a pair four, for two units).
  const room = 5 + units * 3;
  if (pos + room > capacity) {
    if (units >= LONG_TEXT_UNITS && startsAscii(text) && writeLikelyAsciiText(text, units)) return;
    if (pos - start + room > MAX_OUTPUT_LENGTH) {
      writeStringExactly(text);
      return;
    }
    grow(room);
  }
  const head = pos;
  pos += 5;
  const length = units < SHORT_TEXT_UNITS ? writeShortText(text, units)
    : bytes.utf8Write(text, pos, capacity - pos);
  bytes[head] = BINARY_EXT;
  writeU32At(head + 1, length);
  pos += length;
}

// A long text that starts in ASCII is likely to be ASCII all through: given room for one
// byte per unit, its block can be the size of the result, which then needs no copy.
// utf8Write stops before a character that does not fit, leaving fewer than 4 bytes of
// the room unused, so a text that leaves more was written whole. If it was not, nothing
// is kept, and the caller writes the text with room for the worst case.
function writeLikelyAsciiText(text, units) {
  const room = units + 64;
  if (pos - start + 5 + room > MAX_OUTPUT_LENGTH) return false;
  if (pos + 5 + room > capacity) grow(5 + room);
  const length = bytes.utf8Write(text, pos + 5, room);
  if (length > room - 4) return false;
  bytes[pos] = BINARY_EXT;
  writeU32At(pos + 1, length);
  pos += 5 + length;
  return true;
}

function startsAscii(text) {
  const end = Math.min(text.length, 1024);
  for (let i = 0; i < end; i++) if (text.charCodeAt(i) >= 0x80) return false;
  return true;
}

// Near the output's ceiling the guessed room may not fit while the text itself does.
function writeStringExactly(text) {
  const length = Buffer.byteLength(text, 'utf8');
  writeHead(BINARY_EXT, length);
  if (pos + length > capacity) grow(length);
  pos += bytes.utf8Write(text, pos, length);
}

function writeBigInt(value) {
  const negative = value < 0n;
  const magnitude = negative ? -value : value;
  if (magnitude < TWO_POW_64) {
    if (pos + 11 > capacity) grow(11);
    const digits = writeDigitWord(magnitude, pos + 3);
    bytes[pos] = SMALL_BIG_EXT;
    bytes[pos + 1] = digits;
    bytes[pos + 2] = negative ? 1 : 0;
    pos += 3 + digits;
    return;
  }
  // Hexadecimal text is linear in the size of the number (the engine converts powers of
  // two digit by digit), unlike repeated shifts.
  let hex = magnitude.toString(16);
  if (hex.length & 1) hex = `0${hex}`;
  const digits = hex.length >> 1;
  writeSizedHead(SMALL_BIG_EXT, LARGE_BIG_EXT, digits);
  writeByte(negative ? 1 : 0);
  if (pos + digits > capacity) grow(digits);
  bytes.hexWrite(hex, pos, digits);
  bytes.subarray(pos, pos + digits).reverse();
  pos += digits;
}


function nestingLimit() {
  throw encodeError('Reached nesting limit');
}

// The term of one value, `depth` containers deep.
function writeValue(value, depth) {
  // Before the type, so that a value that contains itself ends here too.
  if (depth >= MAX_DEPTH) nestingLimit();
  // Each `typeof value === ...` compiles to a test of the value; a switch on typeof
  // would call into the engine for the type's name and compare strings.
  if (typeof value === 'string') writeString(value);
  else if (typeof value === 'number') writeNumber(value);
  else if (typeof value === 'object') {
    if (value === null) writeNil();
    else writeObject(value, depth);
  } else if (typeof value === 'boolean') writeBoolean(value);
  else if (typeof value === 'undefined') writeNil();
  else if (typeof value === 'bigint') writeBigInt(value);
  else if (typeof value === 'symbol') throw encodeError('Symbols are not supported');
  else if (typeof value === 'function') throw encodeError('Functions are not supported');
  else throw encodeError('generic_failure'); // a type added by a newer engine
}

// Arrays of every realm are lists; a Proxy is never an array here, even of one, as
// napi_is_array sees it. Instances of the term model's classes are their terms. Under
// erlangTypes, ArrayBuffer views are binaries and Maps maps of any keys. Everything
// else is a map of its own string keys.
function writeObject(object, depth) {
  // A Proxy first: Array.isArray would look through it (and throw on a revoked one).
  if (isProxy(object)) {
    writeMap(object, depth, false);
    return;
  }
  // Not a Proxy, so asking for the prototype runs no code of the caller's.
  if (Array.isArray(object)) {
    // The length is an own data property of every array. Its load tells the compiler the
    // array's map, from which it knows the prototype without asking the engine.
    const prototype = object.length >= 0 ? Object.getPrototypeOf(object) : null;
    if (prototype === Array.prototype) writeList(object, depth);
    else writeOtherArray(object, prototype, depth);
    return;
  }
  // An object of a shape with a writer goes to the writer, which asks for the prototype
  // after its first read of a property: that read tells the compiler the object's map, and
  // the prototype is then known without a call into the engine (see compileWriter).
  // Listing the names runs no code of the caller's, and reading the first one runs what
  // writing the map would run first anyway (the term model's objects, which are their
  // terms instead, hold data fields). Views are left out, whose names are one per byte;
  // under erlangTypes the order of the checks below is kept as it is.
  let names;
  if (!erlangTypes && depth + 1 < MAX_DEPTH && !ArrayBuffer.isView(object)) {
    names = Object.getOwnPropertyNames(object);
    const count = names.length;
    if (count !== 0 && count <= MAX_SHAPE_KEYS) {
      const shape = findShape(names);
      if (shape !== undefined && shape.write !== null) {
        shape.write(object, depth + 1, true);
        return;
      }
    }
  }
  const prototype = Object.getPrototypeOf(object);
  if (prototype === Object.prototype) writeMap(object, depth, true, names);
  else writeOtherObject(object, prototype, depth, names);
}

// Called by a shape's writer for an object whose prototype is not Object's, after its
// map head and first read: an object of the term model is its term, in place of the
// head; any other object (of a class, or of no prototype) is the map the writer goes on
// to write. Externals are never met here: they have no properties. A first property read
// through a getter may have given the object its prototype, so such an object stays the
// map it was when the walk met it (the model's objects hold data fields only).
function writeModelOfShape(object, inner, first) {
  const prototype = Object.getPrototypeOf(object);
  if (prototype === null) return false;
  let kind = ownKindOf(prototype);
  if (kind === 0) kind = modelKindOf(prototype);
  if (kind === undefined) return false;
  const field = Object.getOwnPropertyDescriptor(object, first);
  if (field !== undefined && !('value' in field)) return false;
  pos -= 5;
  writeModelTerm(object, kind, inner - 1);
  return true;
}

// An array of another prototype: a Tuple (or a subclass), or a list.
function writeOtherArray(array, prototype, depth) {
  if (modelKindOf(prototype) === KIND.TUPLE) writeTuple(array, depth);
  else writeList(array, depth);
}

// An object of the term model, an ArrayBuffer view or Map under erlangTypes, or a map of
// its own string keys. Externals have no prototype.
function writeOtherObject(object, prototype, depth, names) {
  if (prototype === null) {
    if (isExternal(object)) throw encodeError('Externals are not supported');
    writeMap(object, depth, true, names);
    return;
  }
  const kind = ownKindOf(prototype);
  if (kind !== 0) {
    writeModelTerm(object, kind, depth);
    return;
  }
  // No view is an instance of a model class: under the option the chain is not walked.
  if (erlangTypes) {
    if (ArrayBuffer.isView(object)) {
      writeBinary(object);
      return;
    }
    if (object instanceof Map) {
      writeAnyMap(object, depth);
      return;
    }
  }
  const inherited = modelKindOf(prototype);
  if (inherited !== undefined) writeModelTerm(object, inherited, depth);
  else writeMap(object, depth, false, names);
}

const TERM_MAP_PROTOTYPE = terms.TermMap.prototype;
const ATOM_PROTOTYPE = terms.Atom.prototype;
const TUPLE_PROTOTYPE = terms.Tuple.prototype;
const FLOAT_PROTOTYPE = terms.Float.prototype;
const OTHER_MODEL_PROTOTYPES = [terms.ImproperList, terms.BitString, terms.Pid, terms.Port, terms.Reference,
  terms.ExternalFunction].map((cls) => cls.prototype);

// The kind of a model class's own prototype, 0 for any other object: comparisons only,
// so a Proxy is never asked anything. The classes a decoded term is mostly made of first.
function ownKindOf(prototype) {
  if (prototype === TERM_MAP_PROTOTYPE) return KIND.MAP;
  if (prototype === ATOM_PROTOTYPE) return KIND.ATOM;
  if (prototype === TUPLE_PROTOTYPE) return KIND.TUPLE;
  if (prototype === FLOAT_PROTOTYPE) return KIND.FLOAT;
  for (let i = 0; i < OTHER_MODEL_PROTOTYPES.length; i++) {
    if (prototype === OTHER_MODEL_PROTOTYPES[i]) return OTHER_MODEL_PROTOTYPES[i][termKind];
  }
  return 0;
}

// The kind of an instance of a model class (or of a subclass) from its prototype chain.
// The chain is walked by hand, not read through value[termKind]: a Proxy on the chain
// would see the read, and the walk runs no code of the caller's.
function modelKindOf(prototype) {
  for (let p = prototype; p !== null && p !== Object.prototype; p = Object.getPrototypeOf(p)) {
    const kind = ownKindOf(p);
    if (kind !== 0) return kind;
    if (isProxy(p)) return undefined;
  }
  return undefined;
}

// The loop of writeElements, written out: one call fewer for each list level of a walk.
// Numbers are written from locals, the block and the position kept in registers for a
// run of them; any other element goes through writeChild, with the position handed over
// and taken back (a getter's own encode call leaves the block as it found it).
function writeList(list, depth) {
  const count = list.length;
  writeHead(LIST_EXT, count);
  if (count === 0) {
    writeByte(NIL_EXT);
    return;
  }
  const inner = depth + 1;
  let i = 0;
  try {
    // The first element is read before the limit strikes, as the native encoder reads it.
    if (inner >= MAX_DEPTH) writeValue(list[0], inner);
    let out = bytes;
    let at = pos;
    let last = capacity - 9; // the last position with room for a float
    for (; i < count; i++) {
      const value = list[i];
      if (typeof value !== 'number') {
        pos = at;
        writeChild(value, inner);
        out = bytes;
        at = pos;
        last = capacity - 9;
        continue;
      }
      if (at > last) {
        pos = at;
        grow(9);
        out = bytes;
        at = pos;
        last = capacity - 9;
      }
      if ((value | 0) === value) {
        if (value >= 0 && value <= 255) {
          out[at] = SMALL_INTEGER_EXT;
          out[at + 1] = value;
          at += 2;
        } else {
          out[at] = INTEGER_EXT;
          out[at + 1] = value >>> 24;
          out[at + 2] = (value >>> 16) & 0xff;
          out[at + 3] = (value >>> 8) & 0xff;
          out[at + 4] = value & 0xff;
          at += 5;
        }
      } else if ((value >>> 0) !== value && !erlangTypes) {
        out[at] = NEW_FLOAT_EXT;
        view.setFloat64(at + 1, value);
        at += 9;
      } else {
        pos = at;
        writeNumber(value);
        at = pos;
      }
    }
    pos = at;
  } catch (error) {
    throw stepInto(error, i);
  }
  writeByte(NIL_EXT);
}

// The elements of a tuple or an improper list; a failure's step is the index.
function writeElements(list, count, depth) {
  if (count === 0) return;
  let i = 0;
  try {
    // The first element is read before the limit strikes, as the native encoder reads it.
    if (depth + 1 >= MAX_DEPTH) writeValue(list[0], depth + 1);
    for (; i < count; i++) writeChild(list[i], depth + 1);
  } catch (error) {
    throw stepInto(error, i);
  }
}

// The term of a value known to sit within the nesting limit: strings and numbers, the
// commonest kinds, without a further call.
function writeChild(value, depth) {
  if (typeof value === 'string') writeString(value);
  else if (typeof value === 'number') writeNumber(value);
  else writeValue(value, depth);
}

// ---------------------------------------------------------------------------- the term model

function writeModelTerm(object, kind, depth) {
  switch (kind) {
    case KIND.ATOM: writeAtom(object); return;
    case KIND.TUPLE: writeTuple(object, depth); return;
    case KIND.IMPROPER_LIST: writeImproperList(object, depth); return;
    case KIND.FLOAT: writeModelFloat(object); return;
    case KIND.BIT_STRING: writeBitString(object); return;
    case KIND.MAP: writeTermMap(object, depth); return;
    case KIND.PID: writePid(object); return;
    case KIND.PORT: writePort(object); return;
    case KIND.REFERENCE: writeReference(object); return;
    case KIND.EXTERNAL_FUNCTION: writeExternalFunction(object); return;
    default: throw encodeError('WrongTag');
  }
}

// Short pieces by a loop, cheaper than a call into the engine.
function writeBytes(source) {
  const length = source.length;
  if (pos + length > capacity) grow(length);
  if (length < SHORT_STRING_UNITS) {
    for (let i = 0; i < length; i++) bytes[pos + i] = source[i];
  } else {
    bytes.set(source, pos);
  }
  pos += length;
}

function writeAtom(value) {
  const term = atomTermBytes(value);
  if (term === undefined) throw encodeError(UNCONSTRUCTED);
  writeBytes(term);
}

// The atom a field of an identifier or fun holds; `field` names it in the path.
function writeFieldAtom(value, field) {
  if (value === null || typeof value !== 'object' || isProxy(value) || modelKindOf(Object.getPrototypeOf(value)) !== KIND.ATOM) {
    throw stepInto(encodeError('WrongTag'), field);
  }
  writeAtom(value);
}

function writeTuple(elements, depth) {
  const count = elements.length;
  writeSizedHead(SMALL_TUPLE_EXT, LARGE_TUPLE_EXT, count);
  writeElements(elements, count, depth);
}

// [e1, ..., en | tail]: the elements as a list whose tail is the tail's term.
function writeImproperList(list, depth) {
  const elements = list.elements;
  if (!Array.isArray(elements)) throw stepInto(encodeError('WrongTag'), 'elements');
  const count = elements.length;
  writeHead(LIST_EXT, count);
  try {
    writeElements(elements, count, depth);
  } catch (error) {
    throw stepInto(error, 'elements');
  }
  try {
    writeValue(list.tail, depth + 1);
  } catch (error) {
    throw stepInto(error, 'tail');
  }
}

function writeModelFloat(boxed) {
  const number = boxed.value;
  if (typeof number !== 'number') throw stepInto(encodeError('WrongTag'), 'value');
  writeFloat(number);
}

function writeBitString(bitString) {
  const { bytes: content, bits } = bitString;
  if (!(content instanceof Uint8Array) || content.length === 0) throw stepInto(encodeError('WrongTag'), 'bytes');
  if (!(bits >= 1 && bits <= 7 && (bits | 0) === bits)) throw stepInto(encodeError('WrongTag'), 'bits');
  writeHead(BIT_BINARY_EXT, content.length);
  writeByte(bits);
  writeBytes(content);
  // Erlang keeps only the bits in use: the rest of the last byte is written as zeros.
  bytes[pos - 1] &= (0xff << (8 - bits)) & 0xff;
}

function writeUint32Field(value, field) {
  if ((value >>> 0) !== value) {
    throw stepInto(encodeError(typeof value === 'number' && Number.isInteger(value) ? 'SignificantBitError' : 'WrongTag'), field);
  }
  if (pos + 4 > capacity) grow(4);
  writeU32At(pos, value);
  pos += 4;
}

function writePid(pid) {
  writeByte(NEW_PID_EXT);
  writeFieldAtom(pid.node, 'node');
  writeUint32Field(pid.id, 'id');
  writeUint32Field(pid.serial, 'serial');
  writeUint32Field(pid.creation, 'creation');
}

const TWO_POW_32 = 2 ** 32;

// NEW_PORT_EXT takes ids of 32 bits, V4_PORT_EXT those of 64.
function writePort(port) {
  const id = port.id;
  if (typeof id === 'number' && (id >>> 0) === id) {
    writeByte(NEW_PORT_EXT);
    writeFieldAtom(port.node, 'node');
    writeUint32Field(id, 'id');
  } else {
    writeByte(V4_PORT_EXT);
    writeFieldAtom(port.node, 'node');
    writeUint64Field(id, 'id');
  }
  writeUint32Field(port.creation, 'creation');
}

function writeUint64Field(value, field) {
  let high;
  let low;
  if (typeof value === 'number' && Number.isSafeInteger(value) && value >= 0) {
    high = Math.floor(value / TWO_POW_32);
    low = value % TWO_POW_32;
  } else if (typeof value === 'bigint' && value >= 0n && value < TWO_POW_64) {
    high = Number(value >> 32n);
    low = Number(value & 0xffffffffn);
  } else {
    throw stepInto(encodeError(typeof value === 'bigint' || Number.isInteger(value) ? 'SignificantBitError' : 'WrongTag'), field);
  }
  if (pos + 8 > capacity) grow(8);
  writeU32At(pos, high);
  writeU32At(pos + 4, low);
  pos += 8;
}

function writeReference(reference) {
  const words = reference.id;
  // Erlang/OTP reads references of no words too, and decode gives them.
  if (!Array.isArray(words) || words.length > MAX_REFERENCE_WORDS) {
    throw stepInto(encodeError('WrongTag'), 'id');
  }
  if (pos + 3 > capacity) grow(3);
  bytes[pos] = NEWER_REFERENCE_EXT;
  bytes[pos + 1] = 0;
  bytes[pos + 2] = words.length;
  pos += 3;
  writeFieldAtom(reference.node, 'node');
  writeUint32Field(reference.creation, 'creation');
  for (let i = 0; i < words.length; i++) {
    try {
      writeUint32Field(words[i], i);
    } catch (error) {
      throw stepInto(error, 'id');
    }
  }
}

function writeExternalFunction(fun) {
  const arity = fun.arity;
  writeByte(EXPORT_EXT);
  writeFieldAtom(fun.mod, 'mod');
  writeFieldAtom(fun.fun, 'fun');
  if (!((arity | 0) === arity && arity >= 0 && arity <= 255)) {
    throw stepInto(encodeError(Number.isInteger(arity) ? 'SignificantBitError' : 'WrongTag'), 'arity');
  }
  if (pos + 2 > capacity) grow(2);
  bytes[pos] = SMALL_INTEGER_EXT;
  bytes[pos + 1] = arity;
  pos += 2;
}

// A TermMap: each key from its canonical key, which says all for binaries (their bytes
// as Latin-1 text), integers and atoms; a structured key is written from the key itself.
// Keys and values are written from this frame, with no callback or helper between it
// and the next level, so that keys nested as deep as decode reads them fit the stack.
function writeTermMap(map, depth) {
  const entries = entriesOf(map);
  if (entries === undefined) throw encodeError(UNCONSTRUCTED);
  const { size, canon, values, structured } = entries;
  writeHead(MAP_EXT, size);
  if (size === 0) return;
  if (depth + 1 >= MAX_DEPTH) nestingLimit();
  const inner = depth + 1;
  for (let i = 0; i < canon.length; i++) {
    const key = canon[i];
    if (key === HOLE) continue;
    let original;
    try {
      switch (typeof key) {
        case 'string':
          if (isStructuredKey(key)) {
            original = structured.get(key);
            // A structured key is a term of the model, whatever mode the call is in.
            const outer = erlangTypes;
            erlangTypes = true;
            try {
              writeValue(original, inner);
            } finally {
              erlangTypes = outer;
            }
          } else {
            writeLatin1Binary(key);
          }
          break;
        case 'number': writeKeyNumber(key); break;
        case 'bigint': writeBigInt(key); break;
        default: writeAtom(key); // an Atom, true and false included
      }
      const value = values[i];
      if (typeof value === 'string') writeString(value);
      else if (typeof value === 'number') writeNumber(value);
      else writeValue(value, inner);
    } catch (error) {
      throw stepInto(error, new MapStep(original === undefined ? keyOfCanon(key) : original));
    }
  }
}

// The key a path shows for a canonical key: a binary as its text where that is ASCII,
// which TermMap.get takes as well.
function keyOfCanon(canon) {
  if (typeof canon !== 'string') return canon;
  return /^[\x20-\x7e]*$/.test(canon) ? canon : Buffer.from(canon, 'latin1');
}

// A number as a canonical key is what it would be under erlangTypes.
function writeKeyNumber(number) {
  const outer = erlangTypes;
  erlangTypes = true;
  writeNumber(number);
  erlangTypes = outer;
}

function writeLatin1Binary(text) {
  const length = text.length;
  if (pos + 5 + length > capacity) grow(5 + length);
  bytes[pos] = BINARY_EXT;
  writeU32At(pos + 1, length);
  pos += 5;
  if (length < SHORT_STRING_UNITS) {
    const out = bytes;
    for (let i = 0; i < length; i++) out[pos + i] = text.charCodeAt(i);
    pos += length;
  } else {
    pos += bytes.latin1Write(text, pos, length);
  }
}

function writeBinary(source) {
  const content = source instanceof Uint8Array ? source : new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
  const length = content.length;
  if (pos + 5 + length > capacity) grow(5 + length);
  bytes[pos] = BINARY_EXT;
  writeU32At(pos + 1, length);
  pos += 5;
  writeBytes(content);
}

// A Map under erlangTypes: every key is a term of the model. Keys that are one term to
// Erlang (1 and 1n, a string and a Buffer of its bytes, two equal tuples) are one key, as
// in a TermMap: the last value wins, at the place of the first key. Erlang refuses a map
// whose keys repeat.
function writeAnyMap(map, depth) {
  const entries = map.size < 2 ? map : distinctEntries(map);
  writeHead(MAP_EXT, entries === map ? map.size : entries.length);
  if (map.size === 0) return;
  if (depth + 1 >= MAX_DEPTH) nestingLimit();
  for (const [key, value] of entries) {
    try {
      writeChild(key, depth + 1);
      writeChild(value, depth + 1);
    } catch (error) {
      throw stepInto(error, new MapStep(key));
    }
  }
}

function distinctEntries(map) {
  const entries = [];
  const places = new Map();
  for (const [key, value] of map) {
    let canon;
    try {
      canon = termKey(key);
    } catch {
      // A key that cannot be written fails when it is written, in its place.
      entries.push([key, value]);
      continue;
    }
    const place = places.get(canon);
    if (place === undefined) {
      places.set(canon, entries.length);
      entries.push([key, value]);
    } else {
      entries[place][1] = value;
    }
  }
  return entries;
}

// A safe integer beyond 32 bits, as a big integer of as many bytes as it needs.
function writeSafeInteger(number) {
  const magnitude = number < 0 ? -number : number;
  let high = Math.floor(magnitude / TWO_POW_32);
  let digits = 4;
  while (high > 0) {
    digits++;
    high = Math.floor(high / 256);
  }
  if (pos + 3 + digits > capacity) grow(3 + digits);
  bytes[pos] = SMALL_BIG_EXT;
  bytes[pos + 1] = digits;
  bytes[pos + 2] = number < 0 ? 1 : 0;
  let rest = magnitude;
  for (let k = 0; k < digits; k++) {
    bytes[pos + 3 + k] = rest % 256;
    rest = Math.floor(rest / 256);
  }
  pos += 3 + digits;
}

// Canonical array indices (up to 2^32 - 2) are the keys the engine lists as numbers.
function arrayIndexOf(key) {
  const length = key.length;
  if (length === 0 || length > 10) return -1;
  const first = key.charCodeAt(0);
  if (first === 0x30) return length === 1 ? 0 : -1;
  let index = 0;
  for (let i = 0; i < length; i++) {
    const digit = key.charCodeAt(i) - 0x30;
    if (digit < 0 || digit > 9) return -1;
    index = index * 10 + digit;
  }
  return index <= 4294967294 ? index : -1;
}

function writeKey(key) {
  const index = arrayIndexOf(key);
  if (index >= 0) writeNumber(index);
  else writeString(key);
}

// Own string keys, non-enumerable ones included, in the engine's order: what
// napi_get_all_property_names lists with own_only and skip_symbols. `plain` says that
// nothing on the object's prototype chain can run code while keys are listed (no
// Proxy), so that a for-in loop may read the values: the engine reads a property named
// by the loop's own variable from its cache of the object's layout, far faster than a
// lookup by name. The loop follows the own names only while it gives the same ones,
// and the names read after it are read the usual way: a non-enumerable or deleted
// property ends it, and an inherited one is never read.
function writeMap(object, depth, plain, known) {
  const names = known !== undefined ? known : Object.getOwnPropertyNames(object);
  const count = names.length;
  writeHead(MAP_EXT, count);
  if (count === 0) return;
  // The keys are terms one level down: the limit strikes before the first value is read.
  if (depth + 1 >= MAX_DEPTH) nestingLimit();
  if (count > MAX_SHAPE_KEYS) {
    writeWideMap(object, names, depth + 1);
    return;
  }
  const shape = shapeOf(names);
  if (shape !== null) {
    if (shape.write === null && ++shape.uses >= USES_BEFORE_WRITER) compileWriter(shape);
    if (shape.write !== null) {
      shape.write(object, depth + 1, false);
      return;
    }
  }
  let i = 0;
  try {
    // A wide object is a hash table to the engine: the loop would only list the keys twice.
    if (plain && shape !== null) {
      for (const key in object) {
        if (i === count || key !== names[i]) break;
        writeKeyTerm(shape, names, i);
        writeChild(object[key], depth + 1);
        i++;
      }
    }
    for (; i < count; i++) {
      writeKeyTerm(shape, names, i);
      writeChild(object[names[i]], depth + 1);
    }
  } catch (error) {
    throw stepInto(error, names[i]);
  }
}

// A map of more keys than a shape holds, in one pass over its names. Such maps are
// mostly one value met once, or a table sent again and again with the same keys: a key
// list met a second time keeps its key terms too (see findWideList).
function writeWideMap(object, names, inner) {
  const known = findWideList(names);
  if (known === undefined) writeFirstWide(object, names, inner);
  else if (known.shape === null) known.shape = writeLearningWide(object, names, inner);
  else writeKnownWide(object, names, known.shape, inner);
}

// Each loop is a function of its own, which the engine optimises with its own budget
// for inlining the writers it calls.
function writeKnownWide(object, names, shape, inner) {
  const count = names.length;
  const { words, wordEnds, lengths } = shape;
  let from = 0;
  let i = 0;
  try {
    for (; i < count; i++) {
      const end = wordEnds[i];
      if (pos + (end - from) * 4 > capacity) {
        writeKeyTerm(shape, names, i);
      } else {
        const out = view;
        let at = pos;
        for (let w = from; w < end; w++) {
          out.setInt32(at, words[w]);
          at += 4;
        }
        pos += lengths[i];
      }
      from = end;
      writeWideValue(object[names[i]], inner);
    }
  } catch (error) {
    throw stepInto(error, names[i]);
  }
}

// Writes the map as for a first sighting, noting where each key term went, and gives the
// shape of those terms.
function writeLearningWide(object, names, inner) {
  const count = names.length;
  // Offsets from the call's start, which moves with its bytes when they outgrow a block.
  const keyAt = new Int32Array(count);
  const lengths = new Int32Array(count);
  let total = 0;
  let i = 0;
  try {
    for (; i < count; i++) {
      const key = names[i];
      const at = pos - start;
      writeWideKey(key);
      keyAt[i] = at;
      lengths[i] = pos - start - at;
      total += lengths[i];
      writeWideValue(object[key], inner);
    }
  } catch (error) {
    throw stepInto(error, names[i]);
  }
  // Within the bound: the list was remembered only where its worst case fits.
  return wideShapeFrom(names, keyAt, lengths, total);
}

function writeFirstWide(object, names, inner) {
  const count = names.length;
  let units = 0;
  let i = 0;
  try {
    for (; i < count; i++) {
      const key = names[i];
      units += key.length;
      writeWideKey(key);
      writeWideValue(object[key], inner);
    }
  } catch (error) {
    throw stepInto(error, names[i]);
  }
  // A key term takes at most five bytes more than three per unit of its name.
  if (count <= MAX_WIDE_KEYS && 5 * count + 3 * units <= MAX_WIDE_SHAPE_BYTES) rememberWideList(names);
}

// Wide key lists met once, and those met again with their key terms: a few, the oldest
// replaced first. A list is compared whole only when its length and its first and last
// names agree. Bounded in names and key bytes per list, so that each entry holds at most
// about 1 MiB (the list, its key terms and where each ends) besides the names themselves.
const WIDE_LISTS = 4;
const MAX_WIDE_KEYS = 32768;
const MAX_WIDE_SHAPE_BYTES = 512 * 1024;
const wideLists = [];
let nextWideList = 0;

function findWideList(names) {
  const count = names.length;
  for (let k = 0; k < wideLists.length; k++) {
    const list = wideLists[k];
    const known = list.names;
    if (known.length === count && known[0] === names[0] && known[count - 1] === names[count - 1]
      && sameNames(known, names)) return list;
  }
  return undefined;
}

function rememberWideList(names) {
  wideLists[nextWideList] = { names, shape: null };
  nextWideList = (nextWideList + 1) % WIDE_LISTS;
}

// A shape of the key terms just written at `keyAt` (see writeKeyTerm for the words).
function wideShapeFrom(names, keyAt, lengths, total) {
  const count = names.length;
  const words = new Int32Array(Math.ceil(total / 4) + count);
  const wordEnds = new Int32Array(count);
  let w = 0;
  for (let i = 0; i < count; i++) {
    const at = start + keyAt[i];
    const length = lengths[i];
    for (let k = 0; k < length; k += 4) {
      let word = 0;
      for (let j = 0; j < 4; j++) word = (word << 8) | (k + j < length ? bytes[at + k + j] : 0);
      words[w++] = word;
    }
    wordEnds[i] = w;
  }
  // The fields of a shape of learnShape, so that writeKeyTerm meets one kind of object.
  return { names, words, wordEnds, lengths, uses: 0, write: null };
}

// A key of a wide map: one that does not start with a digit is no array index.
function writeWideKey(key) {
  const first = key.charCodeAt(0); // NaN for '', which writeKey takes
  if ((first >= 0x30 && first <= 0x39) || key.length === 0) writeKey(key);
  else writeWideText(key);
}

function writeWideValue(value, inner) {
  if (typeof value === 'string') writeWideText(value);
  else if (typeof value === 'number') writeNumber(value);
  else writeValue(value, inner);
}

// A short ASCII text (the common key and value of a table) takes one loop, with room for
// one byte per unit; any other text starts over in writeString.
function writeWideText(text) {
  const units = text.length;
  if (units < SHORT_TEXT_UNITS && pos + 5 + units <= capacity) {
    const out = bytes;
    const at = pos + 5;
    let i = 0;
    for (; i < units; i++) {
      const unit = text.charCodeAt(i);
      if (unit >= 0x80) break;
      out[at + i] = unit;
    }
    if (i === units) {
      out[pos] = BINARY_EXT;
      view.setUint32(pos + 1, units);
      pos = at + units;
      return;
    }
  }
  writeString(text);
}

// The term of key i: from the shape's words, or written afresh for a map too wide (or
// of keys too long) to have one. Key i is `lengths[i]` bytes in words `wordEnds[i - 1]` to `wordEnds[i]`,
// big-endian, its last word padded: the padding lands where the value's term goes next.
function writeKeyTerm(shape, names, i) {
  if (shape === null) {
    writeKey(names[i]);
    return;
  }
  const { words, wordEnds, lengths } = shape;
  const from = i === 0 ? 0 : wordEnds[i - 1];
  const end = wordEnds[i];
  if (pos + (end - from) * 4 > capacity) {
    grow((end - from) * 4 > MAX_OUTPUT_LENGTH - (pos - start) ? lengths[i] : (end - from) * 4);
    if (pos + (end - from) * 4 > capacity) {
      writeKey(names[i]); // at the output's ceiling, where the padding does not fit
      return;
    }
  }
  const out = view;
  let at = pos;
  for (let w = from; w < end; w++) {
    out.setInt32(at, words[w]);
    at += 4;
  }
  pos += lengths[i];
}

// A shape's writer reads each property by its name, written into its code: a read that
// the engine resolves from the object's layout, as it does in the for-in loop, but with
// no loop over the names, and for every object of these own names, a Proxy included
// (whose `get` trap runs as for any read). Each value is read after the key before it is
// written, so getters run as in the loop. The head, the key terms, integers of 32 bits,
// nil and the booleans are stores in the writer's own code; strings and big integers go
// to their writers from there. A host that forbids making functions from text keeps the
// loop.
const makeFunction = Function;
const quoteName = JSON.stringify;
let canCompile = true;
let writerBudget = WRITERS_PER_CALL;

function compileWriter(shape) {
  if (!canCompile || writerBudget === 0) return;
  writerBudget--;
  const names = shape.names;
  // `checked`: the caller has not written the head, nor asked for the prototype. The first
  // read is outside the try: a read can throw only the caller's own errors, which take no
  // path.
  let body = 'return function (object, depth, checked) {\n';
  const count = names.length;
  // The head as two words, the second padded (the first key's term lands on the padding).
  const head = [5, (MAP_EXT << 24) | (count >>> 8), (count & 0xff) << 24];
  body += `  if (checked) { ${constantCode(head, `head(${count})`)} }\n`;
  body += `  const first = object[${quoteName(names[0])}];\n`;
  body += '  if (checked && Object.getPrototypeOf(object) !== objectPrototype && model(object, depth, names[0])) return;\n';
  body += '  let i = 0;\n  let value;\n  try {\n';
  for (let i = 0; i < names.length; i++) {
    const value = i === 0 ? 'first' : `object[${quoteName(names[i])}]`;
    body += `    i = ${i}; ${keyCode(shape, i)} value = ${value};\n`;
    body += '    if (typeof value === \'string\') text(value);\n';
    body += `    else if (typeof value === 'number') { ${INTEGER_CODE} }\n`;
    body += `    else if (value === null) { ${constantCode(NIL_WORDS, 'term(value, depth)')} }\n`;
    body += `    else if (value === false) { ${constantCode(FALSE_WORDS, 'term(value, depth)')} }\n`;
    body += `    else if (value === true) { ${constantCode(TRUE_WORDS, 'term(value, depth)')} }\n`;
    body += '    else if (typeof value === \'bigint\') bigint(value);\n';
    body += '    else term(value, depth);\n';
  }
  body += '  } catch (error) {\n    throw step(error, names[i]);\n  }\n};';
  try {
    shape.write = makeFunction('key', 'room', 'put', 'advance', 'text', 'number', 'bigint', 'term', 'step', 'shape',
      'names', 'head', 'model', 'objectPrototype', body)(writeKeyTerm, hasRoomFor, putWordAt, advance, writeString,
      writeNumber, writeBigInt, writeValue, stepInto, shape, names, writeMapHead, writeModelOfShape, Object.prototype);
  } catch {
    canCompile = false;
  }
}

function writeMapHead(count) {
  writeHead(MAP_EXT, count);
}

// The code that writes key i: a key of up to 32 bytes as stores of its words, written
// in as constants, where there is room for all of them (the padding of the last word
// lands where the value's term goes next). The three helpers are so small that the
// engine puts their code in place of every call, whatever else the writer inlines.
function keyCode(shape, i) {
  const { words, wordEnds, lengths } = shape;
  const from = i === 0 ? 0 : wordEnds[i - 1];
  const fallback = `key(shape, names, ${i})`;
  if (wordEnds[i] - from > 8) return `${fallback};`;
  return constantCode([lengths[i], ...words.subarray(from, wordEnds[i])], fallback);
}

// The atoms nil, false and true as their length and words, the last word padded.
const NIL_WORDS = [5, 0x7703_6e69, 0x6c00_0000];
const FALSE_WORDS = [7, 0x7705_6661, 0x6c73_6500];
const TRUE_WORDS = [6, 0x7704_7472, 0x7565_0000];

// A number that is an integer of 32 bits as its term's words (see writeNumber); any other
// number goes to writeNumber.
const INTEGER_CODE = 'if ((value | 0) === value && room(8)) { '
  + `if (value >= 0 && value <= 255) { put(0, ${(SMALL_INTEGER_EXT << 24) | 0} | (value << 16)); advance(2); } `
  + `else { put(0, ${(INTEGER_EXT << 24) | 0} | (value >>> 8)); put(4, value << 24); advance(5); } } else number(value);`;

// The code that writes a term of constant words (its length first), or, where the block
// has no room for all of them, runs `otherwise`.
function constantCode([length, ...words], otherwise) {
  let stores = '';
  for (let k = 0; k < words.length; k++) stores += `put(${4 * k}, ${words[k] | 0}); `;
  return `if (room(${4 * words.length})) { ${stores}advance(${length}); } else ${otherwise};`;
}

function hasRoomFor(count) {
  return pos + count <= capacity;
}

function putWordAt(offset, word) {
  view.setInt32(pos + offset, word);
}

function advance(count) {
  pos += count;
}

function shapeOf(names) {
  const known = findShape(names);
  return known !== undefined ? known : learnShape(names);
}

// Shapes are filed under their first key. Objects of several shapes often share it (an
// `id` first, say), so each first key holds a few.
function findShape(names) {
  // The shapes found last first: a walk meets a few shapes over and over (an event, its
  // user, its embeds), and comparing with those is cheaper than a lookup by name.
  const first = names[0];
  for (let k = 0; k < recentShapes.length; k++) {
    const recent = recentShapes[k];
    if (recent.names[0] === first && sameNames(recent.names, names)) return recent;
  }
  const candidates = shapes.get(first);
  if (candidates === undefined) return undefined;
  for (let c = 0; c < candidates.length; c++) {
    const shape = candidates[c];
    if (sameNames(shape.names, names)) {
      recentShapes[nextRecentShape] = shape;
      nextRecentShape = (nextRecentShape + 1) % RECENT_SHAPES;
      return shape;
    }
  }
  return undefined;
}

// Property names are internalised strings, so equal ones are mostly the same string and
// the comparison a pointer test.
function sameNames(known, names) {
  const count = names.length;
  if (known.length !== count) return false;
  for (let i = 1; i < count; i++) if (known[i] !== names[i]) return false;
  return true;
}

// Encodes the keys once, where the output goes next, and keeps their bytes as words:
// the output itself is left as it was.
function learnShape(names) {
  const count = names.length;
  const lengths = new Int32Array(count);
  const wordEnds = new Int32Array(count);
  const offset = pos - start; // the call's start moves with its bytes when they outgrow a block
  let total = 0;
  for (let i = 0; i < count; i++) {
    writeKey(names[i]);
    lengths[i] = pos - start - offset - total;
    total += lengths[i];
  }
  if (total > MAX_SHAPE_BYTES) {
    pos = start + offset;
    return null;
  }
  const words = new Int32Array(Math.ceil(total / 4) + count);
  let at = start + offset;
  let w = 0;
  for (let i = 0; i < count; i++) {
    for (let k = 0; k < lengths[i]; k += 4) {
      let word = 0;
      for (let j = 0; j < 4; j++) word = (word << 8) | (k + j < lengths[i] ? bytes[at + k + j] : 0);
      words[w++] = word;
    }
    at += lengths[i];
    wordEnds[i] = w;
  }
  pos = start + offset;
  const shape = { names, words, wordEnds, lengths, uses: 0, write: null };
  if (shapeCount >= MAX_SHAPES) {
    shapes = new Map();
    shapeCount = 0;
  }
  const candidates = shapes.get(names[0]);
  if (candidates === undefined) shapes.set(names[0], [shape]);
  else if (candidates.length < SHAPES_PER_FIRST_KEY) candidates.push(shape);
  else candidates[SHAPES_PER_FIRST_KEY - 1] = shape;
  shapeCount++;
  return shape;
}

// The result as a Buffer of its own: a view of this call's bytes, or a copy of them
// where the view would hold on to a block mostly unused.
function takeResult() {
  const length = pos - start;
  if (bytes === slab) {
    slabUsed = pos;
    return sliceOfSlab(start, length);
  }
  lastLargeLength = length;
  if (length >= capacity * MIN_BLOCK_USE) return bytes.subarray(0, length);
  const result = Buffer.allocUnsafeSlow(length);
  bytes.copy(result, 0, 0, length);
  if (capacity <= KEPT_BLOCK_SIZE) keptBlock = bytes;
  return result;
}

function writeTerm(value) {
  bytes[pos++] = VERSION_MAGIC;
  writeValue(value, erlangTypes ? MODEL_FIRST_DEPTH : 0);
}

// A getter or a Proxy trap can call encode while a walk is under way: the inner call
// writes into a block of its own, and the outer walk's state comes back afterwards.
function encodeNested(value, finish, model) {
  const outer = { bytes, view, capacity, start, pos, slab, erlangTypes };
  bytes = allocate(256);
  view = viewOf(bytes);
  capacity = bytes.length;
  start = 0;
  pos = 0;
  slab = null;
  erlangTypes = model;
  try {
    writeTerm(value);
    return finish();
  } finally {
    ({ bytes, view, capacity, start, pos, slab, erlangTypes } = outer);
  }
}

function encodeTopLevel(value, finish, model) {
  // Room for the short terms without a move; a slab nearly full is left to its results.
  if (SLAB_SIZE - slabUsed < 256) useNewSlab();
  // Between calls the block is the slab, unless a new slab just came: each store of an
  // object here costs a write barrier, so only a change is stored.
  if (bytes !== slab) {
    bytes = slab;
    view = slabView;
  }
  capacity = SLAB_SIZE;
  start = slabUsed;
  pos = start;
  active = true;
  writerBudget = WRITERS_PER_CALL;
  erlangTypes = model;
  try {
    writeTerm(value);
    return finish();
  } finally {
    active = false;
    erlangTypes = false;
    if (bytes !== slab) {
      bytes = slab;
      view = slabView;
    }
  }
}

// A boolean option as the native call frame reads it: not read at all when the options
// argument is undefined, a boolean or undefined, anything else "boolean_expected".
function readFlag(options, name) {
  const flag = options[name];
  if (flag === undefined) return false;
  if (typeof flag !== 'boolean') throw codedError('boolean_expected');
  return flag;
}

function checkOptions(options) {
  // The host's property read converts the options argument to an object first.
  if (options === null) throw codedError('Cannot convert undefined or null to object', TypeError);
}

function createEncoder(native) {
  const compressTerm = native.compressTerm;
  if (native.errorCodes !== undefined) errorCodes = native.errorCodes;
  // The envelope is a new Buffer; the term bytes are left where they were, for the next
  // call to overwrite.
  const finishCompressed = () => compressTerm(bytes.subarray(start + 1, pos));

  function encodeValue(value, options) {
    let compress = false;
    let model = false;
    if (options !== undefined) {
      checkOptions(options);
      compress = readFlag(options, 'compress');
      model = readFlag(options, 'erlangTypes');
    }
    const finish = compress ? finishCompressed : takeResult;
    try {
      return active ? encodeNested(value, finish, model) : encodeTopLevel(value, finish, model);
    } catch (error) {
      finishFailure(error);
      throw error;
    }
  }

  // Two functions, as the add-on exports two, unnamed and of length 0 like the
  // functions it makes.
  const exported = () => {
    const fn = function (value, options) { return encodeValue(value, options); };
    Object.defineProperty(fn, 'name', { value: '' });
    Object.defineProperty(fn, 'length', { value: 0 });
    return fn;
  };
  return { encode: exported(), pack: exported() };
}

module.exports = { createEncoder };
