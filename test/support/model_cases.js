'use strict';
// Values of the term model with the bytes encode writes for them under erlangTypes and
// the Erlang term each stands for: the encode tests check the bytes, the interop tests
// what binary_to_term makes of them.
const {
  atom, tuple, float, ImproperList, BitString, TermMap, Pid, Port, Reference, ExternalFunction,
} = require('../..');

const OPTION = { erlangTypes: true };
const term = (...bytes) => Buffer.from([131, ...bytes]);
const u32 = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const smallAtom = (name) => [119, Buffer.byteLength(name), ...Buffer.from(name)];

// [name, value, bytes under erlangTypes, the term as an Erlang expression].
const CASES = [
  ['a 2-tuple', tuple(atom('ok'), 1), term(104, 2, ...smallAtom('ok'), 97, 1),
    '{ok, 1}'],
  ['the empty tuple', tuple(), term(104, 0),
    '{}'],
  ['a tuple of 256 elements', tuple(...new Array(256).fill(0)), term(105, ...u32(256), ...new Array(256).fill([97, 0]).flat()),
    'list_to_tuple(lists:duplicate(256, 0))'],
  ['an atom of 765 bytes', atom('€'.repeat(255)), term(118, 2, 253, ...Buffer.from('€'.repeat(255))),
    'list_to_atom(lists:duplicate(255, 8364))'],
  ['2^40', 2 ** 40, term(110, 6, 0, 0, 0, 0, 0, 0, 1),
    '1099511627776'],
  ['-(2^53 - 1)', -(2 ** 53 - 1), term(110, 7, 1, 255, 255, 255, 255, 255, 255, 31),
    '-9007199254740991'],
  ['-2^31 - 1', -(2 ** 31) - 1, term(110, 4, 1, 1, 0, 0, 128),
    '-2147483649'],
  ['2^53, no safe integer', 2 ** 53, term(70, 67, 64, 0, 0, 0, 0, 0, 0),
    '9007199254740992.0'],
  ['-0', -0, term(97, 0),
    '0'],
  ['float(1)', float(1), term(70, 63, 240, 0, 0, 0, 0, 0, 0),
    '1.0'],
  ['float(-0)', float(-0), term(70, 128, 0, 0, 0, 0, 0, 0, 0),
    '-0.0'],
  ['a Buffer', Buffer.from([255, 0]), term(109, ...u32(2), 255, 0),
    '<<255, 0>>'],
  ['a Uint16Array, its bytes', new Uint16Array([0x0201]), term(109, ...u32(2), ...Buffer.from(new Uint16Array([0x0201]).buffer)),
    '<<16#0201:16/native>>'],
  ['a DataView of part of a buffer', new DataView(new Uint8Array([1, 2, 3]).buffer, 1, 1), term(109, ...u32(1), 2),
    '<<2>>'],
  ['a bit string', new BitString(Buffer.from([0xff]), 3), term(77, ...u32(1), 3, 0xe0),
    '<<7:3>>'],
  ['an improper list', new ImproperList([1, 2], 3), term(108, ...u32(2), 97, 1, 97, 2, 97, 3),
    '[1, 2 | 3]'],
  ['a Map of any keys', new Map([[atom('a'), 1], [tuple(1, 2), []], [Buffer.from('k'), 'v'], [1.5, float(2)]]),
    term(116, ...u32(4), ...smallAtom('a'), 97, 1, 104, 2, 97, 1, 97, 2, 108, 0, 0, 0, 0, 106,
      109, ...u32(1), 107, 109, ...u32(1), 118, 70, 63, 248, 0, 0, 0, 0, 0, 0, 70, 64, 0, 0, 0, 0, 0, 0, 0),
    '#{a => 1, {1, 2} => [], <<"k">> => <<"v">>, 1.5 => 2.0}'],
  ['a TermMap', new TermMap([[atom('id'), 7], [Buffer.from('name'), 'ana'], [tuple(), 1], [2 ** 40, 2], [float(1), 3], [1, 4]]),
    term(116, ...u32(6), ...smallAtom('id'), 97, 7, 109, ...u32(4), ...Buffer.from('name'), 109, ...u32(3), ...Buffer.from('ana'),
      104, 0, 97, 1, 110, 6, 0, 0, 0, 0, 0, 0, 1, 97, 2, 70, 63, 240, 0, 0, 0, 0, 0, 0, 97, 3, 97, 1, 97, 4),
    '#{id => 7, <<"name">> => <<"ana">>, {} => 1, 1099511627776 => 2, 1.0 => 3, 1 => 4}'],
  ['a pid', new Pid('n@h', 1, 2, 3), term(88, ...smallAtom('n@h'), ...u32(1), ...u32(2), ...u32(3)),
    'binary_to_term(<<131, 88, 100, 3:16, "n@h", 1:32, 2:32, 3:32>>)'],
  ['a port', new Port('n@h', 5, 6), term(89, ...smallAtom('n@h'), ...u32(5), ...u32(6)),
    'binary_to_term(<<131, 89, 100, 3:16, "n@h", 5:32, 6:32>>)'],
  ['a port of a 64-bit id', new Port('n@h', 2n ** 64n - 1n, 1), term(120, ...smallAtom('n@h'), ...new Array(8).fill(255), ...u32(1)),
    'binary_to_term(<<131, 120, 100, 3:16, "n@h", (1 bsl 64 - 1):64, 1:32>>)'],
  ['a reference of 5 words', new Reference('n@h', 9, [1, 2, 3, 4, 5]),
    term(90, 0, 5, ...smallAtom('n@h'), ...u32(9), ...u32(1), ...u32(2), ...u32(3), ...u32(4), ...u32(5)),
    'binary_to_term(<<131, 90, 5:16, 100, 3:16, "n@h", 9:32, 1:32, 2:32, 3:32, 4:32, 5:32>>)'],
  ['a reference of no words', (() => { const ref = new Reference('n@h', 1, [1]); ref.id = []; return ref; })(),
    term(90, 0, 0, ...smallAtom('n@h'), ...u32(1)),
    'binary_to_term(<<131, 90, 0:16, 100, 3:16, "n@h", 1:32>>)'],
  ['an external fun', new ExternalFunction('lists', 'map', 2), term(113, ...smallAtom('lists'), ...smallAtom('map'), 97, 2),
    'fun lists:map/2'],
];

module.exports = { OPTION, CASES, term, smallAtom };
