'use strict';
// What the JavaScript encoder must do exactly as the native one where the two could
// drift apart: the order of calls into the value at the nesting limit, re-entrant calls,
// externals and the output ceiling; and what its results are made of.
const test = require('node:test');
const { describe } = test;
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { runNodeSync } = require('./support/node_process');
const etf = require('..');
const { ENCODERS } = require('./support/encoders');

const outcome = (fn) => {
  try {
    return fn().toString('hex');
  } catch (error) {
    return `${error.constructor.name}: ${error.message}`;
  }
};
const nest = (depth, inner) => {
  let value = inner;
  for (let i = 1; i < depth; i++) value = [value];
  return value;
};

test('at the nesting limit an array element is read before the failure, a map value is not', () => {
  const run = (enc, container) => {
    const log = [];
    const innermost = Object.defineProperty(container, 0, {
      enumerable: true, get() { log.push('read'); return 1; },
    });
    return [outcome(() => enc.encode(nest(255, innermost))), log];
  };
  for (const [which, enc] of ENCODERS) {
    assert.deepStrictEqual(run(enc, []), ['Error: Reached nesting limit', ['read']], which);
    assert.deepStrictEqual(run(enc, {}), ['Error: Reached nesting limit', []], which);
    // An empty map or list at that depth still encodes.
    assert.equal(enc.encode(nest(255, {})).length, 1 + 254 * 6 + 5, which);
  }
});

test('a getter may encode again, plain or compressed, while the outer walk goes on', () => {
  const value = () => ({
    a: 1,
    get inner() { return [etf.encode({ deep: 'x'.repeat(50) }), etf.encode([1, 2], { compress: true })].map(String); },
    tail: 'after',
  });
  const expected = ENCODERS[1][1].encode(value());
  for (const [which, enc] of ENCODERS) assert.ok(enc.encode(value()).equals(expected), which);
  // A re-entrant call that fails leaves the outer one unharmed.
  const failing = { get inner() { assert.throws(() => etf.encode(Symbol('s'))); return 'ok'; }, n: [1, 2] };
  assert.equal(etf.decode(etf.encode(failing)).inner, 'ok');
});

test('a shape\'s writer whose head, keys and values meet the end of a block', () => {
  // A call made from a getter writes into a small block of its own from its first byte,
  // so the place of each term in it is known: after 300 and k ones, the object starts at
  // byte 11 + 2k, and each of its terms meets the block's end as k goes on.
  const shaped = () => ({
    id: 7, key_of_16_bytes_: [1], z: 'text', n: null, f: false, t: true, u: undefined, i: -70000, x: 1.5, b: 2n ** 64n,
  });
  for (let i = 0; i < 8; i++) etf.encode(shaped());
  const lists = Array.from({ length: 60 }, (_, k) => [300, ...Array(80 + k).fill(1), shaped()]);
  const nested = [];
  etf.encode({ get inner() { for (const list of lists) nested.push(etf.encode(list)); return 0; } });
  lists.forEach((list, k) => assert.ok(nested[k].equals(etf.native.encode(list)), `${80 + k} ones`));
});

test('a list of numbers that moves blocks midway, with a getter among them that encodes again', () => {
  const value = () => {
    const list = Array.from({ length: 12000 }, (_, i) => [i & 0xff, -i * 40503, i / 7, 2 ** 31 + i, -0, NaN][i % 6]);
    Object.defineProperty(list, 6000, { get: () => etf.encode(list.slice(0, 3000)).length });
    list[6001] = 'x'.repeat(40000); // moves the bytes to a block of their own
    return list;
  };
  const expected = ENCODERS[1][1].encode(value());
  for (const [which, enc] of ENCODERS) assert.ok(enc.encode(value()).equals(expected), which);
});

test('results are Buffers that later calls never write into, and a small one holds no large block', () => {
  const results = Array.from({ length: 3000 }, (_, i) => [i, etf.encode({ i, text: `t${i}` })]);
  for (const [i, bytes] of results) {
    assert.deepStrictEqual(etf.decode(bytes), { i, text: `t${i}` });
    assert.equal(Object.getPrototypeOf(bytes), Buffer.prototype);
  }
  results[0][1].fill(0);
  assert.deepStrictEqual(etf.decode(results[1][1]), { i: 1, text: 't1' });

  const large = etf.encode('x'.repeat(8 << 20));
  assert.ok(Object.getPrototypeOf(large) === Buffer.prototype && large.byteOffset === 0);
  assert.ok(large.buffer.byteLength < 2 * large.length, 'a large result may waste at most its own size');
  const small = etf.encode([1, 2, 3]);
  assert.ok(small.buffer.byteLength <= 64 * 1024, `a small result holds ${small.buffer.byteLength} bytes`);
  assert.notEqual(small.buffer, large.buffer);
  // A shared block is never handed to another thread, which would take the other results
  // along: newer Node.js versions refuse, older ones copy instead.
  const neighbour = etf.encode([4, 5]);
  const { port1 } = new MessageChannel();
  try {
    port1.postMessage(small, [small.buffer]);
  } catch (error) {
    assert.equal(error.name, 'DataCloneError');
  }
  port1.close();
  assert.deepStrictEqual([etf.decode(small), etf.decode(neighbour)], [[1, 2, 3], [4, 5]]);
});

test('results are still Buffers where Buffer has no species of its own', () => {
  const species = Object.getOwnPropertyDescriptor(Buffer, Symbol.species);
  const modulePath = require.resolve('../lib/term_encoder');
  const loaded = require.cache[modulePath];
  delete require.cache[modulePath];
  Object.defineProperty(Buffer, Symbol.species, { value: undefined, configurable: true });
  let encoder;
  try {
    encoder = require(modulePath).createEncoder(etf.native);
  } finally {
    Object.defineProperty(Buffer, Symbol.species, species);
    require.cache[modulePath] = loaded;
  }
  const first = encoder.encode({ a: [1, 'b'] });
  const second = encoder.encode(2);
  assert.equal(Object.getPrototypeOf(first), Buffer.prototype);
  assert.deepStrictEqual([etf.decode(first), etf.decode(second)], [{ a: [1, 'b'] }, 2]);
  assert.equal(first.buffer, second.buffer);
});

function buildExternals() {
  const headers = path.join(__dirname, '..', 'node_modules', 'node-api-headers', 'include');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-externals-'));
  const output = path.join(dir, 'externals.node');
  // The compiler runs without a sanitizer runtime the suite may have preloaded: the leak
  // checker of a preloaded runtime can hang the compiler's own child processes.
  const { LD_PRELOAD, ...env } = process.env;
  const compiler = spawnSync(process.env.CC || 'cc', ['-shared', '-fPIC', `-I${headers}`,
    path.join(__dirname, 'fixtures', 'externals', 'externals.c'), '-o', output], { encoding: 'utf8', env });
  try {
    return compiler.status === 0 ? require(output) : null;
  } catch {
    return null;  // built for another machine than the one running the suite (an emulated one)
  } finally {
    // Linux keeps a loaded module mapped when its file is gone.
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
const externals = process.platform === 'linux' ? buildExternals() : null;

test('externals are refused wherever they sit',
  { skip: !externals && 'no C compiler that builds a fixture add-on this Node.js loads' }, () => {
    const values = [externals.makeExternal(), [1, externals.makeExternal()], { a: { b: externals.makeExternal() } }];
    for (const [which, enc] of ENCODERS) {
      for (const value of values) assert.throws(() => enc.encode(value), { message: 'Externals are not supported' }, which);
    }
  });

// About 2.5 GiB of text: run where the machine has the memory for an encoder's buffer,
// and not under AddressSanitizer, whose allocator would hold gigabytes in quarantine.
const enoughMemory = os.freemem() > 8 * 2 ** 30 && os.totalmem() > 12 * 2 ** 30;
const sanitized = /asan/.test(process.env.LD_PRELOAD || '');
// The emulated suites (arm64 under qemu-user) run side by side: several of them taking
// gigabytes at once would bring in the kernel's out-of-memory killer.
const emulated = Number(process.env.ETFCODEC_TEST_TIME_SCALE || 1) > 1;
test('output beyond 2 GiB fails with OutOfMemory, before anything behind it is read',
  { skip: (!enoughMemory && 'needs 8 GiB of free memory') || (sanitized && 'under AddressSanitizer')
    || (emulated && 'under emulation, beside the other emulated suites') }, () => {
    const text = 'a'.repeat(2 ** 29 - 24);
    for (const [which, enc] of ENCODERS) {
      const log = [];
      const value = [text, text, text, text, text, { get after() { log.push('read'); return 1; } }];
      assert.throws(() => enc.encode(value), { message: 'OutOfMemory' }, which);
      assert.deepStrictEqual(log, [], which);
    }
  });

// A shape met often enough gets a writer of its own; each case is encoded well past that
// point, and every round must agree with the native encoder: bytes, errors, and the
// calls into the value.
describe('objects of a shape met again and again', () => {
  const ROUNDS = 12;
  const define = (object, name, value, enumerable = true) =>
    Object.defineProperty(object, name, { value, enumerable, writable: true, configurable: true });
  const tracing = (target, log) => new Proxy(target, {
    get(t, key, receiver) { log.push(`get ${String(key)}`); return Reflect.get(t, key, receiver); },
    ownKeys(t) { log.push('ownKeys'); return Reflect.ownKeys(t); },
    getPrototypeOf(t) { log.push('getPrototypeOf'); return Reflect.getPrototypeOf(t); },
  });
  class Point { constructor() { this.x = 1; this.y = [2]; } }
  // More keys than a shape holds: index-like ones (which the engine lists first), a
  // non-ASCII one, an empty one, a long one, hidden ones and getters.
  const wide = (log, middle = 'k100') => {
    const object = {};
    for (let i = 0; i < 150; i++) object[i === 100 ? middle : `k${i}`] = i % 3 === 0 ? `v${i}` : i;
    for (const name of ['7', '4294967294', '2147483648', '4294967295', '01', '', 'é', '\ud800', 'long'.repeat(600)]) {
      object[name] = name.length;
    }
    define(object, 'hidden', [1], false);
    define(object, 'k30', 'hidden too', false);
    Object.defineProperty(object, 'k40', { enumerable: true, get() { log.push('k40'); return { nested: true }; } });
    return object;
  };
  // [what, make(log, round)]
  const CASES = [
    ['names that need quoting in code', () => {
      const object = {};
      for (const name of ['plain', 'q"\'`\\', 'a\u2028b\n', '\ud800lone', '__proto__', '0', '4294967295', 'é${x}']) {
        define(object, name, name.length);
      }
      return object;
    }],
    ['keys of every length around the word boundaries', () => {
      const object = {};
      const letters = 'abcdefghijklmnopqrstuvwxyz'.repeat(2);
      for (let length = 0; length <= 40; length++) object[letters.slice(0, length)] = length;
      object['é'.repeat(6)] = 'two-byte';
      return object;
    }],
    ['getters read in order, one encoding again, one nested', (log) => ({
      a: 1,
      get b() { log.push('b'); return { get c() { log.push('c'); return 2; }, d: 3 }; },
      get e() { log.push('e'); return etf.encode({ a: 1, e: 2 }).length; },
    })],
    ['a getter deleting a later key and adding one', (log) => {
      const object = { get a() { log.push('a'); delete object.b; object.z = 9; return 1; }, b: 2, c: 3 };
      return object;
    }],
    ['non-enumerable keys', () => define(define({ a: 1 }, 'hidden', [1]), 'b', 'x', false)],
    ['a getter giving its object a prototype of the term model', (log) => {
      const object = { get value() { log.push('value'); Object.setPrototypeOf(object, etf.Float.prototype); return 1; } };
      return [{ value: 2 }, object];
    }],
    ['a class instance and a null-prototype object', () => [new Point(), Object.assign(Object.create(null), { x: 1, y: [2] })]],
    ['proxies of a shape plain objects have', (log) => [{ x: 1, y: [2] }, tracing({ x: 1, y: [2] }, log), tracing([1], log)]],
    ['a value refused after some rounds', (log, round) => ({ x: 1, y: round > 6 ? [Symbol('s')] : [2] })],
    ['a getter throwing after some rounds', (log, round) => ({
      x: 1, get y() { log.push('y'); if (round > 6) throw new RangeError('mine'); return [2]; },
    })],
    ['a wide map of every kind of key, hidden ones and getters among them', (log) => wide(log)],
    ['a wide map whose key list changes from round to round', (log, round) => {
      // Same length, first and last name, another name in the middle; or one name more.
      const object = wide(log, round % 3 === 1 ? 'k100 renamed' : 'k100');
      if (round % 3 === 2) object.appended = round;
      return object;
    }],
    ['a wide map whose getter adds and deletes keys', (log) => {
      const object = wide(log);
      Object.defineProperty(object, 'k50', { enumerable: true, get() {
        log.push('k50');
        delete object.k60;
        for (let i = 0; i < 5; i++) object[`late${i}`] = i;
        return 'g';
      } });
      return object;
    }],
    ['a wide proxy', (log) => tracing(wide([]), log)],
    ['a wide map refused after some rounds', (log, round) => Object.assign(wide(log), { k70: round > 6 ? [Symbol('s')] : [1] })],
  ];

  const run = (enc, make, round) => {
    const log = [];
    const value = make(log, round);
    return [outcome(() => enc.encode(value)), log];
  };

  test('agrees with the native encoder round after round', () => {
    for (const [what, make] of CASES) {
      for (let round = 0; round < ROUNDS; round++) {
        const [[, ours], [, reference]] = ENCODERS;
        assert.deepStrictEqual(run(ours, make, round), run(reference, make, round), `${what}, round ${round}`);
      }
    }
  });

  test('errors keep their path, and a caller\'s exception passes through as it was', () => {
    const mine = new Error('mine');
    const value = (round) => ({ id: round, user: { name: 'n', roles: round > 6 ? ['a', Symbol('x')] : ['a'] } });
    for (let round = 0; round <= 6; round++) etf.encode(value(round));
    for (let round = 7; round < ROUNDS; round++) {
      assert.throws(() => etf.encode(value(round)),
        (error) => error.path === 'user.roles[1]' && error.message === 'Symbols are not supported', `round ${round}`);
    }
    const wideValue = (round) => {
      const object = wide([]);
      object.k90 = { list: round > 6 ? [0, () => 1] : [0] };
      return object;
    };
    for (let round = 0; round < ROUNDS; round++) {
      if (round <= 6) etf.encode(wideValue(round));
      else assert.throws(() => etf.encode(wideValue(round)), (error) => error.path === 'k90.list[1]', `wide, round ${round}`);
    }
    for (let round = 0; round < ROUNDS; round++) {
      assert.throws(() => etf.encode({ id: round, get user() { throw mine; } }), (error) => error === mine && !('path' in error));
    }
  });

  test('a host that forbids making functions from text encodes the same bytes', () => {
    const script = `
      const etf = require(${JSON.stringify(path.join(__dirname, '..'))});
      const value = { id: 1n << 60n, name: 'n', tags: ['a', { k: 1 }], get late() { return 'g'; } };
      for (let i = 0; i < 12; i++) {
        if (!etf.encode(value).equals(etf.native.encode(value))) throw new Error('round ' + i);
      }`;
    const child = runNodeSync(['--disallow-code-generation-from-strings', '-e', script], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
  });
});
