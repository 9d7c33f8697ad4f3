'use strict';
// The bytes encode writes for every kind of value, the nesting budget, refused values,
// the options frame, round trips through decode and agreement with a real Erlang node.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const etf = require('..');
const { ENCODERS } = require('./support/encoders');

const hex = (buffer) => buffer.toString('hex');
const text = (s) => Buffer.from(s).toString('hex');
const floatHex = (x) => {
  const bytes = Buffer.alloc(8);
  bytes.writeDoubleBE(x);
  return `8346${hex(bytes)}`;
};
const nest = (depth, inner) => {
  let value = inner;
  for (let i = 1; i < depth; i++) value = [value];
  return value;
};

const erlang = spawnSync('erl', ['-version'], { encoding: 'utf8' });
for (const [which, enc] of ENCODERS) {
  test(`${which}: scalars encode to atoms, integers, floats and small bigs at every boundary`, () => {
    const cases = [
      [undefined, '8377036e696c'],
      [null, '8377036e696c'],
      [true, '83770474727565'],
      [false, '83770566616c7365'],
      [0, '836100'],
      [-0, '836100'],
      [1, '836101'],
      [255, '8361ff'],
      [256, '836200000100'],
      [-1, '8362ffffffff'],
      [-2147483648, '836280000000'],
      [2147483647, '83627fffffff'],
      [2147483648, '836e040000000080'],
      [3000000000, '836e0400005ed0b2'],
      [4294967295, '836e0400ffffffff'],
      [4294967296, '834641f0000000000000'],
      [-2147483649, floatHex(-2147483649)],
      [0.5, '83463fe0000000000000'],
      [-255.5, floatHex(-255.5)],
      [Number.MIN_VALUE, floatHex(Number.MIN_VALUE)],
      [Number.MAX_SAFE_INTEGER, floatHex(Number.MAX_SAFE_INTEGER)],
      [Infinity, '83467ff0000000000000'],
      [-Infinity, '8346fff0000000000000'],
      [NaN, floatHex(NaN)],
    ];
    for (const [value, expected] of cases) {
      assert.equal(hex(enc.encode(value)), expected.replace(/ /g, ''), `encode(${String(value)})`);
    }
    assert.equal(hex(enc.encode()), '8377036e696c', 'no argument at all');
  });

  test(`${which}: strings are binaries of their UTF-8 bytes`, () => {
    const cases = [
      ['', '836d00000000'],
      ['abc', '836d00000003616263'],
      ['é', '836d00000002c3a9'],
      ['€😀', `836d00000007${text('€😀')}`],
      ['a\u0000b', '836d00000003610062'], // an embedded NUL is content, not an end
      ['\ud800', '836d00000003efbfbd'], // a lone surrogate is the host's replacement character
    ];
    for (const [value, expected] of cases) assert.equal(hex(enc.encode(value)), expected, JSON.stringify(value));

    const long = 'é'.repeat(30000); // grows the output well past its first block
    const bytes = enc.encode(long);
    assert.equal(bytes.length, 6 + 60000);
    assert.equal(bytes.readUInt32BE(2), 60000);
    assert.equal(bytes.subarray(6).toString(), long);
  });

  test(`${which}: arrays are proper lists and other objects maps of their own string keys`, () => {
    const nonEnumerable = Object.defineProperty({}, 'h', { value: 1, enumerable: false });
    const inherited = Object.create({ up: 1 });
    inherited.own = 2;
    const cases = [
      [[], '836c000000006a'],
      [[1], '836c0000000161016a'],
      [[[]], '836c000000016c000000006a6a'],
      [[, 1], '836c000000027703 6e696c 6101 6a'], // a hole reads as undefined
      [{}, '837400000000'],
      [{ a: 1 }, '8374000000016d000000016161 01'],
      [{ 1: 2 }, '83740000000161016102'], // a key the host gives as a number is an integer
      [{ b: 1, 2: 3 }, '83740000000261026103 6d0000000162 6101'], // host order: indices first
      [{ 4294967295: 0 }, `8374000000016d0000000a${text('4294967295')}6100`], // not an index
      [{ [Symbol('s')]: 1, k: null }, '8374000000016d000000016b77036e696c'],
      [nonEnumerable, '8374000000016d00000001686101'],
      [inherited, `8374000000016d00000003${text('own')}6102`],
      [Buffer.from([7, 8]), '83740000000261006107 61016108'],
      [new Uint16Array([300]), '8374000000016100620000012c'],
      [new Date(0), '837400000000'],
      [new Map([[1, 2]]), '837400000000'],
      [/x/g, `8374000000016d00000009${text('lastIndex')}6100`],
    ];
    for (const [value, expected] of cases) {
      assert.equal(hex(enc.encode(value)), expected.replace(/ /g, ''), require('node:util').inspect(value));
    }
  });

  test(`${which}: BigInts are small or large bigs of their significant bytes`, () => {
    const magnitude255 = 2n ** (8n * 255n) - 1n;
    const magnitude256 = 2n ** (8n * 255n);
    const cases = [
      [0n, '836e0000'],
      [-1n, '836e010101'],
      [255n, '836e0100ff'],
      [256n, '836e02000001'],
      [-(2n ** 63n), '836e08010000000000000080'],
      [2n ** 64n, '836e0900000000000000000001'],
      [magnitude255, `836eff00${'ff'.repeat(255)}`],
      [magnitude256, `836f0000010000${'00'.repeat(255)}01`],
      [-magnitude256, `836f0000010001${'00'.repeat(255)}01`],
    ];
    for (const [value, expected] of cases) assert.equal(hex(enc.encode(value)), expected, `${value}`);
  });

  test(`${which}: nesting is bounded at 255 containers, whatever sits innermost`, () => {
    assert.equal(enc.encode(nest(255, [])).length, 1 + 254 * 6 + 6);
    const objects = (depth) => {
      let value = {};
      for (let i = 1; i < depth; i++) value = { k: value };
      return value;
    };
    assert.doesNotThrow(() => enc.encode(objects(255)));
    const failing = [nest(256, []), nest(255, [1]), nest(255, ['s']), objects(256), nest(255, { k: 1 })];
    for (const value of failing) assert.throws(() => enc.encode(value), { message: 'Reached nesting limit' });

    const selfArray = [];
    selfArray.push(selfArray);
    const selfObject = { a: 1 };
    selfObject.me = selfObject;
    for (const value of [selfArray, selfObject]) {
      assert.throws(() => enc.encode(value), { message: 'Reached nesting limit' });
    }
  });

  test(`${which}: symbols and functions are refused wherever they sit`, () => {
    const cases = [
      [Symbol('s'), 'Symbols are not supported'],
      [() => 1, 'Functions are not supported'],
      [class C {}, 'Functions are not supported'],
      [{ f() {} }, 'Functions are not supported'],
      [[1, 'a', [Symbol.iterator]], 'Symbols are not supported'],
      [{ a: { b: [1, () => 0] } }, 'Functions are not supported'],
    ];
    for (const [value, message] of cases) {
      assert.throws(() => enc.encode(value), { message });
      assert.throws(() => enc.pack(value), { message });
    }
  });

  test(`${which}: failures from the host and from getters end the call with their own error`, () => {
    const getter = Object.defineProperty({}, 'boom', { enumerable: true, get() { throw new RangeError('getter'); } });
    assert.throws(() => enc.encode(getter), { name: 'RangeError', message: 'getter' });
    assert.throws(() => enc.encode(1, { compress: 1 }), { message: 'boolean_expected' });
    assert.throws(() => enc.encode(Symbol('s'), { compress: null }), { message: 'boolean_expected' });
    for (const erlangTypes of [null, 0, 'yes']) {
      assert.throws(() => enc.encode(1, { erlangTypes }), { message: 'boolean_expected', code: 'NapiBooleanExpected' });
      assert.throws(() => enc.pack([], { erlangTypes }), { message: 'boolean_expected' });
    }
    const proxy = new Proxy({}, { ownKeys() { throw new TypeError('keys'); } });
    assert.throws(() => enc.encode(proxy), { name: 'TypeError', message: 'keys' });
  });

  test(`${which}: options other than a true compress give the plain form`, () => {
    const value = { list: [1, 2, 3], text: 'x'.repeat(100) };
    const plain = hex(enc.encode(value));
    for (const options of [undefined, {}, { compress: false }, { compress: undefined }, { erlangTypes: false }, { erlangTypes: undefined }, { other: true }]) {
      assert.equal(hex(enc.encode(value, options)), plain, JSON.stringify(options));
      assert.equal(hex(enc.pack(value, options)), plain);
    }
    assert.notEqual(enc.encode, enc.pack);
  });

  test(`${which}: decode(encode(v)) gives v back for every kind that survives the mapping`, () => {
    const values = [
      0, 255, 256, -1, -2147483648, 2147483647, 1.5, -0.25, 1e300, Infinity, -Infinity,
      '', 'abc', 'é€😀', 'x'.repeat(70000), true, false, null,
      [], [1, [2, [3, []]]], ['a', { b: [null, true] }],
      {}, { a: 1, b: 'two', c: [3], d: { e: {} } }, { 5: 'five', x: 'y' },
      Array.from({ length: 5000 }, (_, i) => ({ i, s: `v${i}` })),
    ];
    for (const value of values) {
      assert.deepStrictEqual(etf.decode(enc.encode(value)), value, JSON.stringify(value)?.slice(0, 60));
    }
    assert.ok(Number.isNaN(etf.decode(enc.encode(NaN))));
    assert.equal(etf.decode(enc.encode(undefined)), null);
    assert.deepStrictEqual(etf.decode(enc.encode([, 1])), [null, 1]);
    assert.deepStrictEqual(etf.decode(enc.encode({ 7: 1 })), { 7: 1 });
  });

  test(`${which}: BigInts and the 2^31..2^32 range come back as BigInts`, () => {
    const cases = [
      [0n, 0n], [-1n, -1n], [2n ** 64n, 2n ** 64n], [-(2n ** 2047n), -(2n ** 2047n)],
      [2n ** 8000n + 12345n, 2n ** 8000n + 12345n], [2147483648, 2147483648n], [4294967295, 4294967295n],
    ];
    for (const [value, expected] of cases) assert.equal(etf.decode(enc.encode(value)), expected);
  });

  test(`${which}: an Erlang node reads what encode writes as the terms it expects`, { skip: erlang.error && 'erl not installed' }, () => {
    // Each pair: a value and the Erlang term it must decode to. Lists of plain scalars must
    // also match term_to_binary byte for byte.
    const pairs = [
      [[1, 256, -1, 3.5, 'é', 3000000000, -2147483649, 1e-300], '[1,256,-1,3.5,<<195,169>>,3000000000,-2147483649.0,1.0e-300]', true],
      [[2n ** 64n, -(2n ** 2100n)], '[1 bsl 64, -(1 bsl 2100)]', true],
      // Erlang writes [] as a bare NIL_EXT and 0 as a small integer; both read back the same.
      [[[], 0n, -0], '[[], 0, 0]', false],
      [{ a: [true, false, null], 1: { b: 'c' } }, '#{<<"a">> => [true,false,nil], 1 => #{<<"b">> => <<"c">>}}', false],
      [nest(200, []), 'lists:foldl(fun(_, A) -> [A] end, [], lists:seq(1, 199))', false],
    ];
    const checks = pairs.map(([value, term, sameBytes], i) => {
      const bytes = `<<${[...enc.encode(value)].join(',')}>>`;
      const expect = sameBytes ? `binary_to_term(B${i}) =:= T${i} andalso B${i} =:= term_to_binary(T${i})` : `binary_to_term(B${i}) =:= T${i}`;
      return `B${i} = ${bytes}, T${i} = ${term}, io:format("~w~n", [${expect}])`;
    });
    const run = spawnSync('erl', ['-noshell', '-eval', `${checks.join(', ')}, halt().`], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.deepStrictEqual(run.stdout.trim().split('\n'), pairs.map(() => 'true'));
  });
}
