'use strict';
// Terms of several megabytes: the output buffer grows far past its first 4096 bytes (in
// place where the C heap's block allows, which on Windows is asked of _msize), and zlib's
// lengths, 32-bit on Windows, carry whole multi-megabyte terms both ways.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { encode, decode } = require('../..');
const { hostLacksOptionKeys, NO_OPTION_KEYS } = require('./host-features');

const MB = 1024 * 1024;

// Text that deflate shrinks but cannot collapse to nothing.
function varyingText(length) {
  const words = ['node', 'erlang', 'term', 'binary', 'tuple', 'atom', 'list', 'map', 'é', '€'];
  const parts = [];
  let seed = 12345;
  let size = 0;
  while (size < length) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    const word = `${words[seed % words.length]}${seed % 1000} `;
    parts.push(word);
    size += Buffer.byteLength(word);
  }
  return parts.join('');
}

test('a 24 MB string is written whole after the buffer has grown many times', () => {
  const text = varyingText(24 * MB);
  const bytes = encode(text);
  const length = Buffer.byteLength(text);
  assert.equal(bytes.length, 6 + length);
  assert.deepEqual([...bytes.subarray(0, 6)], [131, 109, length >>> 24, (length >>> 16) & 255, (length >>> 8) & 255, length & 255]);
  assert.ok(bytes.subarray(6).equals(Buffer.from(text)));
  assert.equal(decode(bytes), text);
});

test('a list of 200000 mixed elements grows the buffer step by step and decodes back', () => {
  const list = Array.from({ length: 200000 }, (_, i) => (i % 3 === 0 ? i * 7919 : i % 3 === 1 ? `s${i}` : [i, -i]));
  assert.deepEqual(decode(encode(list)), list);
});

test('a compressed term of a few megabytes round-trips and agrees with zlib', { skip: hostLacksOptionKeys() && NO_OPTION_KEYS }, () => {
  const value = { text: varyingText(5 * MB), numbers: Array.from({ length: 50000 }, (_, i) => i * 31) };
  const plain = encode(value);
  const packed = encode(value, { compress: true });
  assert.equal(packed[1], 80);
  assert.equal(packed.readUInt32BE(2), plain.length - 1);
  assert.ok(packed.length < plain.length / 2);
  assert.ok(zlib.inflateSync(packed.subarray(6)).equals(plain.subarray(1)));
  assert.deepEqual(decode(packed), value);
});

test('a few megabytes deflated by zlib inflate back through the module', () => {
  const text = varyingText(6 * MB);
  const term = encode(text).subarray(1);
  const envelope = Buffer.alloc(6);
  envelope[0] = 131;
  envelope[1] = 80;
  envelope.writeUInt32BE(term.length, 2);
  assert.equal(decode(Buffer.concat([envelope, zlib.deflateSync(term, { level: 9 })])), text);
});
