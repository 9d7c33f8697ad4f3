'use strict';
// The term model of `erlangTypes` on its own: the classes, their checks, the atom table,
// the canonical key that decides term equality, and TermMap.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');
const v8 = require('node:v8');
const vm = require('node:vm');
const etf = require('..');
const terms = require('../lib/terms');

const {
  Atom, Tuple, ImproperList, Float, BitString, TermMap, Pid, Port, Reference, ExternalFunction,
  atom, tuple, float, isAtom, isTuple, termEquals,
} = etf;
const { termKey, trusted, entriesOf, HOLE, atomTermBytes, atomTableSize, isStructuredKey } = terms;

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

describe('atoms', () => {
  test('one object per name, whichever way it is made', () => {
    assert.equal(atom('ok'), atom('ok'));
    assert.equal(new Atom('ok'), atom('ok'));
    assert.equal(atom(atom('ok')), atom('ok'));
    assert.equal(trusted.atom('ok'), atom('ok'));
    assert.notEqual(atom('ok'), atom('Ok'));
    assert.equal(atom('été').name, 'été');
    assert.ok(Object.isFrozen(atom('ok')));
    assert.equal(`${atom('ok')}`, 'ok');
    assert.equal(util.inspect(atom("it's")), 'atom("it\'s")');
  });

  test('names Erlang refuses are refused', () => {
    const astral = '😀'.repeat(255);
    assert.equal(atom(astral).name, astral);
    for (const [name, error] of [
      [1, TypeError], [null, TypeError], [Symbol('s'), TypeError],
      ['a'.repeat(256), RangeError], ['😀'.repeat(256), RangeError],
      ['a\uD800', RangeError], ['\uDC00a', RangeError],
    ]) {
      assert.throws(() => atom(name), error, String(name?.toString().slice(0, 10)));
    }
  });

  test('isAtom takes true and false for the atoms they are', () => {
    const cases = [
      [atom('ok'), undefined, true], [atom('ok'), 'ok', true], [atom('ok'), 'error', false],
      [true, 'true', true], [false, undefined, true], [true, 'false', false],
      ['ok', 'ok', false], [null, undefined, false], [Buffer.from('ok'), 'ok', false],
    ];
    for (const [value, name, expected] of cases) assert.equal(isAtom(value, name), expected, `${util.inspect(value)} ${name}`);
  });

  test('the term bytes of an atom: SMALL_ATOM_UTF8_EXT, ATOM_UTF8_EXT beyond 255 bytes', () => {
    assert.deepEqual([...atomTermBytes(atom('ok'))], [119, 2, 111, 107]);
    assert.deepEqual([...atomTermBytes(atom('é'))], [119, 2, 195, 169]);
    const long = atomTermBytes(atom('é'.repeat(200)));
    assert.deepEqual([...long.subarray(0, 3)], [118, 1, 144]);
    assert.equal(long.length, 403);
    assert.equal(atomTermBytes(atom('ok')), atomTermBytes(atom('ok')));
    // The decoder's atoms are not checked, but what cannot be written is refused.
    assert.throws(() => atomTermBytes(trusted.atom('\uFFFD'.repeat(30000))), RangeError);
  });

  test('the atom table forgets atoms nothing holds, and keeps those that are held', async () => {
    const held = atom('held-across-collections');
    const before = atomTableSize();
    for (let i = 0; i < 20000; i += 1) trusted.atom(`hostile-${i}`);
    assert.ok(atomTableSize() >= before + 20000);
    for (let round = 0; round < 100 && atomTableSize() > before + 1000; round += 1) {
      gc();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    // Only the most recently made atoms may still be held.
    assert.ok(atomTableSize() <= before + 1000, `${atomTableSize()} atoms left of ${before + 20000}`);
    assert.equal(atom('held-across-collections'), held);
  });
});

describe('tuples, lists, floats, bit strings', () => {
  test('a tuple is an Array of its elements', () => {
    const t = tuple(atom('ok'), 1);
    const [tag, value] = t;
    assert.equal(tag, atom('ok'));
    assert.equal(value, 1);
    assert.ok(Array.isArray(t) && t instanceof Tuple);
    assert.deepEqual([tuple().length, tuple(5).length, tuple(5)[0], new Tuple(2).length], [0, 1, 5, 2]);
    assert.ok(isTuple(Tuple.of(1, 2), 2));
    assert.ok(isTuple(t.map((x) => x)));
    assert.ok(!isTuple([1, 2]) && !isTuple(t, 3));
    const made = trusted.newTuple(2);
    made[0] = 1;
    made[1] = 2;
    assert.ok(termEquals(made, tuple(1, 2)));
  });

  test('an improper list has elements and a tail that is no list', () => {
    const list = new ImproperList([1, 2], atom('t'));
    assert.deepEqual(list.elements, [1, 2]);
    assert.equal(list.tail, atom('t'));
    assert.ok(termEquals(new ImproperList([1], tuple(2)), new ImproperList([1], tuple(2))));
    for (const [elements, tail] of [[[], 1], [tuple(1), 2], ['ab', 1], [[1], []], [[1], [2]], [[1], list]]) {
      assert.throws(() => new ImproperList(elements, tail), TypeError, util.inspect([elements, tail]));
    }
  });

  test('floats come back as plain numbers unless they would encode as integers', () => {
    for (const [value, wrapped] of [[1.5, false], [1e300, false], [2 ** 53, false], [NaN, false], [-Infinity, false],
      [0, true], [-0, true], [1, true], [-3e9, true], [2 ** 53 - 1, true]]) {
      const result = trusted.floatValue(value);
      assert.equal(result instanceof Float, wrapped, String(value));
      assert.ok(Object.is(Number(result), value));
    }
    assert.ok(Object.is(float(-0).value, -0));
    assert.equal(float(2) + 1, 3);
    assert.equal(util.inspect([float(-0), float(1)]), '[ float(-0), float(1) ]');
    assert.throws(() => float('1'), TypeError);
  });

  test('integers come back as numbers where they are safe, bigints beyond', () => {
    for (const [value, expected] of [[5n, 5], [-0x80000000n, -0x80000000], [2n ** 40n, 2 ** 40],
      [2n ** 53n - 1n, 2 ** 53 - 1], [-(2n ** 53n) + 1n, -(2 ** 53) + 1], [2n ** 53n, 2n ** 53n], [-(2n ** 53n), -(2n ** 53n)],
      [2 ** 40, 2 ** 40], [-0, 0], [7, 7], [2n ** 70n, 2n ** 70n]]) {
      assert.ok(Object.is(trusted.integerValue(value), expected), String(value));
    }
  });

  test('a bit string keeps its used bits only, in its own copy', () => {
    const input = Buffer.from([0xab, 0xff]);
    const bits = new BitString(input, 3);
    assert.deepEqual([...bits.bytes], [0xab, 0xe0]);
    assert.equal(input[1], 0xff);
    assert.equal(bits.bitLength, 11);
    assert.ok(termEquals(bits, trusted.bitString(Buffer.from([0xab, 0xe7]), 3)));
    assert.ok(!termEquals(bits, trusted.bitString(Buffer.from([0xab, 0xe0]), 4)));
    for (const [bytes, count] of [[Buffer.alloc(0), 1], [Buffer.from([1]), 0], [Buffer.from([1]), 8], ['a', 1]]) {
      assert.throws(() => new BitString(bytes, count), util.inspect([bytes, count]));
    }
  });
});

describe('identifiers', () => {
  test('fields are checked, and nodes and names become atoms', () => {
    const pid = new Pid('a@b', 4294967295, 0, 7);
    assert.deepEqual({ ...pid }, { node: atom('a@b'), id: 4294967295, serial: 0, creation: 7 });
    assert.equal(new Reference(atom('a@b'), 1, [1, 2, 3, 4, 5]).id.length, 5);
    // No words, as decode gives a NEW_REFERENCE_EXT of none: NEWER_REFERENCE_EXT of 0
    // words, which Erlang/OTP reads.
    const empty = etf.decode(Buffer.from([131, 114, 0, 0, 119, 1, 110, 0]), { erlangTypes: true });
    assert.deepEqual(new Reference('n', 0, []), empty);
    assert.deepEqual([...etf.encode(empty)], [131, 90, 0, 0, 119, 1, 110, 0, 0, 0, 0]);
    assert.equal(new ExternalFunction('lists', 'map', 2).fun, atom('map'));
    const refused = [
      () => new Pid(1, 0, 0, 0), () => new Pid('n', -1, 0, 0), () => new Pid('n', 0, 2 ** 32, 0), () => new Pid('n', 0, 0, 1.5),
      () => new Port('n', -1, 0), () => new Port('n', 2n ** 64n, 0), () => new Port('n', 2 ** 53, 0),
      () => new Reference('n', 0, [1, 2, 3, 4, 5, 6]), () => new Reference('n', 0, 'ab'), () => new Reference('n', 0, [-1]),
      () => new ExternalFunction('m', 'f', 256), () => new ExternalFunction('m', true, 1),
    ];
    for (const make of refused) assert.throws(make, /./, make.toString());
  });

  test("a port's id is a number where it is safe, a bigint beyond", () => {
    assert.equal(new Port('n', 5n, 0).id, 5);
    assert.equal(new Port('n', 2n ** 60n, 0).id, 2n ** 60n);
    assert.ok(termEquals(new Port('n', 5n, 0), new Port('n', 5, 0)));
  });
});

describe('termKey', () => {
  // Each group is one Erlang term under the erlangTypes encoding; every group differs
  // from every other.
  const groups = [
    ['abc', Buffer.from('abc'), new Uint8Array([97, 98, 99]), new DataView(new Uint8Array([0, 97, 98, 99]).buffer, 1)],
    ['é', Buffer.from('é')],
    [Buffer.from([0xe9])],
    ['', Buffer.alloc(0)],
    ['\uD800', Buffer.from([0xef, 0xbf, 0xbd])],
    // A binary whose text looks like a structured key stays a binary.
    [Buffer.from('\uE000t2:i1;i2;')],
    [1, 1n],
    [0, -0, 0n],
    [2 ** 40, 2n ** 40n],
    [2n ** 53n],
    [-(2 ** 31), -(2n ** 31n)],
    [2n ** 64n],
    [float(1)],
    [float(0)],
    [float(-0)],
    [float(2 ** 40)],
    [1.5, float(1.5)],
    [2 ** 53, float(2 ** 53)],
    [NaN, float(NaN)],
    [atom('a')],
    [true, atom('true')],
    [false, atom('false')],
    [null, undefined, atom('nil')],
    [atom('undefined')],
    [tuple()],
    [tuple(1, 2), tuple(1n, 2)],
    [tuple(tuple(1), 2)],
    [tuple(1, tuple(2))],
    [[]],
    [[1, 2], [1n, 2]],
    [[97, 98, 99]],
    [[[1], 2]],
    [new ImproperList([1], 2)],
    [new ImproperList([1, 2], 3)],
    [new ImproperList([1], tuple(2))],
    [{ a: 1, b: 2 }, { b: 2, a: 1 }, new Map([['b', 2], [Buffer.from('a'), 1]]), new TermMap([['a', 1], ['b', 2]])],
    [{ 1: 'x' }, new Map([[1, 'x']])],
    [new Map([['1', 'x']])],
    [new Map([[tuple(1), 2]]), new TermMap([[tuple(1n), 2]])],
    [{}, new Map(), new TermMap()],
    [new Pid('a@b', 1, 2, 3)],
    [new Pid('a@b', 1, 2, 4)],
    [new Port('a@b', 1, 2)],
    // Erlang pads a reference's words with zeros: [2,3] =:= [2,3,0].
    [new Reference('a@b', 1, [2, 3]), new Reference('a@b', 1, [2, 3, 0, 0])],
    [new Reference('a@b', 1, [2, 3, 1])],
    [new Reference('a@b', 1, []), new Reference('a@b', 1, [0])],
    [new ExternalFunction('m', 'f', 1)],
    [new BitString(Buffer.from([1]), 1)],
  ];

  test('equal exactly when the terms are =:=', () => {
    const seen = new Map();
    groups.forEach((group, index) => {
      const key = termKey(group[0]);
      for (const member of group) assert.equal(termKey(member), key, `group ${index}: ${util.inspect(member)}`);
      assert.ok(!seen.has(key), `group ${index} has the key of group ${seen.get(key)}`);
      seen.set(key, index);
    });
  });

  test('binaries are Latin-1 strings, atoms themselves, integers numbers where safe', () => {
    assert.equal(termKey('é'), '\u00c3\u00a9');
    assert.equal(termKey(Buffer.from([0, 255])), '\u0000\u00ff');
    assert.equal(termKey(atom('ok')), atom('ok'));
    assert.equal(termKey(2n ** 40n), 2 ** 40);
    assert.equal(termKey(2 ** 53 - 1), 2 ** 53 - 1);
    assert.equal(termKey(2n ** 53n), 2n ** 53n);
    assert.ok(isStructuredKey(termKey(tuple(1))) && !isStructuredKey(termKey('\uE000')));
  });

  test('values that cannot be terms are refused', () => {
    const cyclic = [];
    cyclic.push(cyclic);
    assert.throws(() => termKey(cyclic), { name: 'RangeError', message: 'Reached nesting limit' });
    assert.throws(() => termKey(Symbol('s')), { message: 'Symbols are not supported' });
    assert.throws(() => termKey([() => 1]), { message: 'Functions are not supported' });
  });
});

describe('TermMap', () => {
  test('finds a key by any of its forms and gives keys back as decode makes them', () => {
    const key = tuple(atom('user'), 7);
    const map = new TermMap([['name', 1], [atom('id'), 2], [key, 3], [true, 4], [null, 5], [2 ** 40, 6], [1.5, 7], [float(1), 8]]);
    assert.deepEqual(
      [map.get(Buffer.from('name')), map.get(atom('id')), map.get(tuple(atom('user'), 7n)), map.get(atom('true')),
        map.get(undefined), map.get(2n ** 40n), map.get(float(1.5)), map.get(float(1)), map.get(1), map.get('id')],
      [1, 2, 3, 4, 5, 6, 7, 8, undefined, undefined],
    );
    assert.deepEqual([...map.keys()], [Buffer.from('name'), atom('id'), key, true, atom('nil'), 2 ** 40, 1.5, float(1)]);
    assert.equal([...map.keys()][2], key);
    assert.equal(map.size, 8);
    map.set(Buffer.from('name'), 'again');
    assert.deepEqual([...map.values()].slice(0, 2), ['again', 2]);
    assert.ok(map.delete('name') && !map.has('name') && !map.delete('name'));
    assert.equal(map.size, 7);
    const seen = [];
    map.forEach(function each(value, k, self) { seen.push([value, self === map, this]); }, 'this');
    assert.deepEqual(seen[0], [2, true, 'this']);
    map.clear();
    assert.equal(map.size, 0);
  });

  test('behaves as a Map of canonical keys under any sequence of changes', () => {
    // Small and large maps take different paths (scanning, the index, compaction).
    let seed = 7;
    const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
    const keyOf = (n) => [n, `k${n}`, tuple(n), atom(`a${n}`), float(n), Buffer.from(`k${n}`)][n % 6];
    for (const range of [6, 40, 300]) {
      const map = new TermMap();
      const model = new Map();
      for (let step = 0; step < 3000; step += 1) {
        const key = keyOf(random(range));
        // Deletions outnumber additions at the end, so that holes pile up and are compacted.
        if (random(3) < (step > 2000 ? 2 : 1)) {
          assert.equal(map.delete(key), model.delete(termKey(key)));
        } else {
          map.set(key, step);
          model.set(termKey(key), step);
        }
        if (step % 97 === 0) {
          assert.equal(map.size, model.size);
          assert.deepEqual([...map].map(([k, v]) => [termKey(k), v]), [...model]);
        }
        assert.equal(map.get(key), model.get(termKey(key)));
      }
    }
  });

  test("the decoder's entries: duplicate keys keep the first place and the last value", () => {
    for (const count of [3, 40]) {
      const canon = Array.from({ length: count }, (_, i) => `k${i}`);
      canon.push('k0', 'k1');
      const values = canon.map((_, i) => i);
      const map = trusted.termMap(canon, values, null);
      assert.equal(map.get('k0'), count);
      assert.equal(map.size, count);
      const entries = [...map];
      assert.deepEqual(entries[0], [Buffer.from('k0'), count]);
      assert.deepEqual(entries[1], [Buffer.from('k1'), count + 1]);
    }
    const structured = termKey(tuple(1));
    const original = tuple(1);
    const map = trusted.termMap([atom('a'), structured, 5], [1, 2, 3], new Map([[structured, original]]));
    map.delete(5);
    const { size, canon, values, structured: originals } = entriesOf(map);
    assert.equal(size, 2);
    assert.deepEqual(canon, [atom('a'), structured, HOLE]);
    assert.deepEqual(values.slice(0, 2), [1, 2]);
    assert.equal(originals.get(structured), original);
    assert.equal(map.get(tuple(1n)), 2);
  });

  test('shows its entries as a Map does', () => {
    assert.equal(util.inspect(new TermMap([[atom('a'), tuple(1)]])), "TermMap(1) { atom('a') => Tuple(1) [ 1 ] }");
    assert.equal(Object.prototype.toString.call(new TermMap()), '[object TermMap]');
    assert.throws(() => new TermMap([1]), TypeError);
  });
});
