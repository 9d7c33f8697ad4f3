'use strict';
// The JavaScript encoder against the native one on seeded random values: the same bytes
// or the same error, and the same calls into the caller's code (getters, Proxy traps,
// re-entrant encodes) in the same order. A failing seed is printed with its value.
const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');
const { ENCODERS } = require('./support/encoders');
const { createRandom } = require('../bench/lib/random');

const SEED = Number(process.env.ETFCODEC_DIFFERENTIAL_SEED || 0x0e7c0de);
const VALUES = 4000;

// Draws from the benchmark payloads' seeded generator.
function random(seed) {
  const { next } = createRandom(seed);
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (list) => list[int(list.length)], chance: (p) => next() < p };
}

const NUMBERS = [0, -0, 1, 255, 256, -1, -256, 2 ** 31 - 1, 2 ** 31, -(2 ** 31), -(2 ** 31) - 1, 2 ** 32 - 1,
  2 ** 32, 2 ** 53, 0.5, -1e-300, 5e-324, Infinity, -Infinity, NaN,
  new Float64Array(new BigUint64Array([0x7ff8000000000abcn]).buffer)[0]];
const KEYS = ['a', 'id', 'name', '0', '1', '7', '01', '-1', '1.5', '4294967294', '4294967295', '2147483648',
  '', 'é', '\ud800', 'a\udc00b', '😀', '__proto__', 'length', 'constructor', 'long'.repeat(600)];
const UNITS = ['a', 'z', ' ', 'é', 'ß', '€', '日', '😀', '\ud83d', '\ude00', '\udfff', '\u0000', '\u07ff', '\u0800'];

// Builds one value from `seed`, with a log of every call the encoder makes into it. Two
// builds of one seed are identical, so each encoder gets a fresh one.
function build(seed, enc, wide = false) {
  const r = random(seed);
  const log = [];
  const text = (length) => {
    let out = '';
    while (out.length < length) out += r.pick(UNITS);
    return out;
  };
  const bigint = () => {
    let value = BigInt(r.int(2 ** 30));
    const words = r.pick([0, 1, 2, 3, 8, 40]);
    for (let i = 0; i < words; i++) value = (value << 64n) | BigInt(r.int(2 ** 30)) << 32n | BigInt(r.int(2 ** 30));
    return r.chance(0.5) ? -value : value;
  };
  const scalar = () => {
    switch (r.int(9)) {
      case 0: return r.pick(NUMBERS);
      case 1: return r.int(100000) - 50000;
      case 2: return (r.next() - 0.5) * 10 ** r.int(20);
      case 3: return text(r.int(40));
      case 4: return text(r.pick([31, 32, 33, 100, 5000]));
      case 5: return bigint();
      case 6: return r.pick([true, false, null, undefined]);
      case 7: return r.chance(0.3) ? r.pick([Symbol('s'), () => 1]) : r.int(256);
      default: return r.pick(KEYS);
    }
  };
  const name = () => (r.chance(0.7) ? r.pick(KEYS) : text(r.int(6)));
  const define = (object, key, value) => {
    const kind = r.int(10);
    if (kind === 0) {
      Object.defineProperty(object, key, { value, enumerable: false, configurable: true, writable: true });
    } else if (kind === 1 || kind === 2) {
      Object.defineProperty(object, key, {
        enumerable: true,
        configurable: true,
        get() {
          log.push(`get ${key}`);
          if (kind === 2 && r.chance(0.1)) throw new RangeError(`getter ${key}`);
          if (kind === 2 && r.chance(0.2)) log.push(enc.encode(value).toString('hex'));
          return value;
        },
      });
    } else {
      Object.defineProperty(object, key, { value, enumerable: true, configurable: true, writable: true });
    }
  };
  const proxy = (target) => new Proxy(target, {
    get(t, key, receiver) {
      log.push(`trap get ${String(key)}`);
      return Reflect.get(t, key, receiver);
    },
    ownKeys(t) {
      log.push('trap ownKeys');
      return Reflect.ownKeys(t);
    },
    getOwnPropertyDescriptor(t, key) {
      log.push(`trap descriptor ${String(key)}`);
      return Reflect.getOwnPropertyDescriptor(t, key);
    },
    getPrototypeOf(t) {
      log.push('trap getPrototypeOf');
      return Reflect.getPrototypeOf(t);
    },
  });
  const value = (depth) => {
    if (depth > 4 || r.chance(0.35)) return scalar();
    const kind = r.int(12);
    const size = r.int(6);
    if (kind <= 2) {
      const list = [];
      for (let i = 0; i < size; i++) if (!r.chance(0.15)) list[i] = value(depth + 1); // holes
      list.length = size;
      if (r.chance(0.1)) list.extra = 1;
      if (r.chance(0.1)) define(list, r.int(size + 1), value(depth + 1));
      return r.chance(0.1) ? proxy(list) : list;
    }
    if (kind <= 7) {
      const object = r.chance(0.1) ? Object.create(null)
        : r.chance(0.1) ? Object.create(r.chance(0.5) ? { inherited: 1 } : proxy({ inherited: 2 })) : {};
      for (let i = 0; i < size; i++) define(object, name(), value(depth + 1));
      if (r.chance(0.1)) object[Symbol('k')] = 1;
      return r.chance(0.15) ? proxy(object) : object;
    }
    if (kind === 8) return r.pick([new Uint8Array([1, 2, 300]), new Date(0), /re/g, new String('ab'), new Map([[1, 2]]), Buffer.from('hi')]);
    if (kind === 9) {
      // Deep enough to meet the nesting limit, one way or another.
      let inner = r.chance(0.5) ? [] : { k: scalar() };
      const levels = 250 + r.int(8);
      for (let i = 0; i < levels; i++) inner = r.chance(0.5) ? [inner] : { [name()]: inner };
      return inner;
    }
    if (kind === 10) {
      const self = { a: 1 };
      self.me = r.chance(0.5) ? self : [self];
      return self;
    }
    return { text: text(r.pick([1000, 40000])), n: scalar() };
  };
  // More keys than a shape holds, index-like ones among them; a getter may add keys.
  const wideObject = () => {
    const object = r.chance(0.1) ? Object.create(null) : {};
    const count = 65 + r.int(200);
    // Mostly plain values, so that a map is refused only now and then.
    const safe = () => r.pick([r.pick(NUMBERS), r.int(100000), text(r.int(40)), r.pick(KEYS)]);
    const plain = () => (r.chance(0.98) ? safe() : r.chance(0.5) ? scalar() : [safe(), { k: safe() }]);
    for (let i = 0; i < count; i++) {
      const key = r.chance(0.1) ? String(r.pick([r.int(100), 2 ** 31 + i, 2 ** 32 - 2 - i, 2 ** 32 + i])) : `${name()}${i}`;
      const member = r.chance(0.001) ? Symbol('s') : plain();
      if (r.chance(0.1)) define(object, key, member);
      else Object.defineProperty(object, key, { value: member, enumerable: true, configurable: true, writable: true });
    }
    if (r.chance(0.2)) {
      Object.defineProperty(object, r.pick(['0', 'grows']), { enumerable: true, configurable: true, get() {
        log.push('grows');
        object[`added${log.length}`] = 1;
        return 1;
      } });
    }
    return r.chance(0.15) ? proxy(object) : object;
  };
  return { value: wide ? wideObject() : value(0), log };
}

function outcome(enc, seed, options, wide) {
  const { value, log } = build(seed, enc, wide);
  try {
    return { bytes: enc.encode(value, options).toString('hex'), log };
  } catch (error) {
    return { error: `${error.constructor.name}: ${error.message}`, log };
  }
}

test('random values give the same bytes, errors and calls into the value from both encoders', () => {
  const [[, ours], [, reference]] = ENCODERS;
  const seen = { bytes: 0, error: 0, calls: 0 };
  for (let i = 0; i < VALUES; i++) {
    const seed = SEED + i;
    const options = i % 7 === 0 ? { compress: true } : undefined;
    const expected = outcome(reference, seed, options);
    const actual = outcome(ours, seed, options);
    if (!util.isDeepStrictEqual(actual, expected)) {
      const { value } = build(seed, ours);
      assert.deepStrictEqual(actual, expected, `seed ${seed}: ${util.inspect(value, { depth: 4 }).slice(0, 400)}`);
    }
    seen[expected.error ? 'error' : 'bytes'] += 1;
    if (expected.log.length) seen.calls += 1;
  }
  // The run covers both outcomes and values that call back into the caller's code.
  assert.ok(seen.bytes > VALUES / 4 && seen.error > VALUES / 20 && seen.calls > VALUES / 20, JSON.stringify(seen));
});

test('wide random maps give the same bytes, errors and calls, met once and met again', () => {
  const [[, ours], [, reference]] = ENCODERS;
  const seen = { bytes: 0, error: 0, calls: 0 };
  for (let i = 0; i < VALUES / 10; i++) {
    const seed = SEED + i;
    const expected = outcome(reference, seed, undefined, true);
    // The same key list three times: the JavaScript encoder keeps its key terms the
    // second time and writes them from what it kept the third.
    for (let round = 0; round < 3; round++) {
      const actual = outcome(ours, seed, undefined, true);
      if (!util.isDeepStrictEqual(actual, expected)) {
        const { value } = build(seed, ours, true);
        assert.deepStrictEqual(actual, expected, `seed ${seed}, round ${round}: ${util.inspect(value, { depth: 1 }).slice(0, 400)}`);
      }
    }
    seen[expected.error ? 'error' : 'bytes'] += 1;
    if (expected.log.length) seen.calls += 1;
  }
  assert.ok(seen.bytes > VALUES / 20 && seen.error > VALUES / 40 && seen.calls > VALUES / 20, JSON.stringify(seen));
});
