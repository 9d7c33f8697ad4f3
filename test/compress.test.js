'use strict';
// The compressed envelope: what encode writes with { compress: true }, and how decode
// reads envelopes at the top, nested in terms and nested in each other.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { deflateSync, inflateSync } = require('node:zlib');
const etf = require('..');
const { ENCODERS } = require('./support/encoders');

const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
// Tag 80, the declared length and a zlib stream of `inner`, without a version byte.
const envelope = (inner, { declared = inner.length, stream = deflateSync(Buffer.from(inner)), after = [] } = {}) =>
  [80, ...u32(declared), ...stream, ...after];
const whole = (...terms) => Buffer.from([131, ...terms.flat()]);

for (const [which, enc] of ENCODERS) {
  test(`${which}: compress writes 131, 80, the plain length and zlib's default stream of the plain term`, () => {
    const values = [1, 'x'.repeat(20000), { list: [1, 2, 3], nested: { a: [true, null] } }, 2n ** 3000n];
    for (const value of values) {
      const plain = enc.encode(value);
      const packed = enc.encode(value, { compress: true });
      assert.deepStrictEqual([...packed.subarray(0, 6)], [131, 80, ...u32(plain.length - 1)]);
      assert.deepStrictEqual(inflateSync(packed.subarray(6)), plain.subarray(1));
      assert.deepStrictEqual(packed.subarray(6), deflateSync(plain.subarray(1)));
      assert.deepStrictEqual(etf.decode(packed), etf.decode(plain));
      assert.deepStrictEqual(etf.unpack(enc.pack(value, { compress: true })), etf.decode(plain));
    }
  });

  test(`${which}: the envelope is written whatever its size against the plain form`, () => {
    assert.ok(enc.encode(true, { compress: true }).length > enc.encode(true).length);
    const repetitive = Array.from({ length: 20000 }, () => 'same');
    const packed = enc.encode(repetitive, { compress: true });
    assert.ok(packed.length * 20 < enc.encode(repetitive).length);
    assert.deepStrictEqual(etf.decode(packed), repetitive);
  });
}

test('envelopes decode at the top, inside lists and inside each other', () => {
  const smallInt = [97, 7];
  const cases = [
    ['top level', whole(envelope(smallInt)), 7],
    ['bytes after the stream are ignored', whole(envelope(smallInt, { after: [1, 2, 3] })), 7],
    ['inside an envelope', whole(envelope(envelope([109, 0, 0, 0, 2, 104, 105]))), 'hi'],
    // The list's second element and its tail come from the block behind the inner term.
    ['first element of a list', whole([108, ...u32(2)], envelope([97, 1, 97, 2, 106])), [1, 2]],
    ['map value', whole([116, ...u32(1), 97, 1], envelope([119, 4, ...Buffer.from('true')])), { 1: true }],
  ];
  for (const [name, input, expected] of cases) assert.deepStrictEqual(etf.decode(input), expected, name);
});

test('broken envelopes fail with the fault they show', () => {
  const smallInt = [97, 7];
  const stream = deflateSync(Buffer.from(smallInt));
  const corrupt = Buffer.from(stream);
  corrupt[corrupt.length - 1] ^= 0xff; // the checksum no longer matches
  const cases = [
    ['no length field', whole([80, 0, 0, 0]), 'BufferSizeMismatch'],
    ['nothing behind the length', whole([80, 0, 0, 0, 2]), 'Failed to uncompress'],
    ['not a zlib stream', whole(envelope(smallInt, { stream: [1, 2, 3, 4, 5] })), 'Failed to uncompress'],
    ['corrupt checksum', whole(envelope(smallInt, { stream: corrupt })), 'Failed to uncompress'],
    ['truncated stream', whole(envelope(smallInt, { stream: stream.subarray(0, -3) })), 'Failed to uncompress'],
    ['declared shorter than inflated', whole(envelope(smallInt, { declared: 1 })), 'Failed to uncompress'],
    ['declared longer than inflated', whole(envelope(smallInt, { declared: 3 })), 'BufferSizeMismatch'],
    ['declared 0, empty content', whole(envelope([])), 'BufferSizeMismatch'],
    ['declared 0, content present', whole(envelope(smallInt, { declared: 0 })), 'Failed to uncompress'],
    // zlib reports success for a one-byte stream inflated into no room at all.
    ['declared 0, one byte of content', whole(envelope([106], { declared: 0 })), 'Failed to uncompress'],
    // e.g. 80 0 0 0 4 and a stream of 97 1 97 2: the term ends two bytes before the block.
    ['leftover inside the block', whole(envelope([97, 1, 97, 2])), 'BufferSizeMismatch: Items leftover.'],
    ['leftover inside the inner block', whole(envelope(envelope([97, 1, 0]))), 'BufferSizeMismatch: Items leftover.'],
    ['inner term cut short', whole(envelope([109, 0, 0, 0, 9, 1])), 'BufferSizeMismatch'],
    ['inner tag unknown', whole(envelope([131, 97, 1])), 'Unknown tag'],
    ['list tail missing behind the block', whole([108, ...u32(1)], envelope(smallInt), [106]), 'BufferSizeMismatch'],
    // The declared length is trusted for the block, then the short stream gives it away;
    // a heap that refuses 4 GiB at once reports that instead.
    ['declared 2^32 - 1', whole(envelope(smallInt, { declared: 0xffffffff })), /^(BufferSizeMismatch|Out of memory)$/],
  ];
  for (const [name, input, message] of cases) assert.throws(() => etf.decode(input), { message }, name);
});

test('a failure inside an envelope leaves later decodes unaffected', () => {
  for (let i = 0; i < 200; i++) {
    assert.throws(() => etf.decode(whole(envelope([97, 1, 97, 2]))), { message: 'BufferSizeMismatch: Items leftover.' });
    assert.equal(etf.decode(whole(envelope(envelope([97, i & 255])))), i & 255);
  }
});

const erlang = spawnSync('erl', ['-version'], { encoding: 'utf8' });
for (const [which, enc] of ENCODERS) {
  test(`${which}: envelopes agree with an Erlang node both ways`, { skip: erlang.error && 'erl not installed' }, () => {
    const value = { items: Array.from({ length: 300 }, (_, i) => `item-${i % 7}`), n: 42 };
    const ours = `<<${[...enc.encode(value, { compress: true })].join(',')}>>`;
    const term = '#{<<"items">> => [list_to_binary("item-" ++ integer_to_list(I rem 7)) || I <- lists:seq(0, 299)], <<"n">> => 42}';
    const script = `T = ${term}, io:format("~w~n~w~n", [binary_to_term(${ours}) =:= T, binary_to_list(term_to_binary(T, [compressed]))]), halt().`;
    const run = spawnSync('erl', ['-noshell', '-eval', script], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const [agrees, theirs] = run.stdout.trim().split('\n');
    assert.equal(agrees, 'true');
    const bytes = Buffer.from(JSON.parse(theirs));
    assert.equal(bytes[1], 80);
    assert.deepStrictEqual(etf.decode(bytes), value);
  });
}
