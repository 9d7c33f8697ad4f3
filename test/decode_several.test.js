'use strict';
// Several terms in one buffer: decodeFirst takes the one at the front and says how many
// bytes it used, as binary_to_term(B, [used]) does; decodeMultiple takes them all.
const test = require('node:test');
const assert = require('node:assert/strict');
const { deflateSync } = require('node:zlib');
const etf = require('..');

const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
// Tag 80, the declared length and a zlib stream of `inner` (a term without its version byte).
const envelope = (inner) => Buffer.concat([Buffer.from([131, 80, ...u32(inner.length)]), deflateSync(inner)]);

const small = etf.encode({ ok: [1, 2] });
const text = etf.encode('x'.repeat(200));
const packed = etf.encode({ list: Array.from({ length: 50 }, (_, i) => i), name: 'z'.repeat(80) }, { compress: true });
const nil = Buffer.from([131, 119, 3, 110, 105, 108]); // the atom nil: null

test('decodeFirst gives the front term and the bytes it used', () => {
  const cases = [
    ['one plain term alone', small, []],
    ['a plain term before another', Buffer.concat([small, text]), []],
    ['a plain term before bytes that are no term', Buffer.concat([small, Buffer.from([0, 1, 2])]), []],
    ['a compressed term before another', Buffer.concat([packed, small]), []],
    ['a compressed term before garbage', Buffer.concat([packed, Buffer.from([255, 255])]), []],
    ['null', Buffer.concat([nil, nil]), []],
  ];
  for (const [name, buffer] of cases) {
    const first = etf.decodeFirst(buffer);
    const length = name.startsWith('a compressed') ? packed.length : name === 'null' ? nil.length : small.length;
    assert.deepEqual(Object.keys(first), ['value', 'used'], name);
    assert.equal(first.used, length, name);
    assert.deepEqual(first.value, etf.decode(buffer.subarray(0, length)), name);
  }
  const asStrings = etf.decodeFirst(Buffer.concat([etf.encode(2n ** 70n), small]), { bigintsAsStrings: true });
  assert.deepEqual(asStrings, { value: String(2n ** 70n), used: 13 });
});

test('decodeMultiple decodes terms back to back, each behind its own version byte', () => {
  const terms = [small, text, packed, nil, small, envelope(Buffer.from([97, 7]))];
  const values = etf.decodeMultiple(Buffer.concat(terms));
  assert.deepEqual(values, terms.map((term) => etf.decode(term)));
  assert.deepEqual(etf.decodeMultiple(Buffer.alloc(0)), []);
  assert.deepEqual(etf.decodeMultiple(new Uint8Array([131, 97, 1, 131, 97, 2])), [1, 2]);
  // Thousands of small terms, as a file of frames or a log holds them.
  const many = Array.from({ length: 5000 }, (_, i) => etf.encode([i, `n${i}`]));
  assert.deepEqual(etf.decodeMultiple(Buffer.concat(many)), many.map((term) => etf.decode(term)));
});

test('both fail as decode fails, with the offset counted from the start of the buffer', () => {
  const cases = [
    // [name, buffer, message, offset of the fault]
    ['empty', Buffer.alloc(0), 'Buffer is empty', 0, ['first']],
    ['no version byte at the second term', Buffer.concat([small, Buffer.from([97, 1])]), 'WrongFormatVersion', small.length, ['multiple']],
    ['second term cut off', Buffer.concat([small, text.subarray(0, 20)]), 'BufferSizeMismatch', small.length + 6, ['multiple']],
    ['unknown tag in the second term', Buffer.concat([small, Buffer.from([131, 104, 2, 97, 1, 117])]), 'Unknown tag', small.length + 5, ['multiple']],
    ['first term cut off', text.subarray(0, 30), 'BufferSizeMismatch', 6, ['first', 'multiple']],
    ['a version byte alone', Buffer.from([131]), 'BufferSizeMismatch', 1, ['first', 'multiple']],
  ];
  for (const [name, buffer, message, offset, calls] of cases) {
    for (const call of calls) {
      const decode = call === 'first' ? etf.decodeFirst : etf.decodeMultiple;
      assert.throws(() => decode(buffer), (error) => {
        assert.equal(error.message, message, `${call}: ${name}`);
        assert.equal(error.offset, offset, `${call}: ${name}`);
        return true;
      });
    }
  }
  assert.throws(() => etf.decodeFirst('not a buffer'), { message: 'invalid_arg', code: 'NapiInvalidArg' });
  assert.throws(() => etf.decodeMultiple(small, { bigintsAsStrings: 'yes' }), { message: 'boolean_expected' });
});

test('a compressed term ends with its stream, and must fill what it declares', () => {
  // The inner term does not use all it declares: leftover inside the envelope, as decode says.
  const short = envelope(Buffer.from([97, 1, 97, 2]));
  assert.throws(() => etf.decodeFirst(Buffer.concat([short, small])), {
    message: 'BufferSizeMismatch: Items leftover.', offset: 1, inflatedOffset: 2,
  });
  // Bytes behind the stream belong to the next term: decode ignores them, decodeFirst
  // counts them out of `used`.
  const behind = Buffer.concat([packed, small]);
  assert.deepEqual(etf.decode(behind), etf.decode(packed));
  assert.equal(etf.decodeFirst(behind).used, packed.length);
});
