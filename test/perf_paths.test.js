'use strict';
// The decoder makes strings through three host calls (one-byte, UTF-16, UTF-8) and reuses
// map keys within a call; the encoder writes strings in one pass into room it guesses.
// Whatever path a value takes, the caller must see what the host's UTF-8 call would give.
const test = require('node:test');
const assert = require('node:assert/strict');
const etf = require('..');

function binary(bytes) {
  const head = Buffer.from([131, 109, 0, 0, 0, 0]);
  head.writeUInt32BE(bytes.length, 2);
  return Buffer.concat([head, Buffer.from(bytes)]);
}

// Lengths around the stack scratch (256 units) and the 8- and 32-byte ASCII scan blocks.
const LENGTHS = [0, 1, 7, 8, 9, 31, 32, 33, 255, 256, 257, 1000, 70000];

function repeatTo(text, bytes) {
  let out = '';
  while (Buffer.byteLength(out) < bytes) out += text;
  return out;
}

test('binaries decode exactly as the host decodes their UTF-8', async (t) => {
  const pieces = {
    ascii: 'ab c',
    latin: 'héllo ',
    cyrillic: 'привет ',
    cjk: '日本語',
    emoji: 'a😀',
    'NUL and DEL': '\u0000\u007f',
    'byte order mark': '\ufeffx',
  };
  for (const [name, piece] of Object.entries(pieces)) {
    await t.test(name, () => {
      for (const length of LENGTHS) {
        const text = repeatTo(piece, length);
        assert.equal(etf.decode(binary(Buffer.from(text))), text, `${name} at ${length} bytes`);
      }
    });
  }
});

test('bytes that are not well-formed UTF-8 get the host\'s replacement characters', () => {
  const bad = [
    [0x80], [0xbf, 0x41], [0xc0, 0x80], [0xc1, 0xbf], [0xc2], [0xc2, 0x41], [0xe0, 0x80, 0x80],
    [0xe0, 0x9f, 0xbf], [0xed, 0xa0, 0x80], [0xed, 0xbf, 0xbf], [0xe2, 0x82], [0xf0, 0x8f, 0xbf, 0xbf],
    [0xf4, 0x90, 0x80, 0x80], [0xf5, 0x80, 0x80, 0x80], [0xff], [0xf0, 0x9f, 0x98], [0xf0, 0x9f, 0x98, 0x41],
  ];
  for (const sequence of bad) {
    // The fault alone, behind ASCII, before ASCII, and deep inside long non-ASCII text.
    const forms = [sequence, [0x61, ...sequence], [...sequence, 0x62],
      [...Buffer.from(repeatTo('é', 600)), ...sequence, ...Buffer.from('ü')]];
    for (const bytes of forms) {
      const input = Buffer.from(bytes);
      assert.equal(etf.decode(binary(input)), input.toString('utf8'), `bytes ${input.toString('hex')}`);
    }
  }
});

// A small seeded generator, so that a failure names a case that can be run again.
function generator(seed) {
  let state = seed >>> 0;
  return (bound) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state % bound;
  };
}

// Text with runs of one encoded length, as real scripts have, ASCII spaces between.
function randomUtf8(next, bytes) {
  const starts = [0x20, 0x80, 0x800, 0x10000];
  const spans = [0x5f, 0x780, 0xd000, 0x100000];
  const parts = [];
  let length = 0;
  let kind = 0;
  while (length < bytes) {
    if (next(4) === 0) kind = next(4);
    let codePoint = starts[kind] + next(spans[kind]);
    if (codePoint >= 0xd800 && codePoint <= 0xdfff) codePoint += 0x800;
    const piece = Buffer.from(String.fromCodePoint(codePoint));
    parts.push(piece);
    length += piece.length;
  }
  return Buffer.concat(parts);
}

const FAULTS = [[0x80], [0xbf], [0xc0, 0x80], [0xc2], [0xe0, 0x9f, 0x80], [0xe2, 0x82], [0xed, 0xa0, 0x80],
  [0xf0, 0x8f, 0x80, 0x80], [0xf4, 0x90, 0x80, 0x80], [0xf0, 0x9f, 0x98], [0xf8], [0xff]];

test('random text of every length up to 100 and beyond decodes as the host decodes it', () => {
  const next = generator(1);
  const lengths = [...Array(101).keys(), 1000, 4099, 65536 + 7];
  for (const length of lengths) {
    for (let round = 0; round < 8; round += 1) {
      const valid = randomUtf8(next, length);
      assert.equal(etf.decode(binary(valid)), valid.toString('utf8'), `valid ${valid.toString('hex')}`);
      // The same text with one fault in it, anywhere.
      const fault = Buffer.from(FAULTS[next(FAULTS.length)]);
      const at = next(valid.length + 1);
      const invalid = Buffer.concat([valid.subarray(0, at), fault, valid.subarray(at)]);
      assert.equal(etf.decode(binary(invalid)), invalid.toString('utf8'), `invalid ${invalid.toString('hex')}`);
    }
  }
});

test('a fault at every offset of the 16-byte blocks gets the host\'s replacement characters', () => {
  const next = generator(2);
  // ASCII, 2-, 3- and 4-byte text before and after the fault.
  const backgrounds = ['a', 'é', '日', '😀'].map((piece) => Buffer.from(repeatTo(piece, 80)));
  for (const background of backgrounds) {
    for (const faultBytes of FAULTS) {
      const fault = Buffer.from(faultBytes);
      for (let offset = 0; offset < 48; offset += 1) {
        // Cut the background at a character boundary at or before the offset, pad with ASCII.
        let cut = offset;
        while (cut > 0 && (background[cut] & 0xc0) === 0x80) cut -= 1;
        const before = Buffer.concat([background.subarray(0, cut), Buffer.alloc(offset - cut, 0x2d)]);
        const after = randomUtf8(next, next(40));
        for (const bytes of [Buffer.concat([before, fault, after]), Buffer.concat([before, fault])]) {
          assert.equal(etf.decode(binary(bytes)), bytes.toString('utf8'), `bytes ${bytes.toString('hex')}`);
        }
      }
    }
  }
});

test('the largest and smallest well-formed sequences of each length decode', () => {
  const edges = ['\u0080', '\u07ff', '\u0800', '\ud7ff', '\ue000', '\uffff', '\u{10000}', '\u{10ffff}'];
  for (const text of edges) assert.equal(etf.decode(binary(Buffer.from(text))), text);
});

test('atom text takes the same paths as binaries, by its tag', () => {
  const atom = (tag, bytes) => Buffer.from([131, tag, ...(tag === 118 ? [0, bytes.length] : [bytes.length]), ...bytes]);
  const cases = [
    [atom(119, [...Buffer.from('naïve')]), 'naïve'],
    [atom(118, [...Buffer.from('日本')]), '日本'],
    [atom(119, [0xe9]), '\ufffd'],
    [atom(115, [0x63, 0xe9]), 'cé'], // SMALL_ATOM_EXT is Latin-1
  ];
  for (const [input, expected] of cases) assert.equal(etf.decode(input), expected);
});

function map(pairs) {
  const head = Buffer.from([116, 0, 0, 0, 0]);
  head.writeUInt32BE(pairs.length, 1);
  return Buffer.concat([head, ...pairs.flat()]);
}
const bin = (text) => binary(Buffer.from(text, 'latin1')).subarray(1);
const atomKey = (tag, bytes) => Buffer.from([tag, bytes.length, ...bytes]);
const small = (n) => Buffer.from([97, n]);
const list = (...terms) => {
  const head = Buffer.from([131, 108, 0, 0, 0, 0]);
  head.writeUInt32BE(terms.length, 2);
  return Buffer.concat([head, ...terms, Buffer.from([106])]);
};

test('map keys made once per call still name the right properties', () => {
  // Keys of equal length and equal first and last bytes, keys that are prefixes of
  // others, and many distinct keys, so that cache slots are shared and replaced.
  const names = ['ab', 'abc', 'abcab', 'a-b', 'a_b', 'x'.repeat(32), 'x'.repeat(33), ''];
  for (let i = 0; i < 600; i += 1) names.push(`k${i}`);
  const expected = Object.fromEntries(names.map((name, i) => [name, i % 200]));
  const oneMap = map(names.map((name, i) => [bin(name), small(i % 200)]));
  const decoded = etf.decode(list(oneMap, oneMap, oneMap));
  assert.deepStrictEqual(decoded, [expected, expected, expected]);
  assert.deepStrictEqual(Object.keys(decoded[2]), Object.keys(expected));
});

test('a cached key keeps the last pair winning and its text per encoding', () => {
  const e9 = [0xe9];
  const cases = [
    // SMALL_ATOM_EXT reads the byte as Latin-1, a binary as UTF-8: two different keys.
    [list(map([[atomKey(115, e9), small(1)], [bin('\u00e9'), small(2)]])), [{ 'é': 1, '\ufffd': 2 }]],
    [list(map([[bin('a'), small(1)], [atomKey(119, [0x61]), small(2)], [bin('a'), small(3)]])), [{ a: 3 }]],
    // Atoms true and null are not strings, but as keys they still name "true" and "null".
    [list(map([[atomKey(119, [...Buffer.from('true')]), small(1)], [bin('true'), small(2)]])), [{ true: 2 }]],
    [list(map([[bin('__proto__'), small(1)]]), map([[bin('__proto__'), small(2)], [bin('x'), small(3)]])),
      [JSON.parse('{"__proto__":1}'), JSON.parse('{"__proto__":2,"x":3}')]],
  ];
  for (const [input, expected] of cases) {
    const decoded = etf.decode(input);
    assert.deepStrictEqual(decoded, expected, input.toString('hex'));
    for (const object of decoded) assert.equal(Object.getPrototypeOf(object), Object.prototype);
  }
});

test('strings encode to their exact UTF-8, whatever their length and content', () => {
  const lone = ['\ud800', 'a\udc00b', '\udbff\udbff'];
  const texts = [...lone];
  for (const piece of ['a', 'é', '日', '😀', 'aé日😀']) {
    for (const length of LENGTHS) texts.push(repeatTo(piece, length));
  }
  for (const text of texts) {
    const utf8 = Buffer.from(text, 'utf8');
    const expected = Buffer.concat([Buffer.from([131, 109, 0, 0, 0, 0]), utf8]);
    expected.writeUInt32BE(utf8.length, 2);
    assert.deepStrictEqual(etf.encode(text), expected, `length ${text.length}`);
  }
  // Many strings, so that the room taken for each crosses the output's growth steps.
  const many = Array.from({ length: 3000 }, (_, i) => repeatTo('ü日', i % 50));
  assert.deepStrictEqual(etf.decode(etf.encode(many)), many);
});

// Inputs of some size go through the decoder's tape: one native pass, then a JavaScript
// builder. These terms are long enough for it and mix what its bookkeeping must keep apart.
const term = {
  bin: (text) => { const b = Buffer.from(text); const h = Buffer.alloc(5); h[0] = 109; h.writeUInt32BE(b.length, 1); return Buffer.concat([h, b]); },
  atom: (tag, bytes) => Buffer.from([tag, ...(tag === 100 || tag === 118 ? [0, bytes.length] : [bytes.length]), ...bytes]),
  list: (items) => { const h = Buffer.alloc(5); h[0] = 108; h.writeUInt32BE(items.length, 1); return Buffer.concat([h, ...items, Buffer.from([106])]); },
  map: (pairs) => { const h = Buffer.alloc(5); h[0] = 116; h.writeUInt32BE(pairs.length, 1); return Buffer.concat([h, ...pairs.flat()]); },
  smallBig: (sign, digits) => Buffer.from([110, digits.length, sign, ...digits]),
  whole: (inner) => Buffer.concat([Buffer.from([131]), inner]),
};
const PADDING = term.bin('padding that makes the input long enough for the tape');

test('map keys keep assignment semantics, and "__proto__" becomes an own property', () => {
  const input = term.whole(term.map([
    [term.bin('__proto__'), term.bin('from a binary')],
    [term.atom(119, [...Buffer.from('__proto__')]), term.bin('from an atom, last pair wins')],
    [term.list([term.bin('__proto__')]), PADDING],       // converted as ToPropertyKey does
    [term.list([term.bin('a'), term.bin('b')]), Buffer.from([97, 1])],
    [Buffer.from([97, 7]), Buffer.from([97, 2])],
    [term.atom(100, [0xe9]), Buffer.from([97, 3])],      // Latin-1 'é'
    [term.atom(118, [0xc3, 0xa9]), Buffer.from([97, 4])], // UTF-8 'é', the same property
    [term.atom(100, [0xc3, 0xa9]), Buffer.from([97, 5])], // Latin-1 'Ã©', another one
  ]));
  const value = etf.decode(input);
  assert.equal(Object.getPrototypeOf(value), Object.prototype);
  assert.deepEqual(Object.getOwnPropertyNames(value), ['7', '__proto__', 'a,b', 'é', 'Ã©']);
  assert.deepEqual(Object.getOwnPropertyDescriptor(value, '__proto__'),
    { value: PADDING.subarray(5).toString(), writable: true, enumerable: true, configurable: true });
  assert.deepEqual([value['a,b'], value[7], value['é'], value['Ã©']], [1, 2, 4, 5]);
});

test('big integers on both sides of 64 bits, plain and as strings', () => {
  const cases = [
    [[0, []], 0n], [[1, []], 0n], [[1, [0]], 0n], [[0, [255]], 255n], [[1, [1, 0, 0, 0, 0, 0, 0, 128]], -(2n ** 63n + 1n)],
    [[0, Array(8).fill(255)], 2n ** 64n - 1n], [[1, Array(8).fill(255)], 1n - 2n ** 64n],
    [[0, [0, 0, 0, 0, 0, 0, 0, 0, 1]], 2n ** 64n], [[1, [...Array(8).fill(0), 1]], -(2n ** 64n)],
  ];
  const input = term.whole(term.list([PADDING, ...cases.map(([[sign, digits]]) => term.smallBig(sign, digits))]));
  const expected = cases.map(([, big]) => big);
  assert.deepEqual(etf.decode(input).slice(1), expected);
  assert.deepEqual(etf.decode(input, { bigintsAsStrings: true }).slice(1), expected.map(String));
});

test('all kinds of text in one term, with repeated atoms and keys', () => {
  const texts = ['plain', 'naïve', '日本語😀', 'x'.repeat(5000), 'é'.repeat(3000), ''];
  const invalid = Buffer.from([0x61, 0xc3, 0x28, 0xff]);
  const items = [...texts.map(term.bin), term.bin(invalid), term.atom(100, [0x6f, 0xe9]), term.atom(119, [0x6f, 0xc3, 0xa9])];
  const pair = (k) => [term.bin(k), term.atom(119, [...Buffer.from('ok')])];
  const maps = Array.from({ length: 3 }, () => term.map([pair('id'), pair('名前'), pair('k'.repeat(40))]));
  const value = etf.decode(term.whole(term.list([...items, ...items, ...maps])));
  const once = [...texts, invalid.toString('utf8'), 'oé', 'oé'];
  const map = { id: 'ok', 名前: 'ok', ['k'.repeat(40)]: 'ok' };
  assert.deepEqual(value, [...once, ...once, map, map, map]);
});

test('a decode started from inside a decode (by a key\'s toString) gets its own tape', () => {
  const inner = etf.encode({ inner: [1, 2.5, 'text'], pad: 'p'.repeat(60) });
  const outer = term.whole(term.map([[term.list([term.bin('k')]), PADDING], [term.bin('after'), Buffer.from([97, 9])]]));
  const seen = [];
  const { toString } = Array.prototype;
  Array.prototype.toString = function converting() {
    seen.push(etf.decode(inner));
    return 'converted';
  };
  let value;
  try {
    value = etf.decode(outer);
  } finally {
    Array.prototype.toString = toString;
  }
  assert.deepEqual(value, { converted: PADDING.subarray(5).toString(), after: 9 });
  assert.deepEqual(seen, [{ inner: [1, 2.5, 'text'], pad: 'p'.repeat(60) }]);
});

test('text on both sides of the length that the tape pools decodes in every encoding', () => {
  // 12 units are pooled, 13 are made on their own; UTF-8 is measured in units, not bytes.
  const texts = [];
  for (const length of [11, 12, 13, 14]) {
    texts.push('a'.repeat(length), 'é'.repeat(length), '日'.repeat(length), 'a😀'.repeat(length / 2 | 0));
  }
  const latin1Atom = term.atom(100, Array(13).fill(0xe9));
  const keys = texts.map((text) => [term.bin(text), Buffer.from([97, text.length])]);
  const input = term.whole(term.list([...texts.map(term.bin), latin1Atom, term.map(keys), term.map(keys)]));
  const map = Object.fromEntries(texts.map((text) => [text, text.length]));
  assert.deepEqual(etf.decode(input), [...texts, 'é'.repeat(13), map, map]);
});

test('a string kept from a large decode does not keep the decode\'s other text alive', () => {
  const v8 = require('node:v8');
  const vm = require('node:vm');
  if (typeof globalThis.gc !== 'function') v8.setFlagsFromString('--expose-gc');
  const gc = globalThis.gc ?? vm.runInNewContext('gc');
  // One 30-character string, then about 50 MB of text in pieces of 12 and 20 characters.
  const kept = 'k'.repeat(30);
  const sizes = [12, 20];
  const pieces = 1_600_000;
  let length = 1 + 5 + 5 + kept.length + 1;
  for (let i = 0; i < pieces; i += 1) length += 5 + sizes[i & 1];
  const input = Buffer.alloc(length, 0x78);
  let at = input.writeUInt8(131, 0);
  at = input.writeUInt8(108, at);
  at = input.writeUInt32BE(pieces + 1, at);
  const writeBinary = (size) => { at = input.writeUInt8(109, at); at = input.writeUInt32BE(size, at) + size; };
  writeBinary(kept.length);
  input.write(kept, at - kept.length, 'latin1');
  for (let i = 0; i < pieces; i += 1) writeBinary(sizes[i & 1]);
  input.writeUInt8(106, at);

  gc();
  const before = process.memoryUsage().heapUsed;
  let value = etf.decode(input);
  const survivor = value[0];
  assert.equal(value.length, pieces + 1);
  value = null;
  gc();
  const growth = process.memoryUsage().heapUsed - before;
  assert.equal(survivor, kept);
  // The other text alone is 25 MB even in one-byte form; a kept string pinning it shows.
  assert.ok(growth < 8 * 2 ** 20, `${(growth / 2 ** 20).toFixed(1)} MB still held`);
});

test('large ASCII text is its own copy: same text, free of the input, at and around every size boundary', () => {
  const binaryTerm = (bytes) => Buffer.concat([Buffer.from([109, 0, 0, 0, 0]), bytes]);
  for (const size of [(1 << 18) - 1, 1 << 18, (1 << 20) + 3]) {
    const text = Buffer.alloc(size);
    for (let i = 0; i < size; i += 1) text[i] = 0x20 + ((i * 7) % 95);
    const term = binaryTerm(text);
    term.writeUInt32BE(size, 1);
    // Two of them in a list and one as a map value, so that more than one lives at once.
    const input = Buffer.concat([Buffer.from([131, 108, 0, 0, 0, 3]), term, term,
      Buffer.from([116, 0, 0, 0, 1, 109, 0, 0, 0, 1, 0x6b]), term, Buffer.from([106])]);
    const value = etf.decode(input);
    const expected = text.toString('latin1');
    input.fill(0x41);
    assert.equal(value[0], expected, `size ${size}`);
    assert.equal(value[1], expected);
    assert.deepEqual(value[2], { k: expected });
  }
  // Behind another term, in a view that starts inside its buffer, in a typed array that
  // is no Buffer, and inside a compressed envelope (text that is not in the input).
  const text = 'q'.repeat((1 << 20) + 3);
  const term = etf.encode(text);
  const several = Buffer.concat([etf.encode([1, 2]), term, term]);
  assert.deepEqual(etf.decodeMultiple(several), [[1, 2], text, text]);
  const inside = Buffer.concat([Buffer.from('xyz'), term]);
  assert.equal(etf.decode(inside.subarray(3)), text);
  assert.equal(etf.decode(new Uint8Array(inside.buffer, inside.byteOffset + 3, term.length)), text);
  assert.equal(etf.decode(etf.encode(text, { compress: true })), text);
  // Text with one byte beyond ASCII keeps its UTF-8 rules, invalid UTF-8 included.
  const nonAscii = Buffer.alloc(1 << 18, 0x61);
  nonAscii[nonAscii.length - 1] = 0xff;
  const input = Buffer.concat([Buffer.from([131, 109, 0, 4, 0, 0]), nonAscii]);
  assert.equal(etf.decode(input), nonAscii.toString('utf8'));
});
