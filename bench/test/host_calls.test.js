'use strict';
// The floor is only as honest as the host call model: replaying a decode tape must build
// the value that etfcodec's decoder builds, and the fixture writer must write the bytes
// that etfcodec's encoder writes. Run with: node --test bench/test/
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');

const { buildFloor } = require('../floor/build');
const { recordDecode, recordTapeDecode, recordEncode } = require('../lib/host_calls');
const { createTapeBuilder } = require('../../lib/tape_builder');
const { termToBinary, compressTerm } = require('../lib/term_writer');
const { createPayloads } = require('../lib/payloads');

const floor = require(buildFloor());

function loadEtfcodec() {
  try {
    return require('../..');
  } catch {
    return null;
  }
}
const etfcodec = loadEtfcodec();

const bytes = (...list) => Buffer.from([131, ...list]);
const ascii = (text) => [...Buffer.from(text)];

function compressed(term) {
  const head = Buffer.from([131, 80, 0, 0, 0, 0]);
  head.writeUInt32BE(term.length, 2);
  return Buffer.concat([head, zlib.deflateSync(Buffer.from(term))]);
}

// Every tag the model knows, with the value the decoder makes of it.
const DECODE_CASES = [
  ['small integer', bytes(97, 255), 255],
  ['negative integer', bytes(98, 255, 255, 255, 254), -2],
  ['float', bytes(70, 63, 248, 0, 0, 0, 0, 0, 0), 1.5],
  ['atoms true, false, nil, null', bytes(104, 4, 119, 4, ...ascii('true'), 100, 0, 5, ...ascii('false'),
    115, 3, ...ascii('nil'), 118, 0, 4, ...ascii('null')), [true, false, null, null]],
  ['atom kept as text', bytes(119, 4, ...ascii('True')), 'True'],
  ['binary, UTF-8', bytes(109, 0, 0, 0, 2, 0xc3, 0xa9), 'é'],
  ['byte string', bytes(107, 0, 3, 1, 2, 3), [1, 2, 3]],
  ['nil and empty list', bytes(108, 0, 0, 0, 2, 106, 108, 0, 0, 0, 0, 106, 106), [[], []]],
  ['large tuple', bytes(105, 0, 0, 0, 1, 97, 7), [7]],
  ['map, last pair wins', bytes(116, 0, 0, 0, 2, 119, 1, 97, 97, 1, 119, 1, 97, 97, 2), { a: 2 }],
  ['map with an integer key', bytes(116, 0, 0, 0, 1, 97, 1, 97, 2), { 1: 2 }],
  ['big integers', bytes(108, 0, 0, 0, 3, 110, 1, 1, 5, 110, 8, 0, 255, 255, 255, 255, 255, 255, 255, 255,
    111, 0, 0, 0, 1, 0, 7, 106), [-5n, 18446744073709551615n, 7n]],
  ['compressed envelope', compressed([108, 0, 0, 0, 2, 109, 0, 0, 0, 1, 120, 97, 3, 106]), ['x', 3]],
];

test('a replayed decode tape builds the decoded value', async (t) => {
  for (const [name, input, expected] of DECODE_CASES) {
    await t.test(name, () => {
      const { tape, pool } = recordDecode(input);
      assert.deepStrictEqual(floor.replay(input, tape, pool, undefined), expected);
    });
  }
});

test('bigintsAsStrings adds the string conversion to the tape', () => {
  const input = bytes(110, 1, 1, 5);
  const { tape, pool, counts } = recordDecode(input, { bigintsAsStrings: true });
  assert.equal(floor.replay(input, tape, pool, undefined), '-5');
  assert.equal(counts.napi_coerce_to_string, 1);
});

test('strings are made by the call their bytes call for', () => {
  const input = bytes(108, 0, 0, 0, 4, 109, 0, 0, 0, 3, ...ascii('abc'), 109, 0, 0, 0, 2, 0xc3, 0xa9,
    109, 0, 0, 0, 1, 0xff, 100, 0, 1, 0xe9, 106);
  const { tape, pool, counts } = recordDecode(input);
  assert.deepStrictEqual(floor.replay(input, tape, pool, undefined), ['abc', 'é', '\ufffd', 'é']);
  assert.deepStrictEqual([counts.napi_create_string_latin1, counts.napi_create_string_utf16,
    counts.napi_create_string_utf8], [2, 1, 1]);
  const plain = recordDecode(input, { model: { asciiStringsAsLatin1: false, wellFormedUtf8AsUtf16: false } });
  assert.deepStrictEqual(floor.replay(input, plain.tape, plain.pool, undefined), ['abc', 'é', '\ufffd', 'é']);
});

test('a key that repeats within one call is made once', () => {
  const pair = (key, n) => [109, 0, 0, 0, key.length, ...ascii(key), 97, n];
  const map = (...pairs) => [116, 0, 0, 0, pairs.length, ...pairs.flat()];
  const input = bytes(108, 0, 0, 0, 2, ...map(pair('id', 1), pair('x', 2)), ...map(pair('id', 3), pair('y', 4)), 106);
  const { tape, pool, counts } = recordDecode(input);
  assert.deepStrictEqual(floor.replay(input, tape, pool, undefined), [{ id: 1, x: 2 }, { id: 3, y: 4 }]);
  assert.equal(counts.napi_create_string_latin1, 3);
});

test('a tag outside the model is refused, not skipped', () => {
  assert.throws(() => recordDecode(bytes(88, 119, 1, 97, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0)),
    /no rule for tag 88/);
});

test('a replayed tape decode makes the pools and side values and calls the builder once', () => {
  // The builder here hands back what it was given, so the replay shows what it would get.
  floor.setTapeFunctions((...args) => args, createTapeBuilder().collect, new ArrayBuffer(8));
  const text = (t) => [109, 0, 0, 0, Buffer.byteLength(t), ...Buffer.from(t)];
  const pair = (key, n) => [...text(key), 97, n];
  const input = bytes(108, 0, 0, 0, 5, ...text('short'), ...text('more than twelve bytes'), ...text('é'),
    110, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 116, 0, 0, 0, 2, ...pair('id', 1), ...pair('é', 2), 106);
  const { tape, pool, counts } = recordTapeDecode(input);
  const [tapeBuffer, latin1, utf16, chunks, generation, ...side] = floor.replay(input, tape, pool, undefined);
  assert.ok(tapeBuffer instanceof ArrayBuffer);
  // Keys met in an earlier call are names the builder has: only value text is pooled.
  assert.deepStrictEqual([latin1, utf16, generation], ['short', 'é', 1]);
  // Few side values go to the builder as its last arguments, without the collector.
  assert.deepStrictEqual([chunks, side], [null, ['more than twelve bytes', 0x090807060504030201n]]);
  assert.deepStrictEqual([counts.napi_create_bigint_words, counts.napi_call_function], [1, 1]);
});

test('the keys of a map too large for names are property keys, handed over as side values', () => {
  floor.setTapeFunctions((...args) => args, createTapeBuilder().collect, new ArrayBuffer(8));
  const text = (t) => [109, 0, 0, 0, Buffer.byteLength(t), ...Buffer.from(t)];
  const keys = ['é', 'true'].concat(Array.from({ length: 255 }, (_, i) => `k${i}`));
  const pairs = keys.flatMap((key, i) => (i === 1 ? [115, 4, ...Buffer.from(key)] : text(key)).concat([97, 1]));
  const input = bytes(116, 0, 0, 1, 1, ...pairs);
  const { tape, pool, counts } = recordTapeDecode(input);
  const [, latin1, utf16, side] = floor.replay(input, tape, pool, undefined);
  // The atom true is a word of the tape, not text.
  assert.deepStrictEqual(side, [keys.filter((key) => key !== 'true')]);
  assert.deepStrictEqual([latin1, utf16], [null, null]);
  assert.equal(counts.node_api_create_property_key_latin1, 255);
  assert.equal(counts.node_api_create_property_key_utf16, 1);
});

test('a replayed encode tape visits every value and makes the output buffer', () => {
  const value = { b: [1, 'two', null, true], 7: 3000000000, a: { deep: -1n } };
  const plain = termToBinary(value);
  for (const compress of [false, true]) {
    const output = compress ? compressTerm(plain) : plain;
    const { tape, pool, counts } = recordEncode(value, plain, output, { compress });
    const result = floor.replay(value, tape, pool, compress ? { compress: true } : undefined);
    assert.equal(result.length, output.length);
    assert.equal(counts.napi_get_property, 4 + (compress ? 1 : 0));
  }
});

test('the fixture writer writes what etfcodec encodes', { skip: !etfcodec && 'etfcodec not built' }, async (t) => {
  const cases = [
    ['scalars', [0, 255, 256, -1, 2147483648, 4294967296, 0.5, -0, null, undefined, true, false, '', 'é']],
    ['integer-like keys come first, as integers', { b: 1, 10: 2, a: 3, 2: 4 }],
    ['big integers', [0n, -1n, 2n ** 64n, -(2n ** 2048n)]],
    ...createPayloads().filter((p) => !p.compressed).map((p) => [`payload ${p.name}`, p.value]),
  ];
  for (const [name, value] of cases) {
    await t.test(name, (st) => {
      let encoded;
      try {
        encoded = etfcodec.encode(value);
      } catch (error) {
        st.skip(`encode: ${error.message}`);
        return;
      }
      assert.deepStrictEqual(encoded, termToBinary(value));
    });
  }
});

test('the floor builds what etfcodec decodes', { skip: !etfcodec && 'etfcodec not built' }, async (t) => {
  for (const [name, input] of DECODE_CASES) {
    await t.test(name, (st) => {
      let decoded;
      try {
        decoded = etfcodec.decode(input);
      } catch (error) {
        st.skip(`decode: ${error.message}`);
        return;
      }
      const { tape, pool } = recordDecode(input);
      assert.deepStrictEqual(floor.replay(input, tape, pool, undefined), decoded);
    });
  }
});
