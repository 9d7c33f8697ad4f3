'use strict';
// SMALL_BIG_EXT and LARGE_BIG_EXT: BigInt values, their decimal text under
// bigintsAsStrings, and the size checks made before anything is allocated.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const etf = require('..');

const bytes = (...parts) => Buffer.from(parts.flat(Infinity));
const asStrings = { bigintsAsStrings: true };

// The term for `value`, digits least significant first, padded with `extraZeros` zero
// digits at the top.
function bigTerm(value, extraZeros = 0) {
  const digits = [];
  for (let magnitude = value < 0n ? -value : value; magnitude > 0n; magnitude >>= 8n) {
    digits.push(Number(magnitude & 255n));
  }
  digits.push(...Array(extraZeros).fill(0));
  const sign = value < 0n ? 1 : 0;
  if (digits.length < 256) return bytes(131, 110, digits.length, sign, digits);
  const n = digits.length;
  return bytes(131, 111, n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255, sign, digits);
}

test('big integers decode to BigInt values and, on request, to decimal text', () => {
  const cases = [
    [[110, 1, 0, 5], 5n],
    [[110, 1, 1, 5], -5n],
    [[110, 1, 2, 5], -5n], // any nonzero sign byte is negative
    [[110, 1, 255, 5], -5n],
    [[110, 0, 0], 0n],
    [[110, 0, 1], 0n], // no negative zero
    [[110, 2, 0, 0, 1], 256n],
    [[110, 3, 0, 1, 0, 0], 1n],
    [[110, 8, 0, Array(8).fill(255)], 18446744073709551615n],
    [[110, 9, 1, Array(8).fill(0), 1], -18446744073709551616n],
    [[110, 16, 0, Array(16).fill(0)], 0n],
    [[111, 0, 0, 0, 1, 0, 7], 7n],
    [[111, 0, 0, 0, 0, 1], 0n],
  ];
  for (const [input, expected] of cases) {
    const buffer = bytes(131, input);
    const hex = buffer.toString('hex');
    assert.equal(etf.decode(buffer), expected, hex);
    assert.equal(etf.decode(buffer, asStrings), expected.toString(), hex);
  }
});

test('large magnitudes of both signs agree with BigInt arithmetic', () => {
  const magnitudes = [
    2n ** 63n, 2n ** 64n - 1n, 2n ** 64n, 3n ** 100n, 2n ** 2039n - 1n, 2n ** 2040n,
    7n ** 1000n + 12345n, 10n ** 5000n - 1n,
  ];
  for (const magnitude of magnitudes) {
    for (const value of [magnitude, -magnitude]) {
      for (const extraZeros of [0, 5]) {
        const buffer = bigTerm(value, extraZeros);
        assert.equal(etf.decode(buffer), value, `${value} with ${extraZeros} zero digits`);
        assert.equal(etf.decode(buffer, asStrings), value.toString());
      }
    }
  }
});

test('only a true bigintsAsStrings gives text, also for nested big integers', () => {
  const buffer = bytes(131, 108, 0, 0, 0, 2, 110, 1, 0, 5, 98, 0, 0, 0, 6, 106);
  for (const options of [undefined, {}, { bigintsAsStrings: false }, { bigintsAsStrings: undefined }]) {
    assert.deepStrictEqual(etf.decode(buffer, options), [5n, 6]);
  }
  assert.deepStrictEqual(etf.decode(buffer, asStrings), ['5', 6]);
  assert.throws(() => etf.decode(buffer, { bigintsAsStrings: 1 }), { message: 'boolean_expected' });
});

test('cut-off big integers fail before anything is allocated', () => {
  const cases = [
    [110],
    [110, 3],
    [110, 2, 0, 1],
    [111, 0, 0, 0],
    [111, 0, 0, 0, 1],
    [111, 0, 0, 0, 2, 0, 1],
    // A count of 2^32 - 1 digits with three present: refused without a 4 GiB block.
    [111, 255, 255, 255, 255, 0, 1, 2, 3],
  ];
  for (const input of cases) {
    const buffer = bytes(131, input);
    assert.throws(() => etf.decode(buffer), { message: 'BufferSizeMismatch' }, buffer.toString('hex'));
  }
  assert.throws(() => etf.decode(bytes(131, 110, 1, 0, 5, 0)), { message: 'BufferSizeMismatch: Items leftover.' });
});

const { hasErl } = require('./support/erlang');

test('big integers encoded by the Erlang runtime decode to the same values', { skip: !hasErl && 'erl not found' }, () => {
  const script = `
    Values = [1 bsl 64, -(1 bsl 64), (1 bsl 2040) - 1, -(1 bsl 2048), 7 bsl 9000 + 3, -(3 bsl 70)],
    [io:format("~w ~s~n", [binary_to_list(term_to_binary(V)), integer_to_list(V)]) || V <- Values],
    halt().`;
  const lines = execFileSync('erl', ['-noshell', '-eval', script], { encoding: 'utf8' }).trim().split('\n');
  assert.equal(lines.length, 6);
  for (const line of lines) {
    const [encoded, decimal] = line.split(' ');
    const buffer = Buffer.from(JSON.parse(encoded));
    assert.equal(etf.decode(buffer), BigInt(decimal), decimal);
    assert.equal(etf.decode(buffer, asStrings), decimal);
  }
});
