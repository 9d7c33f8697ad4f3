'use strict';
// Scalar terms, the version byte, the leftover check, tags that are refused, and the
// options frame shared by decode and unpack.
const test = require('node:test');
const assert = require('node:assert/strict');
const etf = require('..');

const bytes = (...parts) => Buffer.from(parts.flatMap((p) => (typeof p === 'string' ? [...Buffer.from(p)] : p)));
const nanBits = Buffer.from([131, 70, 0x7f, 0xf8, 0, 0, 0, 0, 0, 1]);

test('scalar terms decode to numbers, booleans, null and strings', () => {
  const cases = [
    [[131, 97, 255], 255],
    [[131, 97, 0], 0],
    [[131, 98, 255, 255, 255, 255], -1],
    [[131, 98, 128, 0, 0, 0], -2147483648],
    [[131, 98, 127, 255, 255, 255], 2147483647],
    [[131, 70, 63, 248, 0, 0, 0, 0, 0, 0], 1.5],
    [[131, 70, 0x80, 0, 0, 0, 0, 0, 0, 0], -0],
    [[131, 70, 0xff, 0xf0, 0, 0, 0, 0, 0, 0], -Infinity],
    [[131, 109, 0, 0, 0, 3, 'abc'], 'abc'],
    [[131, 109, 0, 0, 0, 0], ''],
    [[131, 109, 0, 0, 0, 2, [0xc3, 0xa9]], 'é'],
    [[131, 115, 0], ''],
    [[131, 115, 4, 'True'], 'True'],
    [[131, 115, 4, 'NULL'], 'NULL'],
    [[131, 115, 6, 'falsey'], 'falsey'],
    [[131, 115, 9, 'undefined'], 'undefined'],
    [[131, 118, 0, 5, 'hello'], 'hello'],
    [[131, 119, 4, [0xf0, 0x9f, 0x98, 0x80]], '😀'],
    // ATOM_EXT and SMALL_ATOM_EXT carry Latin-1: Erlang writes 'café' with the byte 233.
    [[131, 100, 0, 4, 'caf', [233]], 'café'],
    [[131, 115, 2, [0xc3, 0xa9]], 'Ã©'],
    [[131, 118, 0, 2, [0xc3, 0xa9]], 'é'],
    [[131, 119, 1, [0xe9]], '\ufffd'],
  ];
  for (const [input, expected] of cases) {
    assert.deepStrictEqual(etf.decode(bytes(...input)), expected, `decode ${input}`);
  }
  assert.ok(Number.isNaN(etf.decode(nanBits)));
});

test('the words true, false, nil and null are values under every atom tag', () => {
  const words = [['true', true], ['false', false], ['nil', null], ['null', null]];
  const forms = [
    (w) => bytes(131, 100, 0, w.length, w),
    (w) => bytes(131, 118, 0, w.length, w),
    (w) => bytes(131, 115, w.length, w),
    (w) => bytes(131, 119, w.length, w),
  ];
  for (const [word, expected] of words) {
    for (const form of forms) assert.equal(etf.decode(form(word)), expected, word);
  }
});

test('bad input fails with the exact message', () => {
  const cases = [
    [[], 'Buffer is empty'],
    [[131], 'BufferSizeMismatch'],
    [[130, 97, 1], 'WrongFormatVersion'],
    [[131, 97, 1, 0], 'BufferSizeMismatch: Items leftover.'],
    [[131, 97], 'BufferSizeMismatch'],
    [[131, 98, 0, 0, 1], 'BufferSizeMismatch'],
    [[131, 100, 0], 'BufferSizeMismatch'],
    [[131, 100, 0, 4, 'tru'], 'BufferSizeMismatch'],
    [[131, 70, 0, 0, 0, 0, 0, 0, 0], 'BufferSizeMismatch'],
    [[131, 109, 0, 0, 0, 5, 'a'], 'BufferSizeMismatch'],
    // A length of 2^32-1 with nothing behind it must not be trusted.
    [[131, 109, 255, 255, 255, 255], 'BufferSizeMismatch'],
    [[131, 68], 'Distribution header is not supported'],
    [[131, 69, 1, 2], 'Distribution header is not supported'],
    [[131, 77], 'Bit binary is not supported'],
    [[131, 82], 'Atom cache ref is not supported'],
    [[131, 112], 'Unknown tag'],
    [[131, 117], 'Unknown tag'],
    [[131, 120], 'BufferSizeMismatch'], // V4_PORT_EXT, cut off
    [[131, 121], 'Unknown tag'],
    [[131, 131], 'Unknown tag'],
    [[131, 0], 'Unknown tag'],
    [[131, 255], 'Unknown tag'],
  ];
  for (const [input, message] of cases) {
    assert.throws(() => etf.decode(bytes(...input)), { name: 'Error', message }, `decode ${input}`);
  }
});

test('a first argument that is not a buffer is the host status invalid_arg', () => {
  for (const value of [42, 'abc', undefined, null, {}, [131, 97, 1], new Uint8Array([131, 97, 1]).buffer]) {
    assert.throws(() => etf.decode(value), { message: 'invalid_arg' });
  }
});

test('a Buffer that views part of a larger allocation is read within its bounds', () => {
  const backing = Buffer.from([0, 131, 97, 7, 131]);
  assert.equal(etf.decode(backing.subarray(1, 4)), 7);
  assert.equal(etf.decode(new Uint8Array(backing.buffer, backing.byteOffset + 1, 3)), 7);
});

test('the bigintsAsStrings option is read as absent, false or true', () => {
  const small = bytes(131, 97, 1);
  for (const options of [undefined, {}, { bigintsAsStrings: undefined }, { bigintsAsStrings: false },
    { bigintsAsStrings: true }, 5, 'text', true]) {
    assert.equal(etf.decode(small, options), 1);
  }
  assert.equal(etf.decode(small, undefined, 'ignored third argument'), 1);
});

test('an option that is not a boolean fails before the buffer is looked at', () => {
  for (const value of [1, null, 'yes', {}, 0n]) {
    assert.throws(() => etf.decode(bytes(131, 97, 1), { bigintsAsStrings: value }), { message: 'boolean_expected' });
    assert.throws(() => etf.decode(42, { bigintsAsStrings: value }), { message: 'boolean_expected' });
    assert.throws(() => etf.decode(Buffer.alloc(0), { bigintsAsStrings: value }), { message: 'boolean_expected' });
  }
});

test('an exception raised while reading the options reaches the caller unchanged', () => {
  const own = new RangeError('from the getter');
  assert.throws(() => etf.decode(bytes(131, 97, 1), { get bigintsAsStrings() { throw own; } }), (e) => e === own);
  // Reading a property of null throws the host's own TypeError.
  assert.throws(() => etf.decode(bytes(131, 97, 1), null), TypeError);
  const proxy = new Proxy({}, { get() { throw new SyntaxError('trap'); } });
  assert.throws(() => etf.decode(bytes(131, 97, 1), proxy), SyntaxError);
});

test('the four exports are distinct unnamed functions, and the aliases behave alike', () => {
  const { decode, unpack, encode, pack } = etf;
  const fns = [decode, unpack, encode, pack];
  assert.equal(new Set(fns).size, 4);
  for (const fn of fns) {
    assert.equal(typeof fn, 'function');
    assert.equal(fn.name, '');
  }
  const input = bytes(131, 109, 0, 0, 0, 2, 'hi');
  assert.equal(unpack(input), decode(input));
  assert.throws(() => unpack(bytes(131, 82)), { message: 'Atom cache ref is not supported' });
});
