'use strict';
// encode of the term model: the classes as their terms in either mode, what erlangTypes
// adds (views as binaries, Maps with any keys, integers of any size), and the errors of
// the walk, with their codes and the path to the value refused.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const etf = require('..');

const {
  encode, atom, tuple, ImproperList, BitString, TermMap, Pid, Reference, ExternalFunction,
} = etf;
const { OPTION, CASES, term, smallAtom } = require('./support/model_cases');

describe('encode under erlangTypes', () => {
  test('writes each type of the model as its term', () => {
    for (const [name, value, bytes] of CASES) {
      assert.deepEqual([...encode(value, OPTION)], [...bytes], name);
    }
  });

  test('writes the model inside the default mapping, and compressed', () => {
    const value = { reply: [tuple(atom('ok'), Buffer.from('x'))], n: 2 ** 40 };
    const bytes = encode(value, OPTION);
    assert.deepEqual(etf.decode(encode(value, { ...OPTION, compress: true })), etf.decode(bytes));
    assert.ok(bytes.includes(Buffer.from([104, 2, ...smallAtom('ok'), 109, 0, 0, 0, 1, 120])));
    assert.ok(bytes.includes(Buffer.from([110, 6, 0, 0, 0, 0, 0, 0, 1])));
  });

  test('keys of a Map that are one term to Erlang are one key: the last value, at the first key', () => {
    const cases = [
      [new Map([[1, 'a'], [1n, 'b']]), new Map([[1, 'b']])],
      [new Map([['k', 1], [2, 0], [Buffer.from('k'), 3]]), new Map([['k', 3], [2, 0]])],
      [new Map([[tuple(1), 1], [tuple(1), 2]]), new Map([[tuple(1), 2]])],
      [new Map([[null, 'a'], [undefined, 'b'], [atom('nil'), 'c']]), new Map([[null, 'c']])],
      [new Map([[new Reference('a@b', 1, [2, 3]), 1], [new Reference('a@b', 1, [2, 3, 0]), 2]]),
        new Map([[new Reference('a@b', 1, [2, 3]), 2]])],
    ];
    for (const [map, distinct] of cases) assert.deepEqual(encode(map, OPTION), encode(distinct, OPTION));
  });

  test('the classes are their terms without the option too; views, Maps and numbers are not', () => {
    for (const [name, value] of CASES) {
      const model = Object.getPrototypeOf(value) !== Object.prototype && value !== null && typeof value === 'object'
        && !ArrayBuffer.isView(value) && !(value instanceof Map);
      if (model) assert.deepEqual(encode(value), encode(value, OPTION), name);
    }
    // The default mapping's bytes, as the native encoder writes them.
    for (const value of [Buffer.from([255, 0]), new Uint8Array([1]), new Map([[1, 2]]), 2 ** 40, -(2 ** 40), [2 ** 40]]) {
      assert.deepEqual(encode(value), etf.native.encode(value));
      assert.notDeepEqual(encode(value), encode(value, OPTION));
    }
  });

  test('the classes are their terms where plain objects of the same names came first', () => {
    class Boxed extends etf.Float {}
    class Named { constructor() { this.name = 'n'; } }
    const models = [...CASES.map(([, value]) => value), new Boxed(2.5)].filter((value) => value !== null
      && typeof value === 'object' && !Array.isArray(value) && !ArrayBuffer.isView(value) && !(value instanceof Map)
      && Object.getOwnPropertyNames(value).length > 0);
    assert.ok(models.some((value) => value instanceof etf.Float) && models.some((value) => value instanceof Pid));
    for (const value of models) {
      const plain = Object.fromEntries(Object.getOwnPropertyNames(value).map((name) => [name, 0]));
      for (let round = 0; round < 8; round++) encode([plain, { plain }]);
      const bytes = encode(value, OPTION).subarray(1);
      assert.deepEqual(encode([value]).subarray(1), Buffer.from([108, 0, 0, 0, 1, ...bytes, 106]), value.constructor.name);
      assert.deepEqual(encode({ plain: value }), encode({ plain: value }, OPTION), value.constructor.name);
    }
    // Objects of those names that are no model are maps, as the native encoder writes them.
    for (let round = 0; round < 8; round++) encode({ name: 0 });
    for (const value of [new Named(), Object.assign(Object.create(null), { name: 'n' })]) {
      assert.deepEqual(encode([value, { value }]), etf.native.encode([value, { value }]));
    }
  });

  test('a subclass of a model class is its term; a Proxy on the prototype chain is never asked', () => {
    class Reply extends etf.Tuple {}
    assert.deepEqual([...encode(Reply.of(1), OPTION)], [131, 104, 1, 97, 1]);
    const asked = [];
    const prototype = new Proxy({}, { get: (target, key) => { asked.push(key); return undefined; } });
    const object = Object.create(prototype);
    object.a = 1;
    assert.deepEqual(encode(object, OPTION), etf.native.encode(object));
    assert.deepEqual(asked, []);
  });

  test('the native encoder checks the option as encode does, then writes the default mapping', () => {
    const value = [Buffer.from([1]), 2 ** 40, new Map([[1, 2]])];
    assert.deepEqual(etf.native.encode(value, OPTION), etf.native.encode(value));
    assert.notDeepEqual(encode(value, OPTION), encode(value));
    for (const enc of [encode, etf.native.encode]) {
      const options = { get erlangTypes() { throw new Error('read'); } };
      assert.throws(() => enc(1, options), { message: 'read' });
      assert.throws(() => enc(1, { erlangTypes: 1 }), { message: 'boolean_expected', code: 'NapiBooleanExpected' });
    }
  });
});

describe('maps nested as deep as decode reads them', () => {
  // A map whose one key (or value) is a map, `depth` maps deep, around `innermost`.
  const keyNested = (depth, innermost) => Buffer.concat([Buffer.from([131]),
    Buffer.alloc(depth * 5, Buffer.from([116, 0, 0, 0, 1])), Buffer.from(innermost), Buffer.alloc(depth * 2, Buffer.from([97, 1]))]);
  const valueNested = (depth, innermost) => Buffer.concat([Buffer.from([131]),
    Buffer.alloc(depth * 7, Buffer.from([116, 0, 0, 0, 1, 97, 1])), Buffer.from(innermost)]);

  test('a decoded map of 1023 levels, through its keys or its values, encodes as the same bytes', () => {
    for (const nested of [keyNested, valueNested]) {
      for (const depth of [875, 1023]) {
        const bytes = nested(depth, [97, 7]);
        assert.deepEqual(encode(etf.decode(bytes, OPTION), OPTION), bytes, `${nested.name} ${depth}`);
      }
      // The empty list innermost, as the list it is written as.
      assert.deepEqual(encode(etf.decode(nested(1023, [106]), OPTION), OPTION), nested(1023, [108, 0, 0, 0, 0, 106]));
      assert.throws(() => etf.decode(nested(1024, [97, 7]), OPTION), { code: 'NestingLimit' });
    }
  });

  test('keys built deeper than that end at the nesting limit, with its code', () => {
    let key = 1;
    for (let i = 0; i < 1100; i += 1) key = new TermMap([[key, 1]]);
    assert.throws(() => encode(new TermMap([[key, 1]]), OPTION), { message: 'Reached nesting limit', code: 'NestingLimit' });
    assert.throws(() => encode(new TermMap([[key, 1]])), { message: 'Reached nesting limit', code: 'NestingLimit' });
  });
});

describe('encode errors', () => {
  const mutated = (make, change) => { const value = make(); change(value); return value; };
  // [value, options, message, path]
  const FAULTS = [
    [{ user: { roles: ['a', 'b', Symbol('x')] } }, undefined, 'Symbols are not supported', 'user.roles[2]'],
    [Symbol('top'), undefined, 'Symbols are not supported', ''],
    [[() => 1], undefined, 'Functions are not supported', '[0]'],
    [{ 'my key': { 7: [0, { f() {} }] } }, undefined, 'Functions are not supported', '["my key"][7][1].f'],
    [new Map([[atom('k'), [Symbol('x')]]]), OPTION, 'Symbols are not supported', "get(atom('k'))[0]"],
    [new TermMap([['name', tuple(1, () => 1)]]), undefined, 'Functions are not supported', "get('name')[1]"],
    [new ImproperList([1, Symbol('x')], 2), undefined, 'Symbols are not supported', 'elements[1]'],
    [new ImproperList([1], Symbol('x')), undefined, 'Symbols are not supported', 'tail'],
    [[mutated(() => new Pid('n@h', 1, 2, 3), (pid) => { pid.id = 2 ** 32; })], undefined, 'SignificantBitError', '[0].id'],
    [[mutated(() => new Pid('n@h', 1, 2, 3), (pid) => { pid.node = 'n@h'; })], undefined, 'WrongTag', '[0].node'],
    [mutated(() => new Reference('n@h', 1, [1]), (ref) => { ref.id[0] = -1; }), undefined, 'SignificantBitError', 'id[0]'],
    [mutated(() => new Reference('n@h', 1, [1]), (ref) => { ref.id = [1, 2, 3, 4, 5, 6]; }), undefined, 'WrongTag', 'id'],
    [mutated(() => new ExternalFunction('m', 'f', 1), (fun) => { fun.arity = 256; }), undefined, 'SignificantBitError', 'arity'],
    [mutated(() => new BitString(Buffer.from([1]), 1), (bits) => { bits.bits = 8; }), undefined, 'WrongTag', 'bits'],
  ];

  test('a refusal names the path to the value refused', () => {
    for (const [value, options, message, path] of FAULTS) {
      assert.throws(() => encode(value, options), (error) => {
        assert.equal(error.message, message, path);
        assert.equal(error.path, path, message);
        return true;
      });
    }
    const deep = Array.from({ length: 300 }).reduce((inner) => [inner], 1);
    assert.throws(() => encode(deep), (error) => error.message === 'Reached nesting limit' && error.path === '[0]'.repeat(255));
  });

  test('each error carries the code of its message, from the module\'s table', () => {
    const { errorCodes } = etf.native;
    for (const [value, options, message] of FAULTS) {
      assert.throws(() => encode(value, options), (error) => error.code === errorCodes[message] && typeof error.code === 'string');
    }
    assert.throws(() => encode(1, { compress: 'yes' }), (error) => error.code === errorCodes.boolean_expected && !('path' in error));
  });

  test("the caller's own exceptions pass through unchanged, nested encodes included", () => {
    const mine = new Error('mine');
    assert.throws(() => encode({ a: [{ get b() { throw mine; } }] }), (error) => error === mine && !('path' in error) && !('code' in error));
    // A getter that encodes a bad value and lets the error go: the inner call's path.
    const value = { outer: { get inner() { return encode({ bad: Symbol('x') }); } } };
    assert.throws(() => encode(value), (error) => error.path === 'bad');
    // After a failure the next call succeeds with the right bytes.
    assert.deepEqual([...encode([1])], [131, 108, 0, 0, 0, 1, 97, 1, 106]);
  });
});

