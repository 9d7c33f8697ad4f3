'use strict';
// Nil, byte strings, lists, tuples and maps, the nesting bound, and map keys that name
// __proto__.
const test = require('node:test');
const assert = require('node:assert/strict');
const etf = require('..');

const { bytes, u32, binary, smallAtom, map, list } = require('./support/term_bytes');
const decode = (...parts) => etf.decode(bytes(131, ...parts));

test('containers decode to arrays and plain objects', () => {
  const cases = [
    [[106], []],
    [[107, 0, 3, 1, 2, 3], [1, 2, 3]],
    [[107, 0, 0], []],
    [[107, 0, 2, 0, 255], [0, 255]],
    [[108, 0, 0, 0, 2, 97, 1, 97, 2, 106], [1, 2]],
    [[108, 0, 0, 0, 0, 106], []],
    [[104, 2, 97, 1, 97, 2], [1, 2]],
    [[104, 0], []],
    [[105, 0, 0, 0, 2, 97, 1, 97, 2], [1, 2]],
    [[104, 2, 104, 0, 106], [[], []]],
    [list(binary('x'), list(smallAtom('true'), smallAtom('nil')), map()), ['x', [true, null], {}]],
    [[116, 0, 0, 0, 0], {}],
    [map([smallAtom('a'), 97, 1]), { a: 1 }],
    [map([smallAtom('a'), 97, 1], [smallAtom('a'), 97, 2]), { a: 2 }],
    [map([97, 1, 97, 2]), { 1: 2 }],
    // An integer key and a binary of its digits name the same property; the last wins.
    [map([97, 1, 97, 2], [binary('1'), 97, 3]), { 1: 3 }],
    [map([smallAtom('a'), map([binary('b'), list([97, 7])])]), { a: { b: [7] } }],
  ];
  for (const [input, expected] of cases) {
    assert.deepStrictEqual(decode(input), expected, `decode ${bytes(input).toString('hex')}`);
  }
});

test('map keys of every kind become property names as assignment makes them', () => {
  const decoded = decode(map(
    [110, 1, 0, 5, 97, 1], // 5n
    [smallAtom('true'), 97, 2],
    [smallAtom('nil'), 97, 3],
    [list([97, 1], [97, 2]), 97, 4],
    [map(), 97, 5],
    [[70, 63, 248, 0, 0, 0, 0, 0, 0], 97, 6], // 1.5
    [[107, 0, 2, 95, 95], 97, 7],
  ));
  assert.deepStrictEqual(decoded, { 5: 1, true: 2, null: 3, '1,2': 4, '[object Object]': 5, 1.5: 6, '95,95': 7 });
});

test('malformed containers fail with the exact message', () => {
  const cases = [
    [[107, 0, 3, 1, 2], 'BufferSizeMismatch'],
    [[107, 0], 'BufferSizeMismatch'],
    [[108, 0, 0, 0], 'BufferSizeMismatch'],
    [[108, 0, 0, 0, 1, 97, 1, 97, 2], 'Invalid tail'], // tail 2: an improper list
    [[108, 0, 0, 0, 1, 97, 1, 108], 'BufferSizeMismatch'], // a list tail, cut off
    [[108, 0, 0, 0, 1, 97, 1], 'BufferSizeMismatch'],
    [[108, 0, 0, 0, 3, 97, 1, 106], 'BufferSizeMismatch'], // 106 is read as element two
    [[108, 0, 0, 0, 2, 112], 'Unknown tag'], // a nested failure passes up unchanged
    [[104], 'BufferSizeMismatch'],
    [[104, 3, 97, 1], 'BufferSizeMismatch'],
    [[105, 0, 0, 1], 'BufferSizeMismatch'],
    [[116, 0, 0, 0, 1], 'BufferSizeMismatch'],
    [[116, 0, 0, 0, 1, 97, 1], 'BufferSizeMismatch'],
    [[116, 0, 0], 'BufferSizeMismatch'],
    // Counts the input cannot back: nothing is reserved for them.
    [[108, 0, 255, 255, 255], 'BufferSizeMismatch'],
    [[105, 3, 255, 255, 255, 97, 1], 'BufferSizeMismatch'],
    // Counts beyond what the engine holds in one array fail as any short input fails:
    // at the first missing byte, or with the failure of the nested term.
    [[105, 255, 255, 255, 255], 'BufferSizeMismatch'],
    [[108, 127, 255, 255, 255], 'BufferSizeMismatch'],
    [[108, 255, 255, 255, 255, 97, 1, 97, 2], 'BufferSizeMismatch'],
    [[105, 4, 0, 0, 1, 106, 106, 106], 'BufferSizeMismatch'],
    [[105, 255, 255, 255, 255, 112], 'Unknown tag'],
    [[116, 0, 0, 0, 1, 97, 1, 105, 255, 255, 255, 255, 104, 0], 'BufferSizeMismatch'],
    [[108, 0, 0, 0, 1, 97, 1, 106, 106], 'BufferSizeMismatch: Items leftover.'],
  ];
  for (const [input, message] of cases) {
    assert.throws(() => decode(input), { message }, `decode ${bytes(input).toString('hex')}`);
  }
});

// Erlang reads a list's tail as a term: a tail that is a list continues the list.
const { hasErl, erlangRewrites } = require('./support/erlang');
const { runNodeSync } = require('./support/node_process');
const tailCases = [
  ['a LIST_EXT tail', [108, u32(1), 97, 1, 108, u32(1), 97, 2, 106], [1, 2]],
  ['a STRING_EXT tail', [108, u32(1), 97, 1, 107, 0, 2, 3, 4], [1, 3, 4]],
  ['tails of tails', [108, u32(2), 97, 1, 97, 2, 108, u32(0), 108, u32(1), 97, 3, 107, 0, 1, 4], [1, 2, 3, 4]],
  ['an empty LIST_EXT is its tail', [104, 2, 108, u32(0), 97, 42, 100, 0, 1, 'a'], [42, 'a']],
  ['an empty LIST_EXT of a list', [108, u32(0), 108, u32(0), 107, 0, 1, 7], [7]],
  ['an empty LIST_EXT of nil', [108, u32(0), 106], []],
  ['an improper end, however far on', [108, u32(1), 97, 1, 108, u32(1), 97, 2, 97, 3], 'Invalid tail'],
  ['a tail cut off', [108, u32(1), 97, 1, 108, u32(1), 97, 2], 'BufferSizeMismatch'],
];

test('a list tail that is a list continues the list; any other tail fails', () => {
  for (const [name, input, expected] of tailCases) {
    if (typeof expected === 'string') assert.throws(() => decode(input), { message: expected }, name);
    else assert.deepStrictEqual(decode(input), expected, name);
  }
  // The tails are followed in a loop: thousands of them nest nothing.
  const chained = bytes(131, Array(5000).fill([108, u32(1), 97, 1]), 106);
  assert.deepStrictEqual(etf.decode(chained), Array(5000).fill(1));
  const emptyHeads = bytes(131, Array(5000).fill([108, u32(0)]), 106);
  assert.deepStrictEqual(etf.decode(emptyHeads), []);
  // The fault is the tail that ends the last list.
  assert.throws(() => decode(108, u32(1), 97, 1, 108, u32(1), 97, 2, 97, 3), { message: 'Invalid tail', offset: 15 });
});

test('Erlang/OTP reads the list tails as decode does', { skip: !hasErl && 'erl not found' }, () => {
  const rewritten = erlangRewrites(tailCases.map(([, input]) => bytes(131, input)));
  tailCases.forEach(([name, input, expected], i) => {
    // Erlang reads [1,2|3] too: the default mapping has no value for it.
    if (expected === 'Invalid tail') assert.notEqual(rewritten[i], null, name);
    else if (typeof expected === 'string') assert.equal(rewritten[i], null, name);
    else assert.deepStrictEqual(etf.decode(rewritten[i]), expected, name);
  });
});

test('a count an envelope cannot back fails at the end of the inflated bytes', () => {
  // The element terms behind the count are all there, just far fewer than announced.
  const inner = bytes(105, u32(0xffffffff), Array(100000).fill([97, 7]));
  const stream = require('node:zlib').deflateSync(inner);
  assert.throws(() => decode(80, u32(inner.length), [...stream]), { message: 'BufferSizeMismatch' });
});

test('nesting is bounded at 1024 terms deep', () => {
  const nested = (depth) => bytes(131, Array(depth).fill([108, 0, 0, 0, 1]), 106, Array(depth).fill(106));
  let innermost = etf.decode(nested(1023));
  for (let i = 0; i < 1023; i++) innermost = innermost[0];
  assert.deepStrictEqual(innermost, []);
  assert.throws(() => etf.decode(nested(1024)), { message: 'Reached nesting limit' });
  assert.throws(() => etf.decode(nested(100000)), { message: 'Reached nesting limit' });
  const tuples = bytes(131, Array(100000).fill([104, 1]), 106);
  assert.throws(() => etf.decode(tuples), { message: 'Reached nesting limit' });
});

test('a key naming __proto__ becomes an own data property and never sets the prototype', () => {
  const payload = map([smallAtom('isAdmin'), smallAtom('true')]);
  const protoKeys = [
    ['binary', binary('__proto__')],
    ['ATOM_EXT', [100, 0, 9, '__proto__']],
    ['ATOM_UTF8_EXT', [118, 0, 9, '__proto__']],
    ['SMALL_ATOM_EXT', [115, 9, '__proto__']],
    ['SMALL_ATOM_UTF8_EXT', smallAtom('__proto__')],
    // Object-typed keys: the host's ToPropertyKey would turn these into "__proto__".
    ['list of a binary', list(binary('__proto__'))],
    ['tuple of an atom', [104, 1, smallAtom('__proto__')]],
    ['nested lists', list(list(binary('__proto__')))],
  ];
  for (const [name, key] of protoKeys) {
    const decoded = decode(map([key, payload], [smallAtom('other'), 97, 1]));
    assert.equal(Object.getPrototypeOf(decoded), Object.prototype, name);
    assert.equal(decoded.isAdmin, undefined, name);
    assert.deepStrictEqual(Object.getOwnPropertyDescriptor(decoded, '__proto__'), {
      value: { isAdmin: true }, writable: true, enumerable: true, configurable: true,
    }, name);
    assert.deepStrictEqual(Object.keys(decoded), ['__proto__', 'other'], name);
  }
});

test('__proto__ pairs keep last-pair-wins and primitive values', () => {
  const decoded = decode(map(
    [binary('__proto__'), 97, 1],
    [smallAtom('a'), 97, 2],
    [list(smallAtom('__proto__')), 97, 3],
    [smallAtom('__proto__'), map([smallAtom('x'), 97, 4])],
  ));
  assert.equal(Object.getPrototypeOf(decoded), Object.prototype);
  assert.deepStrictEqual(Object.entries(decoded), [['__proto__', { x: 4 }], ['a', 2]]);
  assert.equal(decoded.x, undefined);

  // A primitive value would be dropped by the setter; here it stays.
  assert.equal(Object.getOwnPropertyDescriptor(decode(map([binary('__proto__'), 97, 7])), '__proto__').value, 7);
  assert.equal(Object.getOwnPropertyDescriptor(decode(map([smallAtom('__proto__'), 106])), '__proto__').value.length, 0);
});

test('keys that only resemble __proto__ are ordinary properties', () => {
  const decoded = decode(map(
    [binary('__proto_'), 97, 1],
    [binary('__proto__x'), 97, 2],
    [binary('__PROTO__'), 97, 3],
    [list(binary('__proto__'), binary('')), 97, 4], // "__proto__,"
    [[104, 2, binary('__pro'), binary('to__')], 97, 5], // "__pro,to__"
  ));
  assert.equal(Object.getPrototypeOf(decoded), Object.prototype);
  assert.deepStrictEqual(decoded, { __proto_: 1, __proto__x: 2, __PROTO__: 3, '__proto__,': 4, '__pro,to__': 5 });
});

test("keys that Object.prototype holds become the map's own properties, as JSON.parse makes them", () => {
  // In a process of its own: its Object.prototype gets an accessor and is then frozen.
  const script = `
    const etf = require(${JSON.stringify(require('node:path').join(__dirname, '..'))});
    const seen = [];
    Object.defineProperty(Object.prototype, 'seen', { set(v) { seen.push(v); }, get() { return 'inherited'; } });
    Object.freeze(Object.prototype);
    const pairs = { toString: 1, constructor: 2, seen: 3, hasOwnProperty: 4, k: 5 };
    const one = etf.encode(pairs);
    // Short input (the direct path), long input, and one shape met often enough to be compiled.
    const many = etf.encode(Array.from({ length: 12 }, (_, i) => ({ ...pairs, k: i, padding: 'p'.repeat(40) })));
    const results = [etf.decode(one), ...etf.decode(many)];
    console.log(JSON.stringify({ seen, agree: results.every((r, i) => JSON.stringify(r) === JSON.stringify(i === 0 ? pairs : { ...pairs, k: i - 1, padding: 'p'.repeat(40) })),
      own: results.every((r) => Object.keys(r).includes('seen') && r.seen === 3) }));`;
  const run = runNodeSync(['-e', script], { encoding: 'utf8' });
  assert.equal(run.stderr, '');
  assert.deepStrictEqual(JSON.parse(run.stdout), { seen: [], agree: true, own: true });
});

test('a cut-off key that would spell __proto__ fails cleanly', () => {
  const cases = [
    [[116, 0, 0, 0, 1, 109, 0, 0, 0, 9, '__proto_'], 'BufferSizeMismatch'],
    [[116, 0, 0, 0, 1, 109, 0, 0], 'BufferSizeMismatch'],
    [[116, 0, 0, 0, 1, 100, 0], 'BufferSizeMismatch'],
    [[116, 0, 0, 0, 1, 119], 'BufferSizeMismatch'],
    [[116, 0, 0, 0, 1, smallAtom('__proto__')], 'BufferSizeMismatch'],
  ];
  for (const [input, message] of cases) {
    assert.throws(() => decode(input), { message }, `decode ${bytes(input).toString('hex')}`);
  }
});

test('runs of integers in lists and tuples keep their values, order and faults', () => {
  const integer = (n) => (n >= 0 && n < 256 ? [97, n] : [98, (n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
  const numbers = Array.from({ length: 200 }, (_, i) => [i & 255, 256 + i, -i - 1, 2 ** 31 - 1 - i, -(2 ** 31) + i, 1 << 26, -(1 << 26) - 1][i % 7]);
  const list = (items, tail = [106]) => Buffer.from([131, 108, 0, 0, (items.length >>> 8) & 255, items.length & 255, ...items.flatMap(integer), ...tail]);
  assert.deepEqual(etf.decode(list(numbers)), numbers);
  // A run broken by another term, and a tuple of integers.
  const mixed = Buffer.from([131, 108, 0, 0, 0, 4, ...integer(5), 109, 0, 0, 0, 1, 0x61, ...integer(300), ...integer(-7), 106]);
  assert.deepEqual(etf.decode(mixed), [5, 'a', 300, -7]);
  assert.deepEqual(etf.decode(Buffer.from([131, 104, 3, ...integer(1), ...integer(70000), ...integer(2)])), [1, 70000, 2]);
  // An integer cut short inside a run fails as it does on its own.
  for (const cut of [1, 3]) {
    const input = list(numbers.slice(0, 70)).subarray(0, 6 + numbers.slice(0, 69).flatMap(integer).length + cut);
    assert.throws(() => etf.decode(input), /BufferSizeMismatch/);
  }
});
