'use strict';
// Bounds for input from peers the caller does not control: maxInflatedLength on what the
// compressed envelopes of a term declare, maxElements on the lengths of its containers.
// Both refuse before anything is allocated for what they refuse; left out they bound nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { deflateSync } = require('node:zlib');
const etf = require('..');

const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
// Tag 80, a declared length and a zlib stream of `inner`, without a version byte.
const envelopeBody = (inner, declared = inner.length) => Buffer.concat([Buffer.from([80, ...u32(declared)]), deflateSync(inner)]);
const whole = (...parts) => Buffer.concat([Buffer.from([131]), ...parts.map((part) => Buffer.from(part))]);

// A million nils in a list: 1 MB inflated from about a kilobyte.
const bombInner = Buffer.concat([Buffer.from([108, ...u32(1_000_000)]), Buffer.alloc(1_000_000, 106), Buffer.from([106])]);
const bomb = whole(envelopeBody(bombInner));

test('maxInflatedLength refuses an envelope that declares more, at its length field', () => {
  assert.ok(bomb.length < 5000);
  assert.equal(etf.decode(bomb, { maxInflatedLength: bombInner.length }).length, 1_000_000);
  assert.throws(() => etf.decode(bomb, { maxInflatedLength: bombInner.length - 1 }), {
    message: 'Compressed term exceeds maxInflatedLength', code: 'InflatedLengthLimit', offset: 2,
  });
  // 4 GiB declared over a stream of one byte: refused, where without the bound the
  // decoder first asks for the 4 GiB.
  const declared4GiB = whole(envelopeBody(Buffer.from([106]), 0xffffffff));
  assert.throws(() => etf.decode(declared4GiB, { maxInflatedLength: 1 << 20 }), { code: 'InflatedLengthLimit' });
  // The bound is on all the envelopes of the term together: a list of two 600-byte
  // binaries, the second in an envelope inside the first's, passes 1000 though each
  // envelope alone is under it. (What follows an envelope is read from its bytes.)
  const part = Buffer.concat([Buffer.from([109, ...u32(595)]), Buffer.alloc(595, 97)]);
  const inner = envelopeBody(Buffer.concat([part, Buffer.from([106])]));
  const pair = whole([108, 0, 0, 0, 2], envelopeBody(Buffer.concat([part, inner])));
  assert.equal(etf.decode(pair, { maxInflatedLength: 2000 }).length, 2);
  assert.throws(() => etf.decode(pair, { maxInflatedLength: 1000 }), { code: 'InflatedLengthLimit', offset: 6, inflatedOffset: 601 });
  // Plain terms are not bounded by it.
  assert.equal(etf.decode(etf.encode('y'.repeat(5000)), { maxInflatedLength: 0 }).length, 5000);
});

test('maxElements counts the elements and pairs of every container of the term', () => {
  const cases = [
    // [name, value, elements it holds]
    ['list', [1, 2, 3], 3],
    ['map pairs', { a: 1, b: 2 }, 2],
    ['nested', [[1, 2], { k: [3] }, []], 3 + 2 + 1 + 1],
    ['byte string', Buffer.from([131, 107, 0, 3, 1, 2, 3]), 3],
    ['tuple', Buffer.from([131, 104, 2, 97, 1, 104, 1, 97, 2]), 3],
  ];
  for (const [name, value, elements] of cases) {
    const bytes = Buffer.isBuffer(value) ? value : etf.encode(value);
    assert.deepEqual(etf.decode(bytes, { maxElements: elements }), etf.decode(bytes), name);
    assert.throws(() => etf.decode(bytes, { maxElements: elements - 1 }),
      { message: 'Term exceeds maxElements', code: 'ElementLimit' }, name);
  }
  // The count itself is refused, before anything is reserved for it, and envelopes count.
  assert.throws(() => etf.decode(whole([108, 255, 255, 255, 255]), { maxElements: 1000 }), { code: 'ElementLimit', offset: 2 });
  assert.throws(() => etf.decode(bomb, { maxElements: 1000 }), { code: 'ElementLimit', offset: 1, inflatedOffset: 1 });
  // Each term of decodeMultiple has its own allowance.
  assert.deepEqual(etf.decodeMultiple(Buffer.concat([etf.encode([1, 2]), etf.encode([3, 4])]), { maxElements: 2 }), [[1, 2], [3, 4]]);
});

test('the limits take non-negative integers or Infinity, and default to no bound', () => {
  for (const limit of [undefined, Infinity, 2 ** 64, Number.MAX_SAFE_INTEGER]) {
    assert.equal(etf.decode(bomb, { maxInflatedLength: limit, maxElements: limit }).length, 1_000_000, String(limit));
  }
  for (const key of ['maxInflatedLength', 'maxElements']) {
    for (const bad of [-1, 1.5, NaN, -Infinity]) {
      assert.throws(() => etf.decode(bomb, { [key]: bad }), {
        name: 'RangeError', message: `${key} must be a non-negative integer or Infinity`, code: 'InvalidOption',
      }, `${key}: ${bad}`);
    }
    assert.throws(() => etf.decode(bomb, { [key]: '10' }), { message: 'number_expected', code: 'NapiNumberExpected' });
    assert.throws(() => etf.decodeFirst(bomb, { [key]: -1 }), { code: 'InvalidOption' });
  }
});
