'use strict';
// Process identifiers, ports, references and external functions: their objects, the
// order of their properties, the range limits and the tag checks of nested atoms.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const etf = require('..');

const { bytes } = require('./support/term_bytes');
const N = [119, 3, 'nod']; // the node atom nod
const decode = (...parts) => etf.decode(bytes(131, ...parts));

test('identifier terms decode to objects with their properties in order', () => {
  const cases = [
    [[103, N, 0, 0, 0, 1, 0, 0, 0, 2, 3], { node: 'nod', id: 1, serial: 2, creation: 3 }],
    [[88, N, 0, 0, 127, 255, 0, 0, 31, 255, 255, 255, 255, 255],
      { node: 'nod', id: 32767, serial: 8191, creation: 4294967295 }],
    [[102, N, 15, 255, 255, 255, 3], { node: 'nod', id: 268435455, creation: 3 }],
    [[89, N, 0, 0, 0, 7, 0, 0, 1, 0], { node: 'nod', id: 7, creation: 256 }],
    [[101, N, 0, 3, 255, 255, 2], { node: 'nod', id: [262143], creation: 2 }],
    [[114, 0, 2, N, 1, 0, 0, 0, 5, 255, 255, 255, 255], { node: 'nod', creation: 1, id: [5, 4294967295] }],
    [[114, 0, 0, N, 0], { node: 'nod', creation: 0, id: [] }],
    [[90, 0, 3, N, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3], { node: 'nod', creation: 9, id: [1, 2, 3] }],
    [[90, 0, 1, N, 255, 255, 255, 255, 255, 255, 255, 255], { node: 'nod', creation: 4294967295, id: [4294967295] }],
    [[113, 119, 5, 'lists', 100, 0, 3, 'map', 97, 2], { mod: 'lists', fun: 'map', arity: 2 }],
    // The nested atoms follow the rules of every atom.
    [[103, 119, 4, 'true', 0, 0, 0, 1, 0, 0, 0, 2, 3], { node: true, id: 1, serial: 2, creation: 3 }],
    [[102, 115, 3, 'nil', 0, 0, 0, 1, 0], { node: null, id: 1, creation: 0 }],
  ];
  for (const [input, expected] of cases) {
    const hex = bytes(input).toString('hex');
    const decoded = decode(input);
    assert.deepStrictEqual(decoded, expected, hex);
    assert.deepStrictEqual(Object.keys(decoded), Object.keys(expected), `property order of ${hex}`);
  }
});

test('malformed identifier terms fail with the exact message', () => {
  const cases = [
    // Fields at their limit (the table of widths below has those Erlang reads).
    [[103, N, 0, 0, 0, 1, 0, 0, 0, 2, 4], 'SignificantBitError'],
    [[102, N, 0, 0, 0, 1, 4], 'SignificantBitError'],
    [[101, N, 0, 4, 0, 0, 2], 'SignificantBitError'],
    [[101, N, 0, 0, 0, 1, 4], 'SignificantBitError'],
    [[114, 0, 2, N, 1, 0, 4, 0, 0, 0, 0, 0, 5], 'SignificantBitError'],
    [[114, 0, 1, N, 4, 0, 0, 0, 0], 'SignificantBitError'],
    // A field's limit is checked before later fields are read.
    [[101, N, 0, 4, 0, 0], 'SignificantBitError'],
    // Reference lengths, refused before anything else is read.
    [[114, 0, 6], 'Invalid length for new_reference id'],
    [[90, 0, 6], 'Invalid length for newer_reference id'],
    [[90, 255, 255], 'Invalid length for newer_reference id'],
    [[120, N, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0], 'BufferSizeMismatch'],
    [[120, 97, 1], 'WrongTag'],
    // Nested atoms and the arity are checked by their tag before they are decoded.
    [[103, 97, 1], 'WrongTag'],
    [[103, 109, 0, 0, 0, 3, 'nod'], 'WrongTag'],
    [[103, 82, 0], 'Atom cache ref is not supported'],
    [[113, 119, 1, 'm', 97, 1], 'WrongTag'],
    // Erlang reads a small big integer arity too; decode does not.
    [[113, 119, 1, 'm', 119, 1, 'f', 110, 1, 0, 2], 'WrongTag'],
    [[113, 119, 1, 'm', 119, 1, 'f', 100, 0, 1, 'a'], 'WrongTag'],
    // Cut off.
    [[103], 'BufferSizeMismatch'],
    [[103, N, 0, 0, 0, 1, 0, 0, 0, 2], 'BufferSizeMismatch'],
    [[88, N, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0], 'BufferSizeMismatch'],
    [[89, N, 0, 0, 0, 1], 'BufferSizeMismatch'],
    [[101, 119, 3, 'no'], 'BufferSizeMismatch'],
    [[114, 0], 'BufferSizeMismatch'],
    [[90, 0, 3, N, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2], 'BufferSizeMismatch'],
    [[113, 119, 1, 'm', 119, 1, 'f'], 'BufferSizeMismatch'],
    [[113, 119, 1, 'm', 119, 1, 'f', 98, 255, 255, 255], 'BufferSizeMismatch'],
  ];
  for (const [input, message] of cases) {
    assert.throws(() => decode(input), { message }, `decode ${bytes(input).toString('hex')}`);
  }
});

const { hasErl, erlangRewrites } = require('./support/erlang');

// Each field at the widest value Erlang/OTP 25's binary_to_term reads, and one past it
// where it has a bound. The erl check below holds this table to Erlang itself.
const W = [255, 255, 255, 255];
const MF = [119, 1, 'm', 100, 0, 1, 'f']; // an external function's module and name
const widthCases = [
  ['PID_EXT id and serial: 32 bits', [103, N, W, W, 3], { node: 'nod', id: 4294967295, serial: 4294967295, creation: 3 }],
  ['PID_EXT creation: 2 bits', [103, N, 0, 0, 0, 1, 0, 0, 0, 0, 4], 'SignificantBitError'],
  ['NEW_PID_EXT: 32 bits each', [88, N, W, W, W], { node: 'nod', id: 4294967295, serial: 4294967295, creation: 4294967295 }],
  ['PORT_EXT id: 32 bits', [102, N, W, 3], { node: 'nod', id: 4294967295, creation: 3 }],
  ['PORT_EXT creation: 2 bits', [102, N, 0, 0, 0, 1, 4], 'SignificantBitError'],
  ['NEW_PORT_EXT: 32 bits each', [89, N, W, W], { node: 'nod', id: 4294967295, creation: 4294967295 }],
  ['V4_PORT_EXT, a safe id', [120, N, 0, 31, 255, 255, W, 0, 0, 0, 7], { node: 'nod', id: 2 ** 53 - 1, creation: 7 }],
  ['V4_PORT_EXT, an id beyond 2^53', [120, N, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7], { node: 'nod', id: 2n ** 53n, creation: 7 }],
  ['V4_PORT_EXT, 64 bits', [120, N, W, W, W], { node: 'nod', id: 2n ** 64n - 1n, creation: 4294967295 }],
  ['REFERENCE_EXT id: 18 bits', [101, N, 0, 4, 0, 0, 0], 'SignificantBitError'],
  ['NEW_REFERENCE_EXT, 5 words', [114, 0, 5, N, 3, 0, 3, 255, 255, W, W, W, W],
    { node: 'nod', creation: 3, id: [262143, 4294967295, 4294967295, 4294967295, 4294967295] }],
  ['NEW_REFERENCE_EXT, 6 words', [114, 0, 6, N, 3, Array(6).fill([0, 0, 0, 1])], 'Invalid length for new_reference id'],
  ['NEW_REFERENCE_EXT first word: 18 bits', [114, 0, 1, N, 0, 0, 4, 0, 0], 'SignificantBitError'],
  ['NEWER_REFERENCE_EXT, 4 words', [90, 0, 4, N, 0, 0, 0, 1, W, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4],
    { node: 'nod', creation: 1, id: [4294967295, 2, 3, 4] }],
  ['NEWER_REFERENCE_EXT, 5 words', [90, 0, 5, N, W, W, W, W, W, W], { node: 'nod', creation: 4294967295, id: Array(5).fill(4294967295) }],
  ['NEWER_REFERENCE_EXT, 6 words', [90, 0, 6, N, W, Array(6).fill(W)], 'Invalid length for newer_reference id'],
  ['EXPORT_EXT arity: SMALL_INTEGER_EXT 255', [113, MF, 97, 255], { mod: 'm', fun: 'f', arity: 255 }],
  ['EXPORT_EXT arity: INTEGER_EXT 0', [113, MF, 98, 0, 0, 0, 0], { mod: 'm', fun: 'f', arity: 0 }],
  ['EXPORT_EXT arity: INTEGER_EXT 256', [113, MF, 98, 0, 0, 1, 0], { mod: 'm', fun: 'f', arity: 256 }],
  ['EXPORT_EXT arity: INTEGER_EXT 2^31 - 1', [113, MF, 98, 127, 255, 255, 255], { mod: 'm', fun: 'f', arity: 2 ** 31 - 1 }],
  ['EXPORT_EXT arity: INTEGER_EXT -1', [113, MF, 98, W], 'SignificantBitError'],
  ['EXPORT_EXT arity: INTEGER_EXT -2^31', [113, MF, 98, 128, 0, 0, 0], 'SignificantBitError'],
];

test('identifier fields and reference lengths are as wide as Erlang/OTP reads them', () => {
  for (const [name, input, expected] of widthCases) {
    if (typeof expected === 'string') assert.throws(() => decode(input), { message: expected }, name);
    else assert.deepStrictEqual(decode(input), expected, name);
  }
});

test('Erlang/OTP reads exactly the identifiers that decode accepts, as the same terms', { skip: !hasErl && 'erl not found' }, () => {
  const rewritten = erlangRewrites(widthCases.map(([, input]) => bytes(131, input)));
  widthCases.forEach(([name, input, expected], i) => {
    assert.equal(rewritten[i] !== null, typeof expected !== 'string', `${name}: accepted by Erlang`);
    // Erlang writes the term again with its own tags (NEW_PID_EXT for PID_EXT, say).
    if (rewritten[i] !== null) assert.deepStrictEqual(etf.decode(rewritten[i]), expected, name);
  });
});

test('identifiers made by the Erlang runtime decode with their fields', { skip: !hasErl && 'erl not found' }, () => {
  // Each line: the encoded term, then the fields as the runtime reports them.
  const script = `
    Out = fun(T, Fields) -> io:format("~w ~w~n", [binary_to_list(term_to_binary(T)), Fields]) end,
    Pid = spawn(fun() -> ok end),
    [_, PidId, PidSerial] = string:lexemes(pid_to_list(Pid), "<.>"),
    Out(Pid, [list_to_integer(PidId), list_to_integer(PidSerial)]),
    Ref = make_ref(),
    RefWords = [list_to_integer(W) || W <- tl(string:lexemes(ref_to_list(Ref), "#Ref<.>"))],
    Out(Ref, lists:reverse(RefWords)),
    Out(fun erlang:binary_to_term/2, []),
    halt().`;
  const lines = execFileSync('erl', ['-noshell', '-eval', script], { encoding: 'utf8' }).trim().split('\n');
  const parsed = lines.map((line) => line.split(' ').map((part) => JSON.parse(part)));
  const [[pidBytes, [pidId, pidSerial]], [refBytes, refWords], [exportBytes]] = parsed;

  const pid = etf.decode(Buffer.from(pidBytes));
  assert.deepStrictEqual(Object.keys(pid), ['node', 'id', 'serial', 'creation']);
  assert.equal(pid.node, 'nonode@nohost');
  assert.equal(pid.id, pidId);
  assert.equal(pid.serial, pidSerial);

  const ref = etf.decode(Buffer.from(refBytes));
  assert.deepStrictEqual(Object.keys(ref), ['node', 'creation', 'id']);
  assert.equal(ref.node, 'nonode@nohost');
  assert.deepStrictEqual(ref.id, refWords);

  assert.deepStrictEqual(etf.decode(Buffer.from(exportBytes)), { mod: 'erlang', fun: 'binary_to_term', arity: 2 });
});
