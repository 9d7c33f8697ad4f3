'use strict';
// Agreement with Erlang/OTP in both directions. Erlang runs twice per file: once to
// write a seeded corpus of terms (Erlang -> etfcodec), once to read back everything
// etfcodec encoded (etfcodec -> Erlang).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const util = require('node:util');

const { decode, encode } = require('../..');
const peer = require('./erlang_peer');
const { expectedDecode, describeAsErlang, canonical } = require('./term_mapping');

const SEED = Number(process.env.ETFCODEC_INTEROP_SEED || 20240611);
const peerOptions = peer.peerTestOptions();

let scratch;
test.before(() => { scratch = peer.makeScratchDir(); });
test.after(() => { if (scratch) fs.rmSync(scratch, { recursive: true, force: true }); });

function show(value) {
  const text = util.inspect(value, { depth: 3, maxArrayLength: 6, maxStringLength: 60, breakLength: Infinity, compact: true });
  return text.length > 300 ? `${text.slice(0, 300)}…` : text;
}

function outcomeOf(fn) {
  try {
    return { value: fn() };
  } catch (error) {
    return { error: error.message };
  }
}

function sameOutcome(actual, expected) {
  if ('error' in expected) return actual.error === expected.error;
  return !('error' in actual) && util.isDeepStrictEqual(actual.value, expected.value);
}

function reportFailures(failures, total, what) {
  if (failures.length === 0) return;
  const shown = failures.slice(0, 8).join('\n');
  assert.fail(`${failures.length} of ${total} ${what} disagree (seed ${SEED}):\n${shown}`);
}

test('the Erlang peer is available under CI', { skip: process.env.CI !== 'true' }, () => {
  peer.assertPeerAvailable();
});

test('Erlang -> etfcodec: every corpus term decodes to its mapped value', peerOptions, async (t) => {
  const corpus = peer.generateCorpus(scratch, SEED);
  const { header } = corpus;
  const byKind = new Map();
  for (const entry of corpus.terms) {
    if (!byKind.has(entry.kind)) byKind.set(entry.kind, []);
    byKind.get(entry.kind).push(entry);
  }
  const counts = [...byKind].map(([kind, entries]) => `${kind} ${entries.length}`).join(', ');
  t.diagnostic(`OTP ${header.otp}, node ${header.node[1].map((c) => String.fromCodePoint(c)).join('')}, seed ${SEED}: ${counts}`);

  for (const [kind, entries] of byKind) {
    await t.test(kind, () => {
      const failures = [];
      let total = 0;
      entries.forEach((entry, index) => {
        for (const [form, base64] of Object.entries(entry.forms)) {
          total += 1;
          const expected = expectedDecode(entry.term);
          const actual = outcomeOf(() => decode(Buffer.from(base64, 'base64')));
          if (!sameOutcome(actual, expected)) {
            failures.push(`  #${index} ${form} ${show(entry.term)}\n    expected ${show(expected)}\n    actual   ${show(actual)}`);
          }
        }
      });
      reportFailures(failures, total, `${kind} decodes`);
    });
  }

  await t.test('identifiers name the distributed node and its creation', () => {
    const pidEntry = byKind.get('identifier').find((entry) => entry.term[0] === 'pid');
    const nodeName = String.fromCodePoint(...header.node[1]);
    assert.match(nodeName, /^etfcodec_interop@/);
    assert.notEqual(header.creation, 0);
    const pid = decode(Buffer.from(pidEntry.forms.plain, 'base64'));
    assert.deepEqual(Object.keys(pid), ['node', 'id', 'serial', 'creation']);
    assert.equal(pid.node, nodeName);
    assert.equal(pid.creation, header.creation);
  });
});

function seededBigInt(bytes, sign, salt) {
  let state = BigInt(SEED + salt);
  let n = 0n;
  for (let i = 0; i < bytes; i += 1) {
    state = (state * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn;
    const digit = i === bytes - 1 ? Number(state >> 56n) | 1 : Number(state >> 56n);
    n = (n << 8n) | BigInt(digit);
  }
  return sign < 0 ? -n : n;
}

function shortDecimal(n) {
  const text = String(n);
  return text.length <= 24 ? text : `${text.slice(0, 12)}… (${text.length} characters)`;
}

function objectWithHiddenAndSymbolKeys() {
  const object = { shown: 1 };
  Object.defineProperty(object, 'hidden', { value: 2, enumerable: false });
  object[Symbol('skipped')] = 3;
  return object;
}

const sparse = [1, , 3]; // eslint-disable-line no-sparse-arrays

const encodeCases = [
  ['undefined', undefined], ['null', null], ['true', true], ['false', false],
  ...[0, -0, 1, 255, 256, -1, -255, -256, 2 ** 31 - 1, 2 ** 31, -(2 ** 31), -(2 ** 31) - 1,
    2 ** 32 - 1, 2 ** 32, 2 ** 53, -(2 ** 53), 0.5, -1.5, 0.1, 1e300, -1e-300, 5e-324,
    Number.MAX_VALUE, 1.7976931348623157e308 / 3]
    .map((n) => [`number ${Object.is(n, -0) ? '-0' : n}`, n]),
  ['NaN', NaN], ['Infinity', Infinity], ['-Infinity', -Infinity], ['NaN in a list', [1, NaN]],
  ['empty string', ''], ['ascii', 'abc'], ['two-byte utf-8', 'é'], ['three-byte', '€'],
  ['astral', '😀'], ['lone high surrogate', '\ud800'], ['lone low surrogate', 'a\udc00b'],
  ['NUL bytes', '\u0000x\u0000'], ['long string', 'ab€😀'.repeat(40000)],
  ['empty array', []], ['nested arrays', [[], [[]], [1, [2, [3]]]]], ['sparse array', sparse],
  ['mixed array', [null, true, 'x', 1.5, 7, 10n]], ['long array', Array.from({ length: 70000 }, (_, i) => i)],
  ['empty object', {}], ['object', { a: 1, b: 'two', c: [3], d: { e: null } }],
  ['number-like keys', { 0: 'zero', 1: 'one', 4294967294: 'max index', 4294967295: 'not an index', '-1': 'neg', '01': 'lead', 1.5: 'frac' }],
  ['hidden and symbol keys', objectWithHiddenAndSymbolKeys()],
  ['array as map value', { list: [1, 2], nested: { deeper: { deepest: [] } } }],
  ['Buffer', Buffer.from([1, 2, 3])], ['Date', new Date(0)],
  ['object with 40 keys', Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`k${i}`, i]))],
  ...[0n, 1n, -1n, 255n, 256n, 2n ** 31n, -(2n ** 31n) - 1n, 2n ** 63n, 2n ** 64n - 1n, 2n ** 64n,
    -(2n ** 64n), 2n ** 2040n - 1n, 2n ** 2040n, -(2n ** 2040n)].map((n) => [`BigInt ${shortDecimal(n)}`, n]),
  ...[1, 7, 8, 9, 31, 32, 33, 254, 255, 256, 257, 1000, 12000].flatMap((bytes) => [
    [`BigInt of ${bytes} bytes`, seededBigInt(bytes, 1, bytes)],
    [`negative BigInt of ${bytes} bytes`, seededBigInt(bytes, -1, bytes + 1)],
  ]),
];

test('etfcodec -> Erlang', peerOptions, async (t) => {
  const encoded = [];
  const encodeFailures = [];
  for (const [label, value] of encodeCases) {
    for (const compress of [false, true]) {
      const outcome = outcomeOf(() => encode(value, { compress }));
      const name = `${label}${compress ? ' (compressed)' : ''}`;
      if ('error' in outcome) encodeFailures.push(`  ${name}: encode threw ${outcome.error}`);
      else encoded.push({ name, value, bytes: outcome.value });
    }
  }
  const readBack = peer.readWithErlang(scratch, encoded.map((e) => e.bytes));
  encoded.forEach((entry, i) => { entry.read = readBack[i]; });

  await t.test('binary_to_term reads the promised term', () => {
    const failures = [...encodeFailures];
    for (const { name, value, read } of encoded) {
      const expected = describeAsErlang(value);
      const actual = read[0] === 'error' ? read : canonical(read);
      if (!util.isDeepStrictEqual(actual, expected)) {
        failures.push(`  ${name}\n    expected ${show(expected)}\n    Erlang   ${show(actual)}`);
      }
    }
    reportFailures(failures, encodeCases.length * 2, 'encoded values');
  });

  await t.test('Erlang refuses the floats it has no term for', () => {
    // NEW_FLOAT_EXT can carry NaN and the infinities; binary_to_term rejects them.
    const refused = ['NaN', 'Infinity', '-Infinity', 'NaN in a list (compressed)'];
    for (const name of refused) {
      assert.deepEqual(encoded.find((entry) => entry.name === name).read, ['error', 'badarg'], name);
    }
  });
});
