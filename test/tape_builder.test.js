'use strict';
// The tape decoder keeps names (repeating keys and atoms) and shapes (repeating key
// sequences) from call to call, and builds maps of a known shape from a cached
// constructor. Whatever it keeps, each decode must give what a decode on its own gives:
// these compare the package's decode with a copy of the module file, which has no builder.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNodeSync } = require('./support/node_process');
const etf = require('..');
const { createTapeBuilder } = require('../lib/tape_builder');

// A copy of the module file is a module of its own, which no builder was handed to: it
// decodes everything through the direct sink.
const moduleFile = process.env.ETFCODEC_NATIVE
  ? path.resolve(process.env.ETFCODEC_NATIVE)
  : path.join(__dirname, '..', 'build', 'etfcodec.node');
const directDir = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-'));
const directFile = path.join(directDir, 'direct.node');
fs.copyFileSync(moduleFile, directFile);
process.on('exit', () => {
  try {
    fs.rmSync(directDir, { recursive: true, force: true });
  } catch {
    // Windows keeps the file of a loaded module; the temporary directory stays there.
  }
});
const direct = require(directFile);

const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const binary = (text) => { const b = Buffer.from(text); return [109, ...u32(b.length), ...b]; };
const atom = (text) => { const b = Buffer.from(text); return [119, b.length, ...b]; };
const map = (pairs) => [116, ...u32(pairs.length), ...pairs.flat(Infinity)];
const whole = (...parts) => Buffer.from([131, ...parts.flat(Infinity)]);
const padding = binary('padding long enough to send the input through the tape');

function agrees(input, options) {
  const expected = direct.decode(input, options);
  assert.deepStrictEqual(etf.decode(input, options), expected);
  return expected;
}

test('maps of repeating key sequences decode alike in every call', () => {
  const record = (i) => map([
    [binary('id'), [97, i & 255]],
    [binary('name'), binary(`n${i}`)],
    [atom('tags'), [108, ...u32(1), atom(`t${i % 3}`), 106]],
    [binary('nested'), map([[binary('id'), [97, 1]], [binary('name'), padding]])],
  ]);
  // The same keys in another order, with a key more, and one key fewer: other shapes.
  const reordered = map([[binary('name'), [97, 1]], [binary('id'), [97, 2]]]);
  const longer = map([[binary('id'), [97, 1]], [binary('name'), [97, 2]], [binary('x'), [97, 3]]]);
  const shorter = map([[binary('id'), [97, 1]]]);
  for (let call = 0; call < 6; call += 1) {
    const items = Array.from({ length: 4 }, (_, i) => record(call * 4 + i));
    const value = agrees(whole(108, u32(7), items, reordered, longer, shorter, 106));
    assert.deepEqual(Object.keys(value[4]), ['name', 'id']);
  }
});

test('a map holding maps of its own shape, and keys a literal would treat apart', () => {
  const nest = (depth) => (depth === 0 ? [97, 7] : map([[atom('k'), nest(depth - 1)]]));
  const odd = map([
    [binary('1'), [97, 1]], [binary('constructor'), [97, 2]], [binary('a"\\\u2028'), [97, 3]],
    [binary('1'), [97, 4]], // a repeated key: the last value, at the first place
    [binary('toString'), padding],
  ]);
  for (let call = 0; call < 4; call += 1) {
    agrees(whole(nest(6)));
    const value = agrees(whole(108, u32(3), odd, odd, odd, 106));
    assert.deepEqual(Object.keys(value[2]), ['1', 'constructor', 'a"\\\u2028', 'toString']);
    assert.equal(Object.getPrototypeOf(value[2]), Object.prototype);
  }
});

test('side values reach the builder in order, as its arguments or gathered in chunks', () => {
  // Text of 13 units or more is made by the host, one side value each: up to 64 go to
  // the builder as arguments, more are gathered 4096 to an array.
  for (const count of [1, 64, 65, 4096, 4097, 9000]) {
    const texts = Array.from({ length: count }, (_, i) => binary(`side value number ${i}`));
    const value = agrees(whole(108, u32(count + 1), texts, padding, 106));
    assert.equal(value[count - 1], `side value number ${count - 1}`);
  }
});

test('names and shapes made by a call that failed are not used later', () => {
  const fresh = (i) => map([[binary(`fresh${i}`), [97, 1]], [binary('common'), padding]]);
  for (let i = 0; i < 5; i += 1) {
    // The pass names the new keys, then fails at the unknown tag behind them.
    assert.throws(() => etf.decode(whole(108, u32(3), fresh(i), fresh(i), 112)), { message: 'Unknown tag' });
    agrees(whole(108, u32(2), fresh(i), fresh(i), 106));
  }
  // A builder that throws half way: the key's toString throws during the build.
  const converted = map([[[108, ...u32(1), binary('k'), 106], padding], [binary('after'), [97, 1]]]);
  const { toString } = Array.prototype;
  Array.prototype.toString = () => { throw new Error('refused'); };
  try {
    assert.throws(() => etf.decode(whole(108, u32(2), fresh(9), map([[binary('new key'), converted]]), 106)),
      { message: 'refused' });
  } finally {
    Array.prototype.toString = toString;
  }
  agrees(whole(108, u32(2), fresh(9), map([[binary('new key'), converted]]), 106));
});

test('more distinct keys and key sequences than the tables hold', () => {
  // 2048 names and 1024 shapes per generation; these pass both, over several calls.
  for (let call = 0; call < 3; call += 1) {
    const maps = Array.from({ length: 1500 }, (_, i) => map([
      [binary(`key${call}_${i}`), [97, i & 255]], [binary(`other${i % 700}`), [97, 1]],
    ]));
    agrees(whole(108, u32(maps.length), maps, 106));
  }
});

test('the keys of a map too large for the name table, in every encoding and kind', () => {
  const bytes = (list) => [109, ...u32(list.length), ...list];
  const keys = [
    binary(''), binary('a'), binary('x'.repeat(12)), binary('x'.repeat(13)), binary('y'.repeat(40)),
    binary('\u00e9'), binary('\u65e5\u672c'.repeat(10)), binary('a\u{1f600}'),
    bytes([0xff, 0x61]), bytes([0xed, 0xa0, 0x80]), // not UTF-8: the host's replacement characters
    [115, 1, 0xe9], [100, 0, 2, 0xe9, 0xe9], atom('ok'), atom('true'), // Latin-1 and UTF-8 atoms
    binary('123'), binary('4294967295'), binary('-0'), binary('toString'),
    binary('__proto__'), [108, ...u32(1), binary('k'), 106], [97, 5],
    binary('dup'), binary('setter'), binary('dup'),
  ];
  while (keys.length < 300) keys.push(binary(`k${keys.length}`));
  const input = whole(map(keys.map((key, i) => [key, [97, i & 255]])));
  const seen = [];
  Object.defineProperty(Object.prototype, 'setter', { configurable: true, set(value) { seen.push(value); } });
  try {
    for (let call = 0; call < 3; call += 1) {
      const expected = direct.decode(input);
      const value = etf.decode(input);
      assert.deepStrictEqual(value, expected);
      assert.deepStrictEqual(Object.keys(value), Object.keys(expected));
      assert.equal(Object.getPrototypeOf(value), Object.prototype);
      assert.equal(value.dup, 23);
      assert.ok(Object.hasOwn(value, '__proto__') && Object.hasOwn(value, 'setter') && value.setter === 22);
    }
  } finally {
    delete Object.prototype.setter;
  }
  assert.deepStrictEqual(seen, []);

  // Past the number of keys one decode makes as property keys they are text again, the
  // same keys in the same order.
  const filler = Array.from({ length: 66000 }, (_, i) => binary(`f${i}`));
  const late = whole(map([...filler, ...keys.slice(0, 25)].map((key, i) => [key, [97, i & 255]])));
  const expected = direct.decode(late);
  const value = etf.decode(late);
  assert.deepStrictEqual(value, expected);
  assert.deepStrictEqual(Object.keys(value), Object.keys(expected));
});

// In a process of its own, so that the shape is new to the builder's tables and compiled.
test('a setter on Object.prototype sees no key of a compiled shape, nor of any other map', () => {
  const script = `
    const assert = require('node:assert');
    const etf = require(${JSON.stringify(path.join(__dirname, '..'))});
    const direct = require(${JSON.stringify(directFile)});
    const seen = [];
    Object.defineProperty(Object.prototype, 'x', {
      configurable: true, get() { return 'inherited'; }, set(value) { seen.push(value); },
    });
    const bytes = etf.encode(Array.from({ length: 30 }, (_, i) => ({ x: i, y: i })));
    const expected = direct.decode(bytes);
    for (let call = 0; call < 3; call += 1) {
      const value = etf.decode(bytes);
      assert.deepStrictEqual(value, expected);
      assert.ok(value.every((object, i) => Object.hasOwn(object, 'x') && object.x === i));
    }
    assert.deepStrictEqual(seen, []);
    console.log('ok');`;
  const result = runNodeSync(['-e', script], { encoding: 'utf8' });
  assert.equal(result.stderr, '');
  assert.equal(result.stdout.trim(), 'ok');
});

test('a host that forbids making functions from text still decodes shaped maps', () => {
  const script = `
    const etf = require(${JSON.stringify(path.join(__dirname, '..'))});
    const value = { a: 1, b: [2, 'x'.repeat(40)], c: { a: 3 } };
    const bytes = etf.encode([value, value, value]);
    for (let i = 0; i < 5; i += 1) require('node:assert').deepStrictEqual(etf.decode(bytes), [value, value, value]);
    console.log('ok');`;
  const result = runNodeSync(['--disallow-code-generation-from-strings', '-e', script],
    { encoding: 'utf8' });
  assert.equal(result.stderr, '');
  assert.equal(result.stdout.trim(), 'ok');
});

test('lists of numbers alone, and lists where one element breaks the run', () => {
  const small = (n) => [97, n];
  const int = (n) => [98, ...u32(n >>> 0)];
  const float = (x) => { const b = Buffer.alloc(9); b[0] = 70; b.writeDoubleBE(x, 1); return [...b]; };
  const list = (...items) => [108, ...u32(items.length), ...items.flat(), 106];
  const tuple = (...items) => [104, items.length, ...items.flat()];
  const cases = [
    list(small(1), small(2), int(-5), int(2 ** 26), int(-(2 ** 26) - 1)), // the last two are INT words
    list(float(0.5), float(-0), float(NaN), float(Infinity)),
    list(float(1.5), small(3), float(2.5)),
    list(small(1), float(2.5)),
    tuple(float(1), float(2), list(float(3), float(4)), float(5)),
    tuple(list(small(1), small(2)), list(float(0.25), float(0.75))),
    [107, 0, 4, 1, 2, 3, 255], // a byte string is a list of small integers
    list(float(1)), list(small(7)),
  ];
  // deepStrictEqual tells -0 from 0 and NaN from anything else.
  for (const items of cases) agrees(whole(108, u32(2), padding, items, 106));
});

test('the builder refuses a tape op it does not know', () => {
  const { build } = createTapeBuilder();
  const tape = new Int32Array([0, 0, 31, 0]);  // no slots, then one op word
  assert.throws(() => build(tape.buffer, null, null, null, 0), { message: 'Unknown tape op' });
});

test('a builder handed over anew starts without the names and shapes of the one before', () => {
  // In a process of its own, so that no earlier test has filled the tables.
  const root = path.join(__dirname, '..');
  const script = `
    const assert = require('node:assert');
    const etf = require(${JSON.stringify(root)});
    const { createTapeBuilder } = require(${JSON.stringify(path.join(root, 'lib', 'tape_builder'))});
    const value = [{ k1: 'x'.repeat(50), k2: 2 }, { k1: 1, k2: 2 }, { k1: 3, k2: 4 }];
    const bytes = etf.encode(value);
    assert.deepStrictEqual(etf.decode(bytes), value);
    assert.deepStrictEqual(etf.decode(bytes), value);
    const native = require(${JSON.stringify(moduleFile)});
    const { build, collect } = createTapeBuilder();
    native.installTapeBuilder(build, collect);
    assert.deepStrictEqual(etf.decode(bytes), value);
    assert.deepStrictEqual(etf.decode(bytes), value);
    console.log('ok');`;
  const result = runNodeSync(['-e', script], { encoding: 'utf8' });
  assert.equal(result.stderr, '');
  assert.equal(result.stdout.trim(), 'ok');
});

test('ETFCODEC_DECODE_PATH=tape sends the smallest inputs through the builder the package hands over', () => {
  // The package's own call to the module, watched from a process of its own.
  const root = path.join(__dirname, '..');
  const script = `
    const native = require(${JSON.stringify(moduleFile)});
    const install = native.installTapeBuilder;
    let builds = 0;
    let slicer;
    native.installTapeBuilder = (build, collect, minInput, latin1Slice) => {
      slicer = latin1Slice;
      return install((...args) => { builds += 1; return build(...args); }, collect, minInput, latin1Slice);
    };
    const etf = require(${JSON.stringify(root)});
    const value = etf.decode(Buffer.from([131, 108, 0, 0, 0, 1, 97, 7, 106]));
    console.log(JSON.stringify([value, builds, slicer === Buffer.prototype.latin1Slice]));`;
  // Without a preloaded script, which would load the package before the watch is set.
  const { NODE_OPTIONS, ...env } = process.env;
  const result = runNodeSync(['-e', script], {
    encoding: 'utf8', env: { ...env, ETFCODEC_DECODE_PATH: 'tape', ETFCODEC_NATIVE: moduleFile },
  });
  assert.equal(result.stderr, '');
  assert.deepEqual(JSON.parse(result.stdout), [[7], 1, true]);
});

function failsAlike(input) {
  let expected;
  try {
    direct.decode(input);
  } catch (error) {
    expected = error;
  }
  assert.ok(expected, 'the input is refused');
  assert.throws(() => etf.decode(input), (error) => {
    assert.deepEqual([error.message, error.offset], [expected.message, expected.offset]);
    return true;
  });
}

// A map is expected to have the keys of the map met last in its place (under the same
// key, in the same list, at the top of the term), and its key terms are compared whole
// with theirs. Each of these maps differs from the expected one in one key term.
test('maps whose keys differ from those their place leads to expect', async (t) => {
  const keyed = (...keys) => map(keys.map((key, i) => [key, i === 1 ? padding : [97, i]]));
  const keys = [binary('id'), binary('timestamp'), binary('nil'), atom('tagé')];
  const expected = keyed(...keys);
  const changes = {
    'a byte of the text': [1, binary('timestamq')],
    'a longer text': [1, binary('timestamps')],
    'a shorter text': [1, binary('timestam')],
    'an atom for a binary': [0, atom('id')],
    'a binary for an atom': [3, binary('tagé')],
    'a Latin-1 atom of the same bytes': [3, [115, 5, ...Buffer.from('tagé')]],
    'the atom nil for the binary': [2, atom('nil')],
    'the atom true': [2, atom('true')],
    '"__proto__" in place of a key of its length': [1, binary('__proto__')],
    'a number': [0, [97, 5]],
  };
  for (const [name, [at, key]] of Object.entries(changes)) {
    await t.test(name, () => {
      const variant = keyed(...keys.map((k, i) => (i === at ? key : k)));
      for (let call = 0; call < 3; call += 1) {
        agrees(whole(variant));
        agrees(whole(expected));
        agrees(whole(variant));
        const value = agrees(whole(108, u32(4), expected, map([[binary('item'), expected]]),
          map([[binary('item'), variant]]), variant, 106));
        assert.equal(Object.getPrototypeOf(value[3]), Object.prototype);
      }
    });
  }
  await t.test('a map of the same shape within, keyed by other terms, while one is read', () => {
    // The inner map's keys become the shape's terms half way through the outer map's.
    const outer = (inner) => map([[binary('a'), inner], [binary('k'), padding]]);
    const wrap = (inner) => map([[binary('k'), outer(inner)]]);
    const inner = map([[atom('a'), [97, 1]], [binary('k'), [97, 2]]]);
    const plain = map([[binary('a'), [97, 1]], [binary('k'), [97, 2]]]);
    for (let call = 0; call < 3; call += 1) {
      agrees(whole(108, u32(4), wrap(plain), wrap(inner), wrap(plain), wrap(inner), 106));
    }
  });
  await t.test('cut off anywhere in an expected map', () => {
    const input = whole(108, u32(2), expected, expected, 106);
    for (let end = input.length - expected.length - 1; end < input.length; end += 1) {
      failsAlike(input.subarray(0, end));
    }
  });
  await t.test('at the nesting bound', () => {
    const nest = (depth) => (depth === 0 ? padding : map([[binary('k'), nest(depth - 1)]]));
    // Walked level by level: a recursive deep comparison can exhaust a smaller stack.
    const levels = (value) => {
      const seen = [];
      for (let at = value; typeof at === 'object'; at = at.k) {
        seen.push(`${Object.keys(at)} ${Object.getPrototypeOf(at) === Object.prototype}`);
        if (seen.length > 1024) break;
      }
      return seen;
    };
    for (const depth of [1022, 1023, 1024, 1025]) {
      for (let call = 0; call < 2; call += 1) {
        const input = whole(nest(depth));
        if (depth < 1024) {
          const found = levels(etf.decode(input));
          assert.equal(found.length, depth);
          assert.deepStrictEqual(found, levels(direct.decode(input)));
        } else {
          failsAlike(input);
        }
      }
    }
  });
});
