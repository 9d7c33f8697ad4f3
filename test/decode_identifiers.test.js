'use strict';
// Process identifiers, ports, references and external functions: their objects, the
// order of their properties, the range limits and the tag checks of nested atoms.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const etf = require('..');

const bytes = (...parts) => Buffer.from(parts.flat(Infinity).flatMap((p) => (typeof p === 'string' ? [...Buffer.from(p)] : p)));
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
    // Fields at their limit.
    [[103, N, 0, 0, 128, 0, 0, 0, 0, 2, 3], 'SignificantBitError'],
    [[103, N, 0, 0, 0, 1, 0, 0, 32, 0, 3], 'SignificantBitError'],
    [[103, N, 0, 0, 0, 1, 0, 0, 0, 2, 4], 'SignificantBitError'],
    [[88, N, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0], 'SignificantBitError'],
    [[88, N, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0], 'SignificantBitError'],
    [[102, N, 16, 0, 0, 0, 3], 'SignificantBitError'],
    [[89, N, 16, 0, 0, 0, 0, 0, 0, 0], 'SignificantBitError'],
    [[102, N, 0, 0, 0, 1, 4], 'SignificantBitError'],
    [[101, N, 0, 4, 0, 0, 2], 'SignificantBitError'],
    [[101, N, 0, 0, 0, 1, 4], 'SignificantBitError'],
    [[114, 0, 2, N, 1, 0, 4, 0, 0, 0, 0, 0, 5], 'SignificantBitError'],
    [[114, 0, 1, N, 4, 0, 0, 0, 0], 'SignificantBitError'],
    // A field's limit is checked before later fields are read.
    [[103, N, 0, 0, 128, 0], 'SignificantBitError'],
    // Reference lengths, refused before anything else is read.
    [[114, 0, 4], 'Invalid length for new_reference id'],
    [[90, 0, 4], 'Invalid length for newer_reference id'],
    [[90, 255, 255], 'Invalid length for newer_reference id'],
    // Nested atoms and the arity are checked by their tag before they are decoded.
    [[103, 97, 1], 'WrongTag'],
    [[103, 109, 0, 0, 0, 3, 'nod'], 'WrongTag'],
    [[103, 82, 0], 'Atom cache ref is not supported'],
    [[113, 119, 1, 'm', 97, 1], 'WrongTag'],
    [[113, 119, 1, 'm', 119, 1, 'f', 98, 0, 0, 0, 2], 'WrongTag'],
    [[113, 119, 1, 'm', 119, 1, 'f', 110, 1, 0, 2], 'WrongTag'],
    // Cut off.
    [[103], 'BufferSizeMismatch'],
    [[103, N, 0, 0, 0, 1, 0, 0, 0, 2], 'BufferSizeMismatch'],
    [[88, N, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0], 'BufferSizeMismatch'],
    [[89, N, 0, 0, 0, 1], 'BufferSizeMismatch'],
    [[101, 119, 3, 'no'], 'BufferSizeMismatch'],
    [[114, 0], 'BufferSizeMismatch'],
    [[90, 0, 3, N, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2], 'BufferSizeMismatch'],
    [[113, 119, 1, 'm', 119, 1, 'f'], 'BufferSizeMismatch'],
  ];
  for (const [input, message] of cases) {
    assert.throws(() => decode(input), { message }, `decode ${bytes(input).toString('hex')}`);
  }
});

const { hasErl } = require('./support/erlang');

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
