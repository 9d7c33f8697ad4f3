'use strict';
// Generated round trips: JavaScript -> etfcodec -> etfcodec, and
// Erlang -> etfcodec -> Erlang over the terms whose mapping is one-to-one.
// Seeded; a failure reports the seed (fast-check prints it with the counterexample).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const fc = require('fast-check');

const { decode, encode } = require('..');
const { ENCODERS } = require('./support/encoders');
const peer = require('./interop/erlang_peer');
const {
  INT32_MIN, INT32_MAX, UINT32_MAX, hexFromDouble, isArrayIndex, setOwnProperty,
} = require('./interop/term_mapping');

const SEED = Number(process.env.ETFCODEC_PROPERTY_SEED || 0x5eed);
const RUNS = 200;

const wellFormed = (s) => Buffer.from(s, 'utf8').toString('utf8');

// What decode(encode(v)) must give: integral numbers in the integer ranges stay
// numbers (-0 becomes 0), 2^31..2^32-1 come back as BigInt (they are written as big
// integers), strings lose lone surrogates to U+FFFD, undefined and holes become null.
function roundTripped(v) {
  if (v === undefined || v === null) return null;
  switch (typeof v) {
    case 'number':
      if (Number.isInteger(v) && v >= INT32_MIN && v <= INT32_MAX) return v === 0 ? 0 : v;
      if (Number.isInteger(v) && v > INT32_MAX && v <= UINT32_MAX) return BigInt(v);
      return v;
    case 'string': return wellFormed(v);
    case 'boolean':
    case 'bigint': return v;
    default: break;
  }
  if (Array.isArray(v)) return Array.from({ length: v.length }, (_, i) => roundTripped(v[i]));
  const object = {};
  for (const key of Object.getOwnPropertyNames(v)) setOwnProperty(object, wellFormed(key), roundTripped(v[key]));
  return object;
}

const lonelySurrogates = fc.string({ unit: fc.constantFrom('\ud800', '\udbff', '\udc00', '\udfff', 'a', 'é', '😀') });
const edgeNumbers = fc.constantFrom(0, -0, 255, 256, -1, -256, INT32_MAX, INT32_MAX + 1, INT32_MIN,
  INT32_MIN - 1, UINT32_MAX, UINT32_MAX + 1, 2 ** 53, -(2 ** 53), 5e-324, Number.MAX_VALUE);
const objectKey = fc.oneof(
  fc.string({ unit: 'binary', maxLength: 6 }),
  fc.nat().map(String),
  fc.constantFrom('0', '4294967294', '4294967295', '-1', '01', '1.5', '\ud800', '__proto__'),
);

const scalar = fc.oneof(
  fc.constant(undefined), fc.constant(null), fc.boolean(),
  fc.integer(), fc.integer({ min: INT32_MIN - 1000, max: UINT32_MAX + 1000 }), fc.maxSafeInteger(),
  edgeNumbers, fc.double(), fc.string({ unit: 'binary' }), lonelySurrogates,
  fc.bigInt(), fc.bigInt({ min: -(2n ** 4000n), max: 2n ** 4000n }),
);
const { tree } = fc.letrec((tie) => ({
  tree: fc.oneof({ depthSize: 'small' }, scalar, tie('array'), tie('object')),
  array: fc.array(tie('tree'), { maxLength: 6 }),
  object: fc.dictionary(objectKey, tie('tree'), { maxKeys: 6 }),
}));

const valueClasses = [
  ['integers inside and outside the integer ranges', fc.oneof(
    fc.integer(), fc.integer({ min: INT32_MIN - 1000, max: UINT32_MAX + 1000 }), fc.maxSafeInteger(), edgeNumbers)],
  ['doubles, -0, NaN and infinities', fc.double()],
  ['strings, astral and lone surrogates', fc.oneof(fc.string({ unit: 'binary' }), lonelySurrogates)],
  ['BigInts of many sizes, both signs', fc.oneof(fc.bigInt(), fc.bigInt({ min: -(2n ** 8000n), max: 2n ** 8000n }))],
  ['arrays of scalars', fc.array(scalar)],
  ['objects with string and integer-like keys', fc.dictionary(objectKey, scalar)],
  ['nested values', tree],
];

for (const [which, enc] of ENCODERS) {
  test(`${which}: decode(encode(v)) gives the mapped value, plain and compressed`, async (t) => {
    for (const [name, arbitrary] of valueClasses) {
      await t.test(name, () => {
        fc.assert(fc.property(arbitrary, (v) => {
          const expected = roundTripped(v);
          const plain = enc.encode(v);
          assert.deepStrictEqual(decode(plain), expected);
          const compressed = enc.encode(v, { compress: true });
          assert.deepEqual([...compressed.subarray(0, 2)], [131, 80]);
          assert.equal(compressed.readUInt32BE(2), plain.length - 1);
          assert.deepStrictEqual(decode(compressed), expected);
        }), { seed: SEED, numRuns: RUNS });
      });
    }
  });
}

// Erlang terms that survive decode then encode unchanged: any integer, floats that
// are not integral within the integer ranges, UTF-8 binaries, true/false/nil, proper
// lists, and maps whose keys are array indices or binaries that do not look like one.
const erlangInteger = fc.oneof(fc.integer().map(BigInt), fc.bigInt({ min: -(2n ** 40n), max: 2n ** 40n }),
  fc.bigInt({ min: -(2n ** 2100n), max: 2n ** 2100n })).map((v) => ({ int: v }));
const erlangFloat = fc.double({ noNaN: true, noDefaultInfinity: true })
  .filter((x) => !(Number.isInteger(x) && x >= INT32_MIN && x <= UINT32_MAX))
  .map((x) => ({ float: x }));
const erlangBinary = fc.string({ unit: 'binary', maxLength: 12 }).map((s) => ({ bin: wellFormed(s) }));
const erlangAtom = fc.constantFrom('true', 'false', 'nil').map((a) => ({ atom: a }));
const erlangMapKey = fc.oneof(
  fc.oneof(fc.nat(), fc.constantFrom(0, INT32_MAX, INT32_MAX + 1, UINT32_MAX - 1)).map((n) => ({ int: BigInt(n) })),
  erlangBinary.filter(({ bin }) => !isArrayIndex(bin)),
  fc.constant({ bin: '__proto__' }),
);
const propertyName = (key) => ('int' in key ? String(key.int) : key.bin);
const { erlangTerm } = fc.letrec((tie) => ({
  erlangTerm: fc.oneof({ depthSize: 'small' }, erlangInteger, erlangFloat, erlangBinary, erlangAtom,
    tie('list'), tie('map')),
  list: fc.array(tie('erlangTerm'), { maxLength: 5 }).map((list) => ({ list })),
  map: fc.uniqueArray(fc.tuple(erlangMapKey, tie('erlangTerm')), { maxLength: 5, selector: ([k]) => propertyName(k) })
    .map((map) => ({ map })),
}));

function erlangText(term) {
  if ('int' in term) return term.int.toString();
  if ('float' in term) return `{'$float',16#${hexFromDouble(term.float)}}`;
  if ('bin' in term) return `<<${[...Buffer.from(term.bin, 'utf8')].join(',')}>>`;
  if ('atom' in term) return `'${term.atom}'`;
  if ('list' in term) return `[${term.list.map(erlangText).join(', ')}]`;
  return `#{${term.map.map(([k, v]) => `${erlangText(k)} => ${erlangText(v)}`).join(', ')}}`;
}

test('Erlang terms with a one-to-one mapping come back unchanged through decode and encode',
  peer.peerTestOptions(), async () => {
    const texts = fc.sample(erlangTerm, { seed: SEED, numRuns: 400 }).map(erlangText);
    const jsFailures = new Map();
    const scratch = peer.makeScratchDir();
    try {
      const verdicts = await peer.roundTripThroughErlang(scratch, texts, (bytes, i) => {
        try {
          return encode(decode(bytes), { compress: i % 2 === 1 });
        } catch (error) {
          jsFailures.set(i, error.message);
          return Buffer.alloc(0);
        }
      });
      const failures = texts
        .map((text, i) => [text, i, verdicts[i]])
        .filter(([, , verdict]) => verdict !== 'ok')
        .map(([text, i, verdict]) => `  #${i} ${text.slice(0, 200)}\n    ${jsFailures.get(i) || verdict}`);
      assert.equal(failures.length, 0, `${failures.length} of ${texts.length} terms changed (seed ${SEED}):\n${failures.slice(0, 8).join('\n')}`);
    } finally {
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  });
