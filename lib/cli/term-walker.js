'use strict';
// A small reader of the term format of its own, for display only: it keeps what the
// JavaScript value loses (tuples, atoms, improper lists, byte strings, the tag and
// offset of every term). It follows the native decoder's structure and messages, but
// does not range-check identifier fields, so odd values can still be looked at.

const zlib = require('node:zlib');
const { constants: { MAX_LENGTH } } = require('node:buffer');

const VERSION_MAGIC = 131;
const MAX_DEPTH = 1024;

const TAG_NAMES = {
  68: 'DIST_HEADER', 69: 'DIST_FRAG_HEADER', 70: 'NEW_FLOAT_EXT', 77: 'BIT_BINARY_EXT',
  80: 'COMPRESSED', 82: 'ATOM_CACHE_REF', 88: 'NEW_PID_EXT', 89: 'NEW_PORT_EXT',
  90: 'NEWER_REFERENCE_EXT', 97: 'SMALL_INTEGER_EXT', 98: 'INTEGER_EXT', 99: 'FLOAT_EXT',
  100: 'ATOM_EXT', 101: 'REFERENCE_EXT', 102: 'PORT_EXT', 103: 'PID_EXT',
  104: 'SMALL_TUPLE_EXT', 105: 'LARGE_TUPLE_EXT', 106: 'NIL_EXT', 107: 'STRING_EXT',
  108: 'LIST_EXT', 109: 'BINARY_EXT', 110: 'SMALL_BIG_EXT', 111: 'LARGE_BIG_EXT',
  112: 'NEW_FUN_EXT', 113: 'EXPORT_EXT', 114: 'NEW_REFERENCE_EXT', 115: 'SMALL_ATOM_EXT',
  116: 'MAP_EXT', 117: 'FUN_EXT', 118: 'ATOM_UTF8_EXT', 119: 'SMALL_ATOM_UTF8_EXT',
  120: 'V4_PORT_EXT', 121: 'LOCAL_EXT',
};

const ATOM_TAGS = new Set([82, 100, 115, 118, 119]);

// A failure at a known place. `block` 0 is the input itself; n > 0 the n-th inflated envelope.
class TermError extends Error {
  constructor(message, offset, block) {
    super(message);
    this.offset = offset;
    this.block = block;
  }

  get location() {
    return this.block === 0 ? `offset ${this.offset}` : `offset ${this.offset} in inflated data #${this.block}`;
  }
}

class Reader {
  constructor(bytes) {
    this.bytes = bytes;
    this.position = 0;
    this.block = 0;
    this.blockCount = 0;
    // Where the input's bytes of the current term end, once it has left them for an
    // envelope's inflated bytes: behind that envelope's stream.
    this.inputEnd = -1;
  }

  fail(message, offset = this.position) {
    throw new TermError(message, offset, this.block);
  }

  need(count) {
    if (this.position + count > this.bytes.length) this.fail('BufferSizeMismatch');
  }

  u8() {
    this.need(1);
    return this.bytes[this.position++];
  }

  u16() {
    this.need(2);
    const value = this.bytes.readUInt16BE(this.position);
    this.position += 2;
    return value;
  }

  u32() {
    this.need(4);
    const value = this.bytes.readUInt32BE(this.position);
    this.position += 4;
    return value;
  }

  take(count) {
    this.need(count);
    const view = this.bytes.subarray(this.position, this.position + count);
    this.position += count;
    return view;
  }

  peek() {
    this.need(1);
    return this.bytes[this.position];
  }

  // The native decoder stays on an inflated block once it has entered it, for the
  // rest of the input too; so does this reader, so that both see the same terms.
  switchTo(bytes, inputEnd) {
    if (this.block === 0) {
      this.input = this.bytes;
      this.inputEnd = inputEnd;
    }
    this.bytes = bytes;
    this.position = 0;
    this.blockCount += 1;
    this.block = this.blockCount;
  }
}

// Walks terms back to back, each behind its own version byte, as decodeMultiple reads
// them: [{ start, term }, ...]. A term that ends in an envelope must fill it; the next
// term starts behind the envelope's stream.
function walkTerms(bytes) {
  const input = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const reader = new Reader(input);
  if (input.length === 0) reader.fail('Buffer is empty');
  const terms = [];
  let start = 0;
  while (start < input.length) {
    const term = walkTermAt(reader, start);
    terms.push({ start, term });
    if (reader.block === 0) {
      start = reader.position;
    } else {
      if (reader.position !== reader.bytes.length) reader.fail('BufferSizeMismatch: Items leftover.');
      start = reader.inputEnd;
      reader.bytes = reader.input;
      reader.block = 0;
    }
  }
  return terms;
}

function walkTermAt(reader, start) {
  reader.position = start;
  if (reader.bytes[start] !== VERSION_MAGIC) reader.fail('WrongFormatVersion');
  reader.position = start + 1;
  return walkTerm(reader, 0);
}

function walkTerm(reader, depth) {
  if (depth >= MAX_DEPTH) reader.fail('Reached nesting limit');
  const offset = reader.position;
  const block = reader.block;
  const tag = reader.u8();
  const walk = WALKERS[tag];
  if (!walk) reader.fail(messageForUnhandledTag(tag), offset);
  const node = walk(reader, depth + 1, tag, offset);
  node.tag = tag;
  node.offset = offset;
  node.block = block;
  return node;
}

function messageForUnhandledTag(tag) {
  if (tag === 68 || tag === 69) return 'Distribution header is not supported';
  if (tag === 77) return 'Bit binary is not supported';
  if (tag === 82) return 'Atom cache ref is not supported';
  return `Unknown tag (byte ${tag})`;
}

function walkNested(reader, depth, allowedTags) {
  if (!allowedTags.has(reader.peek())) reader.fail('WrongTag');
  return walkTerm(reader, depth);
}

function walkAtom(reader, depth) {
  return walkNested(reader, depth, ATOM_TAGS);
}

function walkElements(reader, depth, count) {
  const items = [];
  for (let i = 0; i < count; i++) items.push(walkTerm(reader, depth));
  return items;
}

function bigFromDigits(digits, negative) {
  let hex = '';
  for (let i = digits.length - 1; i >= 0; i--) hex += digits[i].toString(16).padStart(2, '0');
  const magnitude = hex === '' ? 0n : BigInt(`0x${hex}`);
  return negative ? -magnitude : magnitude;
}

function atomText(tag, bytes) {
  // ATOM_EXT and SMALL_ATOM_EXT carry Latin-1 text; the two UTF-8 tags carry UTF-8.
  return bytes.toString(tag === 100 || tag === 115 ? 'latin1' : 'utf8');
}

function walkBitBinary(reader) {
  const length = reader.u32();
  const bits = reader.u8();
  return { kind: 'bits', bytes: reader.take(length), bits };
}

function walkCompressed(reader, depth) {
  const declared = reader.u32();
  const streamOffset = reader.position;
  const stream = reader.bytes.subarray(streamOffset);
  let inflated;
  let streamLength;
  try {
    // Bytes may follow the stream (the native decoder ignores them), so the stream's
    // length is what zlib consumed, not what is left of the input.
    const result = zlib.inflateSync(stream, { maxOutputLength: Math.min(declared + 1, MAX_LENGTH), info: true });
    inflated = result.buffer;
    streamLength = result.engine.bytesWritten;
  } catch {
    reader.fail('Failed to uncompress', streamOffset);
  }
  if (inflated.length > declared) reader.fail('Failed to uncompress', streamOffset);
  if (inflated.length < declared) reader.fail('BufferSizeMismatch', streamOffset);
  reader.switchTo(inflated, streamOffset + streamLength);
  const inflatedBlock = reader.block;
  return { kind: 'compressed', declared, streamLength, inflatedBlock, term: walkTerm(reader, depth) };
}

function walkPid(reader, depth, tag) {
  const node = walkAtom(reader, depth);
  const id = reader.u32();
  const serial = reader.u32();
  const creation = tag === 103 ? reader.u8() : reader.u32();
  return { kind: 'pid', node, id, serial, creation };
}

function walkPort(reader, depth, tag) {
  const node = walkAtom(reader, depth);
  let id;
  if (tag === 120) {
    const high = reader.u32();
    id = (BigInt(high) << 32n) | BigInt(reader.u32());
  } else {
    id = reader.u32();
  }
  const creation = tag === 102 ? reader.u8() : reader.u32();
  return { kind: 'port', node, id, creation };
}

function walkOldReference(reader, depth) {
  const node = walkAtom(reader, depth);
  const ids = [reader.u32()];
  return { kind: 'reference', node, ids, creation: reader.u8() };
}

function walkNewReference(reader, depth, tag) {
  const count = reader.u16();
  const node = walkAtom(reader, depth);
  const creation = tag === 114 ? reader.u8() : reader.u32();
  const ids = [];
  for (let i = 0; i < count; i++) ids.push(reader.u32());
  return { kind: 'reference', node, ids, creation };
}

// An arity as Erlang reads it: a SMALL_INTEGER_EXT, or an INTEGER_EXT that is not negative.
const ARITY_TAGS = new Set([97, 98]);

function walkExport(reader, depth) {
  const mod = walkAtom(reader, depth);
  const fun = walkAtom(reader, depth);
  const arityOffset = reader.position;
  const arity = walkNested(reader, depth, ARITY_TAGS);
  if (arity.value < 0) reader.fail('SignificantBitError', arityOffset);
  return { kind: 'export', mod, fun, arity };
}

function walkNewFun(reader, depth) {
  const sizeOffset = reader.position;
  const size = reader.u32();
  const arity = reader.u8();
  const uniq = reader.take(16);
  const index = reader.u32();
  const freeCount = reader.u32();
  const module = walkAtom(reader, depth);
  const oldIndex = walkTerm(reader, depth);
  const oldUniq = walkTerm(reader, depth);
  const pid = walkTerm(reader, depth);
  const free = walkElements(reader, depth, freeCount);
  if (reader.position - sizeOffset !== size) reader.fail('Invalid fun size', sizeOffset);
  return { kind: 'fun', arity, uniq, index, module, oldIndex, oldUniq, pid, free };
}

const WALKERS = {
  70: (r) => ({ kind: 'float', value: r.take(8).readDoubleBE(0) }),
  77: walkBitBinary,
  80: walkCompressed,
  88: walkPid,
  89: walkPort,
  90: walkNewReference,
  97: (r) => ({ kind: 'integer', value: r.u8() }),
  98: (r) => ({ kind: 'integer', value: r.take(4).readInt32BE(0) }),
  99: (r) => {
    const start = r.position;
    const field = r.take(31);
    const end = field.indexOf(0);
    const text = field.subarray(0, end === -1 ? 31 : end).toString('latin1');
    const value = parseOldFloat(text);
    if (value === undefined) r.fail('Failed to parse old float', start);
    return { kind: 'float', value, text };
  },
  100: (r, d, tag) => ({ kind: 'atom', text: atomText(tag, r.take(r.u16())) }),
  101: walkOldReference,
  102: walkPort,
  103: walkPid,
  104: (r, d) => ({ kind: 'tuple', items: walkElements(r, d, r.u8()) }),
  105: (r, d) => ({ kind: 'tuple', items: walkElements(r, d, r.u32()) }),
  106: () => ({ kind: 'nil' }),
  107: (r) => ({ kind: 'string', bytes: r.take(r.u16()) }),
  108: (r, d) => {
    const items = walkElements(r, d, r.u32());
    const tail = walkTerm(r, d);
    return { kind: 'list', items, tail: tail.kind === 'nil' ? null : tail };
  },
  109: (r) => ({ kind: 'binary', bytes: r.take(r.u32()) }),
  110: (r) => {
    const count = r.u8();
    const negative = r.u8() !== 0;
    return { kind: 'integer', value: bigFromDigits(r.take(count), negative) };
  },
  111: (r) => {
    const count = r.u32();
    const negative = r.u8() !== 0;
    return { kind: 'integer', value: bigFromDigits(r.take(count), negative) };
  },
  112: walkNewFun,
  113: walkExport,
  114: walkNewReference,
  115: (r, d, tag) => ({ kind: 'atom', text: atomText(tag, r.take(r.u8())) }),
  116: (r, d) => {
    const count = r.u32();
    const pairs = [];
    for (let i = 0; i < count; i++) pairs.push([walkTerm(r, d), walkTerm(r, d)]);
    return { kind: 'map', pairs };
  },
  118: (r, d, tag) => ({ kind: 'atom', text: atomText(tag, r.take(r.u16())) }),
  119: (r, d, tag) => ({ kind: 'atom', text: atomText(tag, r.take(r.u8())) }),
  120: walkPort,
};

// The text forms that FLOAT_EXT carries: decimal or hexadecimal numbers with optional
// "_" between digits, and inf, infinity, nan; undefined when the text is no number.
// Both forms give the double nearest to the exact value, as the native decoder does.
function parseOldFloat(text) {
  const match = /^([+-]?)(.*)$/s.exec(text);
  const negative = match[1] === '-';
  const rest = match[2];
  if (/^(inf|infinity)$/i.test(rest)) return negative ? -Infinity : Infinity;
  if (/^nan$/i.test(rest)) return NaN;
  const decimal = /^(?=\.?\d)(\d(?:_?\d)*)?(?:\.(\d(?:_?\d)*)?)?(?:[eE][+-]?\d(?:_?\d)*)?$/;
  // Number() rounds decimal text correctly.
  if (decimal.test(rest)) return withSign(Number(rest.replace(/_/g, '')), negative);
  const hex = /^0[xX](?=\.?[0-9a-fA-F])([0-9a-fA-F](?:_?[0-9a-fA-F])*)?(?:\.([0-9a-fA-F](?:_?[0-9a-fA-F])*)?)?(?:[pP]([+-]?\d(?:_?\d)*))?$/;
  const parts = hex.exec(rest);
  if (!parts) return undefined;
  const exponentText = parts[3] ? parts[3].replace(/_/g, '') : '0';
  const whole = (parts[1] || '').replace(/_/g, '');
  const fraction = (parts[2] || '').replace(/_/g, '');
  const significand = BigInt(`0x${whole}${fraction}`);
  return withSign(scaleByPowerOfTwo(significand, BigInt(exponentText) - 4n * BigInt(fraction.length)), negative);
}

function withSign(magnitude, negative) {
  return negative ? -magnitude : magnitude;
}

// The double nearest to significand × 2^power (ties to even), computed on integers so
// that no step underflows or overflows before the final rounding.
function scaleByPowerOfTwo(significand, power) {
  if (significand === 0n) return 0;
  const topBit = BigInt(significand.toString(2).length - 1) + power;
  if (topBit > 1023n) return Infinity;
  // Below 2^-1075 the value rounds to zero; 2^-1075 itself is a tie that goes to zero too.
  if (topBit < -1075n) return 0;
  // The weight of the last bit kept: 53 bits for a normal result, fewer for a subnormal one.
  const unit = topBit - 52n > -1074n ? topBit - 52n : -1074n;
  const shift = power - unit;
  let kept;
  if (shift >= 0n) {
    kept = significand << shift;
  } else {
    const dropped = -shift;
    kept = significand >> dropped;
    const remainder = significand - (kept << dropped);
    const half = 1n << (dropped - 1n);
    if (remainder > half || (remainder === half && (kept & 1n) === 1n)) kept += 1n;
  }
  // kept has at most 54 bits and the unit lies in -1074..971, so both factors are exact
  // and the product rounds only by overflowing to infinity.
  return Number(kept) * 2 ** Number(unit);
}

module.exports = { walkTerms, TermError, TAG_NAMES, MAX_DEPTH };
