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
