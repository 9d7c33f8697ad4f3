'use strict';
// FLOAT_EXT (tag 99): a float as text in a 31-byte field, converted exactly.
const test = require('node:test');
const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const etf = require('..');

const FIELD = 31;

// 131 99, then the text, then zero bytes up to the field's 31.
function oldFloat(text, tail = []) {
  const field = Buffer.alloc(FIELD);
  const head = Buffer.concat([Buffer.from(text, 'latin1'), Buffer.from(tail)]);
  assert.ok(head.length <= FIELD, `fixture too long: ${text}`);
  head.copy(field);
  return Buffer.concat([Buffer.from([131, 99]), field]);
}

const INF = Infinity;
const MIN_SUBNORMAL = 2 ** -1074;
const ACCEPTED = [
  ['1.00000000000000000000e+00', 1],
  ['-2.50000000000000000000e+01', -25],
  ['0.1', 0.1],
  ['1e23', 99999999999999991611392],
  ['9007199254740993', 9007199254740992],
  ['9007199254740995', 9007199254740996],
  ['1e308', 1e308],
  ['1.8e308', INF],
  ['-1e400', -INF],
  ['1e-400', 0],
  ['-1e-400', -0],
  ['4.9406564584124654e-324', MIN_SUBNORMAL],
  ['-0', -0],
  ['+5', 5],
  ['5.', 5],
  ['.5', 0.5],
  ['+.5', 0.5],
  ['1_000.000_1', 1000.0001],
  ['1e1_0', 1e10],
  ['0x1.8p1', 3],
  ['0X1P-1074', MIN_SUBNORMAL],
  ['0x1e3', 483],
  ['0xA_b', 171],
  ['0x.8', 0.5],
  ['0x1', 1],
  ['0x1p1024', INF],
  ['-0x1p1024', -INF],
  ['0x1.0000000000000000p0', 1],
  ['0x1.00000000000008p0', 1],
  ['0x1.000000000000080000001p0', 1 + 2 ** -52],
  ['inf', INF],
  ['INF', INF],
  ['Infinity', INF],
  ['+inf', INF],
  ['-infinity', -INF],
  ['nan', NaN],
  ['NaN', NaN],
  ['-nan', NaN],
];

// e.g. "1e_5": a separator must stand between two digits.
const REJECTED = [
  '', '.', 'e5', '1e', '1e+', '+', '-', '--1', '+-1', '1.0f', '1,5', '_1', '1_', '1__0', '1_.5',
  '1._5', '1_e5', '1e_5', '0x', '0x.', '0x_1', '0x1p', 'infinit', 'infinityx', 'nan0', ' 1', '1 ',
];

test('texts decode to the nearest double, signed zeros and infinities kept', () => {
  for (const [text, expected] of ACCEPTED) {
    const actual = etf.decode(oldFloat(text));
    assert.ok(Object.is(actual, expected), `${text}: got ${actual}, want ${expected}`);
  }
});

test('the text is the field up to its first zero byte', () => {
  const full = '1' + '0'.repeat(30);
  assert.equal(etf.decode(oldFloat(full)), 1e30);
  const junk = Array.from({ length: 27 }, (_, i) => [0xff, 0x41, 0, 0x2e][i % 4]);
  assert.equal(etf.decode(oldFloat('1.5', [0, ...junk])), 1.5);
});

test('rejected texts fail with the exact message', () => {
  for (const text of REJECTED) {
    assert.throws(() => etf.decode(oldFloat(text)), { message: 'Failed to parse old float' }, `"${text}"`);
  }
});

test('the field is exactly 31 bytes', () => {
  const term = oldFloat('2.5');
  assert.throws(() => etf.decode(term.subarray(0, term.length - 1)), { message: 'BufferSizeMismatch' });
  assert.throws(() => etf.decode(Buffer.from([131, 99])), { message: 'BufferSizeMismatch' });
  assert.throws(() => etf.decode(Buffer.concat([term, Buffer.from([0])])),
    { message: 'BufferSizeMismatch: Items leftover.' });
});

// ---- Random texts against independent references ----

function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function makeRandom(seed) {
  const next = mulberry32(seed);
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  const pick = (items) => items[int(0, items.length - 1)];
  const digits = (n, alphabet) => Array.from({ length: n }, () => pick(alphabet)).join('');
  return { next, int, pick, digits };
}

const DEC = '0123456789';
const HEX = '0123456789abcdefABCDEF';

// A generated number in parts, so that separators go only between digits of a run.
// significand: digits with at most one "."; exponent: null or { marker, sign, digits }.
function fitParts(parts) {
  const expLength = parts.exponent ? 1 + parts.exponent.sign.length + parts.exponent.digits.length : 0;
  const room = FIELD - parts.sign.length - parts.prefix.length - expLength;
  let significand = parts.significand.slice(0, room);
  if (!/[0-9a-f]/i.test(significand)) significand = '0';
  return { ...parts, significand };
}

const joinParts = (p, significand = p.significand, expDigits = p.exponent && p.exponent.digits) =>
  p.sign + p.prefix + significand + (p.exponent ? p.exponent.marker + p.exponent.sign + expDigits : '');

// Puts "_" between two adjacent digits of `run`, at most `budget` of them.
function separate(rnd, run, budget) {
  let out = '';
  let added = 0;
  for (let i = 0; i < run.length; i++) {
    out += run[i];
    const between = i + 1 < run.length && run[i] !== '.' && run[i + 1] !== '.';
    if (between && added < budget && rnd.next() < 0.15) {
      out += '_';
      added += 1;
    }
  }
  return { out, added };
}

function withSeparators(rnd, parts) {
  let budget = FIELD - joinParts(parts).length;
  const significand = separate(rnd, parts.significand, budget);
  budget -= significand.added;
  const expDigits = parts.exponent && separate(rnd, parts.exponent.digits, budget).out;
  return joinParts(parts, significand.out, expDigits);
}

// A random positive finite double, its ends weighted up.
function randomDouble(rnd) {
  const exponentField = rnd.next() < 0.1 ? rnd.pick([0, 1, 2046]) : rnd.int(0, 2046);
  const fraction = (BigInt(rnd.int(0, 2 ** 20 - 1)) << 32n) | BigInt(rnd.int(0, 2 ** 32 - 1));
  const view = new DataView(new ArrayBuffer(8));
  view.setBigUint64(0, (BigInt(exponentField) << 52n) | fraction);
  return { exponentField, fraction, value: view.getFloat64(0) };
}

// The decimal digits D and power k of the midpoint between a double and the next one up:
// exactly D * 10^k.
function midpointDigits({ exponentField, fraction }) {
  const mantissa = exponentField === 0 ? fraction : fraction | (1n << 52n);
  const power = BigInt(exponentField === 0 ? -1074 : exponentField - 1075) - 1n;
  const odd = 2n * mantissa + 1n;
  if (power >= 0n) return { digits: (odd << power).toString(), k: 0 };
  return { digits: (odd * 5n ** -power).toString(), k: Number(power) };
}

function exponentPart(rnd, markers, value) {
  if (value === null) return null;
  const text = String(value).replace(/^\+/, '');
  const negative = text[0] === '-';
  return {
    marker: rnd.pick(markers),
    sign: negative ? '-' : rnd.next() < 0.3 ? '+' : '',
    digits: negative ? text.slice(1) : text,
  };
}

function randomDecimalParts(rnd) {
  const sign = rnd.pick(['', '', '+', '-']);
  const markers = ['e', 'E'];
  const mode = rnd.int(0, 2);
  if (mode === 0) {
    // Near a tie: the first digits of an exact midpoint, perhaps nudged in the last one.
    const { digits, k } = midpointDigits(randomDouble(rnd));
    const n = Math.min(digits.length, rnd.int(15, 24));
    const head = (BigInt(digits.slice(0, n)) + BigInt(rnd.pick([0, 0, 1, -1]))).toString();
    const power = k + digits.length - n + head.length - 1;
    const significand = head.length > 1 ? `${head[0]}.${head.slice(1)}` : head;
    return { sign, prefix: '', significand, exponent: exponentPart(rnd, markers, power) };
  }
  if (mode === 1) {
    // A shortest or 17-digit form of a random double, nudged in its last digit.
    const { value } = randomDouble(rnd);
    const [significand, power = null] = (rnd.next() < 0.5 ? String(value) : value.toPrecision(17)).split('e');
    const nudged = significand.replace(/\d$/, (d) => String((Number(d) + rnd.pick([0, 1, 9])) % 10));
    return { sign, prefix: '', significand: nudged, exponent: exponentPart(rnd, markers, power) };
  }
  // Loose digits with an exponent anywhere, a huge one now and then.
  const before = rnd.digits(rnd.int(0, 10), DEC);
  const after = rnd.next() < 0.7 ? rnd.digits(rnd.int(before ? 0 : 1, 10), DEC) : null;
  const significand = after === null ? before || '0' : `${before}.${after}`;
  const power = rnd.next() < 0.05 ? rnd.pick(['', '-']) + rnd.digits(rnd.int(4, 12), DEC)
    : rnd.next() < 0.8 ? rnd.int(-345, 330) : null;
  return { sign, prefix: '', significand, exponent: exponentPart(rnd, markers, power) };
}

function randomHexParts(rnd) {
  const sign = rnd.pick(['', '', '+', '-']);
  let significand;
  if (rnd.next() < 0.5) {
    // A 53-bit significand and a tail around its half-way point.
    const tail = rnd.pick(['8', '80', '8000001', '7ffffff', '800000000', '0', rnd.digits(rnd.int(1, 4), HEX)]);
    significand = `1.${rnd.digits(13, HEX)}${tail}`;
  } else {
    const before = rnd.digits(rnd.int(0, 10), HEX);
    const after = rnd.next() < 0.7 ? rnd.digits(rnd.int(before ? 0 : 1, 12), HEX) : null;
    significand = after === null ? before || '0' : `${before}.${after}`;
  }
  const range = rnd.pick([[-1090, -1010], [1000, 1030], [-1100, 1100], [-20, 20]]);
  const power = rnd.next() < 0.1 ? null : rnd.next() < 0.03
    ? rnd.pick(['', '-']) + rnd.digits(rnd.int(5, 10), DEC) : rnd.int(...range);
  return { sign, prefix: rnd.pick(['0x', '0X']), significand, exponent: exponentPart(rnd, ['p', 'P'], power) };
}

// The correctly rounded double of S * 2^e, worked out in exact integers.
function roundBinary(S, e) {
  if (S === 0n) return 0;
  const length = BigInt(S.toString(2).length);
  const top = length - 1n + e;
  if (top >= 1024n) return Infinity;
  if (top < -1080n) return 0;
  let q = length - 53n + e;
  if (q < -1074n) q = -1074n;
  const drop = q - e;
  let m;
  if (drop <= 0n) {
    m = S << -drop;
  } else {
    m = S >> drop;
    const rest = S - (m << drop);
    const half = 1n << (drop - 1n);
    if (rest > half || (rest === half && (m & 1n) === 1n)) m += 1n;
  }
  if (BigInt(m.toString(2).length) - 1n + q >= 1024n) return Infinity;
  return Number(m) * 2 ** Number(q);
}

function hexReference({ sign, significand, exponent }) {
  const [before, after = ''] = significand.split('.');
  const power = exponent ? BigInt(exponent.sign + exponent.digits) : 0n;
  const value = roundBinary(BigInt('0x0' + before + after), power - 4n * BigInt(after.length));
  return sign === '-' ? -value : value;
}

const RANDOM_SUITES = [
  ['decimal texts match JavaScript\'s own correctly rounded Number()', 0x5eed0001, randomDecimalParts,
    (parts) => Number(joinParts(parts))],
  ['hexadecimal texts match exact integer rounding', 0x5eed0002, randomHexParts, hexReference],
];

for (const [name, seed, generate, reference] of RANDOM_SUITES) {
  test(`random ${name}`, () => {
    const rnd = makeRandom(seed);
    for (let i = 0; i < 30000; i++) {
      const parts = fitParts(generate(rnd));
      const text = withSeparators(rnd, parts);
      assert.ok(text.length <= FIELD, text);
      const expected = reference(parts);
      let actual;
      try {
        actual = etf.decode(oldFloat(text));
      } catch (error) {
        assert.fail(`${text}: ${error.message}`);
      }
      if (!Object.is(actual, expected)) assert.fail(`${text}: got ${actual}, want ${expected}`);
    }
  });
}

// Erlang writes FLOAT_EXT with 21 significant digits, which must come back as the very double.
const ERLANG_WRITE_OLD_FLOATS = `
  lists:foreach(fun(Arg) ->
    <<F/float>> = <<(list_to_integer(Arg)):64>>,
    io:format("~s~n", [binary:encode_hex(term_to_binary(F, [{minor_version, 0}]))])
  end, init:get_plain_arguments()),
  halt().`;
const hasErlang = spawnSync('erl', ['-version'], { stdio: 'ignore' }).status === 0;

test('old floats written by Erlang decode to the double it encoded', { skip: !hasErlang && 'erl not found' }, () => {
  const rnd = makeRandom(0x5eed0003);
  const view = new DataView(new ArrayBuffer(8));
  const bits = [0n, 1n << 63n, 1n, 0xfffffffffffffn, 0x10000000000000n, 0x7fefffffffffffffn, 0x3ff8000000000000n];
  while (bits.length < 2000) {
    const { exponentField, fraction } = randomDouble(rnd);
    bits.push((BigInt(rnd.int(0, 1)) << 63n) | (BigInt(exponentField) << 52n) | fraction);
  }
  const run = spawnSync('erl', ['-noshell', '-eval', ERLANG_WRITE_OLD_FLOATS, '-extra', ...bits.map(String)],
    { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const terms = run.stdout.trim().split('\n');
  assert.equal(terms.length, bits.length);
  terms.forEach((hex, i) => {
    const term = Buffer.from(hex, 'hex');
    assert.equal(term[1], 99, `Erlang wrote tag ${term[1]}`);
    view.setBigUint64(0, bits[i]);
    const expected = view.getFloat64(0);
    const actual = etf.decode(term);
    if (!Object.is(actual, expected)) assert.fail(`${term.subarray(2).toString('latin1')}: got ${actual}, want ${expected}`);
  });
});
