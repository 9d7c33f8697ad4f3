'use strict';
// decode(buffer, { erlangTypes: true }): the values of the term model, the same through
// the tape and the native sink, and no table of the process that input can grow.
const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');
const v8 = require('node:v8');
const vm = require('node:vm');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const etf = require('..');
const { createTapeBuilder } = require('../lib/tape_builder');
const { atomTableSize, trusted: trustedTerms } = require('../lib/terms');

const { Atom, Tuple, ImproperList, Float, BitString, TermMap, Pid, Port, Reference, ExternalFunction, atom, tuple, float } = etf;

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const { bytes, u32, binary, smallAtom, map, list, double } = require('./support/term_bytes');
const N = smallAtom('n@h');
const typed = { erlangTypes: true };
const decodeTyped = (...parts) => etf.decode(bytes(131, ...parts), typed);

// Decodes through the tape for every input size, or through the native sink alone.
function throughPath(pathName, fn) {
  const { build, collect } = createTapeBuilder();
  etf.native.installTapeBuilder(build, collect, pathName === 'tape' ? 0 : 2 ** 32 - 1);
  try {
    return fn();
  } finally {
    etf.native.installTapeBuilder(build, collect, process.env.ETFCODEC_DECODE_PATH === 'tape' ? 0 : undefined);
  }
}

function outcome(input, options = typed) {
  try {
    return util.inspect(etf.decode(input, options), { depth: Infinity, showHidden: false, maxArrayLength: Infinity });
  } catch (error) {
    return `throws ${error.message}`;
  }
}

// [name, term bytes, expected value]; util.isDeepStrictEqual checks classes too.
const valueCases = [
  ['true and false stay booleans', [104, 2, smallAtom('true'), [100, 0, 5, 'false']], tuple(true, false)],
  ['nil, null and undefined are atoms', list(smallAtom('nil'), smallAtom('null'), smallAtom('undefined')), [atom('nil'), atom('null'), atom('undefined')]],
  ['Latin-1 and UTF-8 atoms', list([100, 0, 1, 233], [115, 1, 233], smallAtom('é')), [atom('é'), atom('é'), atom('é')]],
  ['integers of every tag', list([97, 255], [98, ...u32(-5 >>> 0)], [110, 1, 1, 5], [110, 7, 0, 255, 255, 255, 255, 255, 255, 31], [110, 8, 0, 0, 0, 0, 0, 0, 0, 0, 32]),
    [255, -5, -5, 2 ** 53 - 1, 2n ** 61n]],
  ['big integers at the edges of the safe integers, either sign',
    list(...[0, 1].flatMap((sign) => [[110, 5, sign, 0, 0, 0, 0, 1], [110, 7, sign, 255, 255, 255, 255, 255, 255, 31], [110, 7, sign, 0, 0, 0, 0, 0, 0, 32]])),
    [2 ** 32, 2 ** 53 - 1, 2n ** 53n, -(2 ** 32), -(2 ** 53 - 1), -(2n ** 53n)]],
  ['big integers beyond 2^53, and with zero digits on top', list([110, 7, 0, 0, 0, 0, 0, 0, 0, 32], [110, 9, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0], [110, 1, 1, 0], [110, 0, 0]),
    [2n ** 53n, -7, 0, 0]],
  ['floats JavaScript would take for integers are Floats', list(double(1), double(-0), double(3e9), double(1.5), double(2 ** 53)),
    [float(1), float(-0), float(3e9), 1.5, 2 ** 53]],
  ['an old float text', [99, '2.00000000000000000000e+00'.padEnd(31, '\0')], float(2)],
  ['binaries are Buffers', list(binary(''), binary('ok'), [109, u32(3), 0xff, 0xfe, 0]), [Buffer.alloc(0), Buffer.from('ok'), Buffer.from([0xff, 0xfe, 0])]],
  ['a byte string is a list of its numbers', [107, 0, 3, 'abc'], [97, 98, 99]],
  ['tuples, empty and nested', [104, 3, [104, 0], [105, u32(1), 97, 1], list()], tuple(tuple(), tuple(1), [])],
  ['an improper list', [108, u32(2), 97, 1, 97, 2, 97, 3], new ImproperList([1, 2], 3)],
  ['an improper list continued by its tail', [108, u32(1), 97, 1, 108, u32(1), smallAtom('x'), binary('t')], new ImproperList([1, atom('x')], Buffer.from('t'))],
  ['an empty LIST_EXT of a tail is that tail', [108, u32(0), 97, 42], 42],
  ['a bitstring keeps 1 to 7 bits of its last byte', [77, u32(2), 3, 0xab, 0xff], new BitString(Buffer.from([0xab, 0xe0]), 3)],
  ['a bitstring of whole bytes is a binary', list([77, u32(1), 8, 5], [77, u32(0), 0]), [Buffer.from([5]), Buffer.alloc(0)]],
  ['pids, ports and references are their classes, the node an Atom', list(
    [88, N, u32(1), u32(2), u32(3)],
    [103, N, u32(2 ** 32 - 1), u32(0), 3],
    [89, N, u32(9), u32(4)],
    [120, N, u32(2 ** 21), u32(0), u32(1)],
    [101, N, 0, 0, 0, 7, 1],
    [90, 0, 2, N, u32(5), u32(10), u32(11)],
  ), [new Pid('n@h', 1, 2, 3), new Pid('n@h', 2 ** 32 - 1, 0, 3), new Port('n@h', 9, 4), new Port('n@h', 2n ** 53n, 1),
    new Reference('n@h', 1, [7]), new Reference('n@h', 5, [10, 11])]],
  ['an arity is a number, from SMALL_INTEGER_EXT or INTEGER_EXT', list([113, N, N, 97, 3], [113, N, N, 98, u32(3)], [113, N, N, 98, u32(256)]),
    [3, 3, 256].map((arity) => trustedTerms.externalFunction(atom('n@h'), atom('n@h'), arity))],
  ['names are Atoms even when they spell true or nil', list([88, smallAtom('true'), u32(1), u32(2), u32(3)], [113, smallAtom('nil'), smallAtom('false'), 97, 0]),
    [new Pid(atom('true'), 1, 2, 3), new ExternalFunction(atom('nil'), atom('false'), 0)]],
  ['a compressed term', [80, u32(8), ...zlib.deflateSync(bytes(104, 2, smallAtom('ok'), 97, 1))], tuple(atom('ok'), 1)],
];

test('each Erlang type decodes to its term-model value', () => {
  for (const [name, input, expected] of valueCases) {
    assert.ok(util.isDeepStrictEqual(decodeTyped(input), expected), `${name}: ${outcome(bytes(131, input))}`);
  }
  assert.equal(decodeTyped(smallAtom('ok')), atom('ok'));
  assert.ok(decodeTyped(smallAtom('ok')) instanceof Atom);
  assert.ok(decodeTyped([104, 1, 97, 1]) instanceof Tuple);
  assert.ok(decodeTyped(double(7)) instanceof Float);
});

test('binaries are copies: nothing aliases the input or the other binaries', () => {
  const input = bytes(131, list(binary('first'), binary('second'), [109, u32(5000), Array(5000).fill(7)]));
  const [first, second, long] = etf.decode(input, typed);
  input.fill(0);
  assert.deepStrictEqual([first, second, long], [Buffer.from('first'), Buffer.from('second'), Buffer.alloc(5000, 7)]);
  first.fill(1);
  assert.deepStrictEqual(second, Buffer.from('second'));
  for (const made of [first, second, long]) assert.notEqual(made.buffer, input.buffer);
});

// 3,000 binaries of 1 to 40 bytes: more bytes than one block holds, and binaries that
// straddle where one would end.
test('many small binaries: each its own bytes, none pinning more than 8 KiB', () => {
  const texts = Array.from({ length: 3000 }, (_, i) => 'x'.repeat(1 + (i * 7) % 40) + i);
  const input = bytes(131, list(...texts.map((text) => binary(text))));
  const decoded = etf.decode(input, typed);
  assert.deepStrictEqual(decoded, texts.map((text) => Buffer.from(text)));
  decoded[0].fill(0);
  assert.deepStrictEqual(decoded[1], Buffer.from(texts[1]));
  for (const made of decoded) assert.ok(made.buffer.byteLength <= 8192, `${made.buffer.byteLength} bytes pinned`);
});

// The values a map reads in its own loop: small and 64-bit integers, binaries.
test('map values of every integer width and binaries', () => {
  const values = [[97, 7], [98, ...u32(-5 >>> 0)], [110, 7, 0, 255, 255, 255, 255, 255, 255, 31], [110, 7, 1, 0, 0, 0, 0, 0, 0, 32],
    [110, 8, 0, 0, 0, 0, 0, 0, 0, 0, 128], binary(''), binary('value')];
  const expected = [7, -5, 2 ** 53 - 1, -(2n ** 53n), 2n ** 63n, Buffer.alloc(0), Buffer.from('value')];
  const decoded = decodeTyped(map(...values.map((value, i) => [binary(`k${i}`), value])));
  assert.deepStrictEqual(expected.map((_, i) => decoded.get(`k${i}`)), expected);
});

test('maps become TermMaps: any keys, found as Erlang compares them', () => {
  const decoded = decodeTyped(map(
    [binary('name'), binary('ana')],
    [smallAtom('name'), 97, 1],
    [smallAtom('true'), 97, 2],
    [97, 7, 97, 3],
    [double(1), 97, 4],
    [[104, 2, 97, 1, 97, 2], 97, 5],
    [[109, u32(2), 0xc3, 0xa9], 97, 6],
    [map([smallAtom('k'), list()]), 97, 8],
    [binary('__proto__'), 97, 9],
  ));
  assert.ok(decoded instanceof TermMap);
  assert.equal(decoded.size, 9);
  assert.deepStrictEqual(decoded.get('name'), Buffer.from('ana'));
  assert.deepStrictEqual(decoded.get(Buffer.from('name')), Buffer.from('ana'));
  assert.equal(decoded.get(atom('name')), 1);
  assert.equal(decoded.get(true), 2);
  assert.equal(decoded.get(7), 3);
  assert.equal(decoded.get(7n), 3);
  assert.equal(decoded.get(float(1)), 4);
  assert.equal(decoded.get(1), undefined);
  assert.equal(decoded.get(tuple(1, 2)), 5);
  assert.equal(decoded.get('é'), 6);
  assert.equal(decoded.get(new TermMap([[atom('k'), []]])), 8);
  assert.equal(decoded.get('__proto__'), 9);
  const keys = [...decoded.keys()];
  assert.deepStrictEqual(keys[0], Buffer.from('name'));
  assert.equal(keys[2], true);
  assert.ok(keys[5] instanceof Tuple);
  // Erlang refuses duplicate keys; from other writers the last value wins.
  const duplicated = decodeTyped(map([smallAtom('a'), 97, 1], [smallAtom('a'), 97, 2]));
  assert.equal(duplicated.size, 1);
  assert.equal(duplicated.get(atom('a')), 2);
});

test('the options combine, in every decode function: bigintsAsStrings gives text only beyond 2^53', () => {
  const decoded = etf.decode(bytes(131, list([110, 1, 0, 5], [110, 8, 1, 0, 0, 0, 0, 0, 0, 0, 128], [111, u32(9), 0, Array(8).fill(0), 1])), { erlangTypes: true, bigintsAsStrings: true });
  assert.deepStrictEqual(decoded, [5, String(-(2n ** 63n)), String(2n ** 64n)]);
  assert.throws(() => etf.decode(bytes(131, 97, 1), { erlangTypes: 1 }), { message: 'boolean_expected' });
  // decodeFirst and decodeMultiple take the option as decode does.
  const two = bytes(131, 104, 1, smallAtom('ok'), 131, binary('b'));
  assert.deepStrictEqual(etf.decodeMultiple(two, typed), [tuple(atom('ok')), Buffer.from('b')]);
  assert.deepStrictEqual(etf.decodeFirst(two, typed), { value: tuple(atom('ok')), used: 7 });
});

test('malformed input fails as it does by default, and bit binaries as Erlang refuses them', () => {
  const cases = [
    [[77, u32(1), 9, 5], 'Invalid bit binary'],
    [[77, u32(1), 0, 5], 'Invalid bit binary'],
    [[77, u32(0), 3], 'Invalid bit binary'],
    [[77, u32(2), 3, 5], 'BufferSizeMismatch'],
    [[108, u32(1), 97, 1, 97], 'BufferSizeMismatch'],
    [[108, u32(1), 97, 1], 'BufferSizeMismatch'],
    [[103, 97, 1], 'WrongTag'],
    [[114, 0, 6], 'Invalid length for new_reference id'],
    [[116, u32(1), 97, 1], 'BufferSizeMismatch'],
  ];
  for (const [input, message] of cases) {
    assert.throws(() => decodeTyped(input), { message }, bytes(input).toString('hex'));
  }
  assert.throws(() => etf.decode(bytes(131, 77, u32(1), 3, 5)), { message: 'Bit binary is not supported' });
  // Reported where the bit binary starts, with a code of its own.
  assert.throws(() => decodeTyped(list([77, u32(1), 9, 5])), { message: 'Invalid bit binary', code: 'InvalidBitBinary', offset: 6 });
});

test('the tape and the native sink make the same values and failures', async (t) => {
  // Every case above, each inside a map and a long list, and cut short at every byte.
  const inputs = [];
  for (const [, input] of valueCases) {
    inputs.push(bytes(131, input), bytes(131, map([input, input], [binary('k'), input])));
    const whole = bytes(131, list(input, input, input));
    for (let end = 1; end <= whole.length; end += 1) inputs.push(whole.subarray(0, end));
  }
  // Seeded byte flips of the same inputs.
  let state = 0x5eed;
  const random = () => { state = (state * 1103515245 + 12345) >>> 0; return state >>> 8; };
  for (let i = 0; i < 3000; i += 1) {
    const flipped = Buffer.from(inputs[random() % inputs.length]);
    if (flipped.length < 2) continue;
    flipped[1 + (random() % (flipped.length - 1))] = random() & 255;
    inputs.push(flipped);
  }
  for (const options of [typed, { erlangTypes: true, bigintsAsStrings: true }]) {
    await t.test(util.inspect(options), () => {
      const viaTape = throughPath('tape', () => inputs.map((input) => outcome(input, options)));
      const direct = throughPath('direct', () => inputs.map((input) => outcome(input, options)));
      inputs.forEach((input, i) => assert.equal(viaTape[i], direct[i], input.toString('hex')));
    });
  }
});

// More distinct atoms than the decoder keeps with its names, each met twice a call, in
// calls that share their names: every one is still the one Atom of its name.
test('atoms repeated within and across calls are the one Atom of their name', () => {
  const names = Array.from({ length: 300 }, (_, i) => `repeated_${i}`);
  const input = bytes(131, list(...names.map(smallAtom), ...names.map(smallAtom)));
  for (let call = 0; call < 3; call += 1) {
    const decoded = etf.decode(input, typed);
    assert.equal(decoded.length, 600);
    decoded.forEach((made, i) => assert.equal(made, atom(names[i % 300]), `call ${call}, element ${i}`));
  }
});

test('hostile atoms cannot grow the atom table: decoded atoms are held weakly', async () => {
  const before = atomTableSize();
  const names = Array.from({ length: 20000 }, (_, i) => smallAtom(`hostile-${i}`));
  assert.equal(etf.decode(bytes(131, [108, u32(names.length), names, 106]), typed).length, names.length);
  assert.ok(atomTableSize() >= before + 1000);
  for (let round = 0; round < 100 && atomTableSize() > before + 1000; round += 1) {
    gc();
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.ok(atomTableSize() <= before + 1000, `${atomTableSize()} atoms left of ${before + names.length}`);
});

test('a module file loaded on its own refuses erlangTypes with a message', () => {
  const moduleFile = process.env.ETFCODEC_NATIVE || path.join(__dirname, '..', 'build', 'etfcodec.node');
  const script = `
    const native = require(${JSON.stringify(moduleFile)});
    const input = Buffer.from([131, 97, 1]);
    try { native.decode(input, { erlangTypes: true }); } catch (error) { console.log(error.message); }
    console.log(native.decode(input));`;
  const output = execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(output, 'erlangTypes needs the term model: load the module through the package\'s entry\n1\n');
});
