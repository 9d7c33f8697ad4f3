'use strict';
// Writes the payloads' term bytes in JavaScript, with the same mapping from values to
// tags as etfcodec's encoder. The decode benchmarks need their input before (and
// independently of) the native encoder; a test checks that both write the same bytes.
const zlib = require('node:zlib');

const VERSION = 131;

class Output {
  constructor() {
    this.bytes = Buffer.allocUnsafe(1 << 16);
    this.length = 0;
  }

  reserve(count) {
    if (this.length + count <= this.bytes.length) return;
    let size = this.bytes.length * 2;
    while (size < this.length + count) size *= 2;
    const grown = Buffer.allocUnsafe(size);
    this.bytes.copy(grown, 0, 0, this.length);
    this.bytes = grown;
  }

  u8(value) { this.reserve(1); this.bytes[this.length++] = value; }
  u32(value) { this.reserve(4); this.bytes.writeUInt32BE(value >>> 0, this.length); this.length += 4; }
  i32(value) { this.reserve(4); this.bytes.writeInt32BE(value, this.length); this.length += 4; }
  f64(value) { this.reserve(8); this.bytes.writeDoubleBE(value, this.length); this.length += 8; }
  raw(buffer) { this.reserve(buffer.length); buffer.copy(this.bytes, this.length); this.length += buffer.length; }
  toBuffer() { return Buffer.from(this.bytes.subarray(0, this.length)); }
}

const ATOMS = { nil: Buffer.from('nil'), true: Buffer.from('true'), false: Buffer.from('false') };

function writeAtom(out, text) {
  out.u8(119);
  out.u8(ATOMS[text].length);
  out.raw(ATOMS[text]);
}

function writeNumber(out, x) {
  if (x < -2147483648 || x > 4294967295 || x !== Math.ceil(x) || Number.isNaN(x)) {
    out.u8(70);
    out.f64(x);
  } else if (x > 2147483647) {
    out.u8(110); out.u8(4); out.u8(0);
    out.reserve(4); out.bytes.writeUInt32LE(x, out.length); out.length += 4;
  } else if (x >= 0 && x <= 255) {
    out.u8(97); out.u8(x);
  } else {
    out.u8(98); out.i32(x | 0);
  }
}

function writeBigInt(out, value) {
  let magnitude = value < 0n ? -value : value;
  const digits = [];
  while (magnitude > 0n) { digits.push(Number(magnitude & 0xffn)); magnitude >>= 8n; }
  if (digits.length <= 255) { out.u8(110); out.u8(digits.length); } else { out.u8(111); out.u32(digits.length); }
  out.u8(value < 0n ? 1 : 0);
  out.raw(Buffer.from(digits));
}

// Own string keys, integer-like ones first as numbers, the order the host lists them in.
function ownKeys(object) {
  return Reflect.ownKeys(object).filter((key) => typeof key === 'string')
    .map((key) => (isArrayIndex(key) ? Number(key) : key));
}

function isArrayIndex(key) {
  return /^(0|[1-9][0-9]*)$/.test(key) && Number(key) < 4294967295;
}

function writeTerm(out, value) {
  switch (typeof value) {
    case 'undefined': return writeAtom(out, 'nil');
    case 'boolean': return writeAtom(out, value ? 'true' : 'false');
    case 'number': return writeNumber(out, value);
    case 'bigint': return writeBigInt(out, value);
    case 'string': {
      const bytes = Buffer.from(value, 'utf8');
      out.u8(109); out.u32(bytes.length); out.raw(bytes);
      return undefined;
    }
    case 'object': {
      if (value === null) return writeAtom(out, 'nil');
      if (Array.isArray(value)) {
        out.u8(108); out.u32(value.length);
        for (let i = 0; i < value.length; i += 1) writeTerm(out, value[i]);
        out.u8(106);
        return undefined;
      }
      const keys = ownKeys(value);
      out.u8(116); out.u32(keys.length);
      for (const key of keys) { writeTerm(out, key); writeTerm(out, value[key]); }
      return undefined;
    }
    default: throw new TypeError(`no term for a ${typeof value}`);
  }
}

function termToBinary(value) {
  const out = new Output();
  out.u8(VERSION);
  writeTerm(out, value);
  return out.toBuffer();
}

// The compressed envelope: 131, 80, the uncompressed size of the term (without the
// version byte), then the zlib stream of the term.
function compressTerm(plain) {
  const term = plain.subarray(1);
  const deflated = zlib.deflateSync(term);
  const head = Buffer.from([VERSION, 80, 0, 0, 0, 0]);
  head.writeUInt32BE(term.length, 2);
  return Buffer.concat([head, deflated]);
}

module.exports = { termToBinary, compressTerm, ownKeys };
