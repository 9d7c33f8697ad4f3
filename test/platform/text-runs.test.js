'use strict';
// Binaries decode to strings through the module's UTF-8 transcoder. After the leading ASCII,
// which is copied as it is, each further ASCII run takes the vector path of the build's
// machine (SSE2 on x64, NEON on arm64), 16 bytes at a time. Whatever the machine, a binary
// must decode to what the host's own UTF-8 decoder makes of the same bytes: here with such
// a run ended by a high byte of every kind, well-formed or not, at each offset of the
// block, in a short input and inside a longer one (the two decode paths).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { decode } = require('../..');

function binary(bytes) {
  const header = Buffer.from([109, 0, 0, 0, 0]);
  header.writeUInt32BE(bytes.length, 1);
  return Buffer.concat([header, bytes]);
}

// The text alone, and as the first of a two-element list long enough for the other path.
const FILLER = Buffer.alloc(48, 0x2e);
const alone = (bytes) => decode(Buffer.concat([Buffer.from([131]), binary(bytes)]));
const inList = (bytes) =>
  decode(Buffer.concat([Buffer.from([131, 108, 0, 0, 0, 2]), binary(bytes), binary(FILLER), Buffer.from([106])]))[0];

const ENDINGS = [
  ['two-byte', [0xc3, 0xa9]],
  ['three-byte', [0xe2, 0x82, 0xac]],
  ['four-byte', [0xf0, 0x9f, 0x98, 0x80]],
  ['stray continuation', [0x80]],
  ['cut-off lead', [0xe2, 0x82]],
  ['surrogate', [0xed, 0xa0, 0x80]],
  ['0xFF', [0xff]],
];
// Text after the ending: none, ASCII, and few units in many bytes.
const TAILS = ['', 'zzzzzzzzzzzzzzzzz', '€€€€€'].map((text) => Buffer.from(text));

test('an ASCII run after other text, ended at any offset, decodes as the host decodes the bytes', () => {
  for (const lead of [Buffer.from('é'), Buffer.from('€')]) {
    for (const [name, ending] of ENDINGS) {
      for (let run = 0; run <= 18; run += 1) {
        const ascii = Buffer.alloc(run);
        for (let i = 0; i < run; i += 1) ascii[i] = i === 3 ? 0x7f : 0x20 + ((i * 7 + run) % 0x5f);
        for (const tail of TAILS) {
          const bytes = Buffer.concat([lead, ascii, Buffer.from(ending), tail]);
          const expected = bytes.toString('utf8');
          const where = `${name} after ${lead} and ${run} ASCII bytes, then ${tail}`;
          assert.equal(alone(bytes), expected, where);
          assert.equal(inList(bytes), expected, `${where}, in a list`);
        }
      }
    }
  }
});

test('long mixed text decodes whole, the bytes 0x7F and NUL included', () => {
  const ascii = Buffer.alloc(5000);
  for (let i = 0; i < ascii.length; i += 1) ascii[i] = i % 0x80;
  const mixed = Buffer.concat([Buffer.from('é'), ascii, Buffer.from(' then €, 😀 and back to ASCII '.repeat(300))]);
  assert.equal(alone(mixed), mixed.toString('utf8'));
  assert.equal(inList(mixed), mixed.toString('utf8'));
});
