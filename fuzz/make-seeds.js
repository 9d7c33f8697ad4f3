#!/usr/bin/env node
'use strict';
// Writes the seed corpora of the fuzz targets into fuzz/seeds/<target>/: terms that
// Erlang/OTP made (through test/interop/erlang_peer.escript), terms written by hand for
// the decoder's edge cases, old float texts, and value programs for the encode target
// (the format of fuzz/value_builder.h). Run once after changing it; the output is
// checked in. Needs escript (erlang-base).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { deflateSync } = require('node:zlib');

const seedsDir = path.join(__dirname, 'seeds');
const peer = path.join(__dirname, '..', 'test', 'interop', 'erlang_peer.escript');
const MAX_SEED_BYTES = 4096;

const u16 = (n) => [(n >>> 8) & 255, n & 255];
const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const text = (s) => [...Buffer.from(s, 'latin1')];
const term = (...bytes) => Buffer.from([131, ...bytes.flat(Infinity)]);
const envelope = (inner) => [80, ...u32(inner.length), ...deflateSync(Buffer.from(inner.flat(Infinity)))];
const smallAtom = (s) => [119, s.length, ...text(s)];
const NODE = smallAtom('nod');

function writeCorpus(target, entries, maxBytes = MAX_SEED_BYTES) {
  const dir = path.join(seedsDir, target);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, bytes] of entries) {
    if (bytes.length > maxBytes) continue;
    fs.writeFileSync(path.join(dir, name), bytes);
  }
  console.log(`${target}: ${fs.readdirSync(dir).length} seeds`);
}

function erlangCorpus() {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-seeds-')), 'corpus.json');
  const run = spawnSync('escript', [peer, 'gen', out, '11'], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`escript failed: ${run.stderr || run.error}`);
  return JSON.parse(fs.readFileSync(out, 'utf8'));
}

// A few terms of each kind, spread over the corpus, in every distinct form.
function erlangTerms(corpus, perKind) {
  const byKind = new Map();
  for (const entry of corpus.terms) {
    if (!byKind.has(entry.kind)) byKind.set(entry.kind, []);
    byKind.get(entry.kind).push(entry);
  }
  const picked = [];
  for (const [kind, entries] of byKind) {
    const step = Math.max(1, Math.floor(entries.length / perKind));
    for (let i = 0; i < entries.length && i / step < perKind; i += step) {
      const seen = new Set();
      for (const [form, base64] of Object.entries(entries[i].forms)) {
        if (seen.has(base64)) continue;
        seen.add(base64);
        picked.push([`erl-${kind}-${i}-${form}`, Buffer.from(base64, 'base64')]);
      }
    }
  }
  return picked;
}

// The decoder's edge cases, one term each.
const handmadeTerms = [
  ['pid', term(103, NODE, u32(1), u32(2), 3)],
  ['pid-limits', term(88, NODE, u32(32767), u32(8191), u32(0xffffffff))],
  ['port', term(102, NODE, u32(268435455), 3)],
  ['new-port', term(89, NODE, u32(7), u32(256))],
  ['reference', term(101, NODE, u32(262143), 2)],
  ['new-reference', term(114, u16(2), NODE, 1, u32(5), u32(0xffffffff))],
  ['newer-reference', term(90, u16(3), NODE, u32(9), u32(1), u32(2), u32(3))],
  ['empty-reference', term(114, u16(0), NODE, 0)],
  ['export', term(113, smallAtom('lists'), smallAtom('map'), 97, 2)],
  ['node-true', term(103, smallAtom('true'), u32(1), u32(2), 3)],
  ['big-5', term(110, 1, 0, 5)],
  ['big-minus-5', term(110, 1, 1, 5)],
  ['big-zero', term(110, 0, 0)],
  ['big-negative-zero', term(110, 0, 1)],
  ['big-word', term(110, 8, 0, Array(8).fill(255))],
  ['big-top-zeros', term(110, 3, 0, 1, 0, 0)],
  ['large-big-small', term(111, u32(1), 0, 7)],
  ['large-big-300', term(111, u32(300), 2, Array.from({ length: 300 }, (_, i) => i & 255))],
  ['big-in-map-key', term(116, u32(1), 110, 9, 0, Array(8).fill(0), 1, 97, 1)],
  ['list', term(108, u32(2), 97, 1, 97, 2, 106)],
  ['byte-string', term(107, u16(3), 1, 2, 3)],
  ['tuples', term(104, 2, 104, 0, 105, u32(1), 106)],
  ['map-duplicate-keys', term(116, u32(2), smallAtom('a'), 97, 1, smallAtom('a'), 97, 2)],
  ['map-number-key', term(116, u32(1), 97, 1, 97, 2)],
  ['map-proto-key', term(116, u32(2), 109, u32(9), text('__proto__'), 97, 1, 100, u16(1), text('b'), 97, 2)],
  ['map-list-key', term(116, u32(1), 108, u32(1), 109, u32(9), text('__proto__'), 106, 106)],
  ['atoms', term(104, 5, smallAtom('true'), 100, u16(5), text('false'), 115, 3, text('nil'), 118, u16(4), text('null'), 115, 0)],
  ['binary-invalid-utf8', term(109, u32(3), 0xff, 0xc3, 0x28)],
  ['new-float-nan', term(70, 0x7f, 0xf8, 0, 0, 0, 0, 0, 1)],
  ['old-float', term(99, text('1.5'), Array(28).fill(0))],
  ['old-float-hex', term(99, text('0x1.8p1'), Array(24).fill(0))],
  ['old-float-full-field', term(99, text(`1${'0'.repeat(30)}`))],
  ['envelope', term(envelope([97, 7]))],
  ['envelope-in-envelope', term(envelope(envelope([108, u32(1), 97, 1, 106])))],
  ['envelope-in-list', term(108, u32(2), envelope([97, 1]), 97, 2, 106)],
  ['envelope-map-value', term(116, u32(1), smallAtom('k'), envelope([109, u32(3), text('abc')]))],
  ['deep-lists', term(Array(1000).fill([108, ...u32(1)]), 106, Array(1000).fill(106))],
  ['deep-map-values', term(Array(1000).fill([116, ...u32(1), 97, 1]), 106)],
];

// Big integers of every size class, for the bigintsAsStrings target.
function bigTerms() {
  const picked = handmadeTerms.filter(([name]) => name.startsWith('big') || name.startsWith('large-big'));
  for (const n of [1, 7, 8, 9, 16, 255]) {
    picked.push([`big-${n}-bytes`, term(110, n, n & 1, Array.from({ length: n }, (_, i) => (i * 37 + 11) & 255))]);
  }
  picked.push(['bigs-in-list', term(108, u32(3), 110, 1, 0, 5, 111, u32(2), 1, 0, 1, 110, 0, 0, 106)]);
  return picked;
}

const NAME_CHARS = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@';

// The tape's own boundaries: pooled text against host-made text, names, the small
// integer operand, slots in order, and side values beyond one chunk.
function tapeTerms() {
  const utf8 = (t) => [...Buffer.from(t, 'utf8')];
  const binary = (bytes) => [109, ...u32(bytes.length), ...bytes];
  const list = (items) => [108, ...u32(items.length), ...items.flat(Infinity), 106];
  const map = (pairs) => [116, ...u32(pairs.length), ...pairs.flat(Infinity)];
  const integer = (n) => [98, ...u32(n >>> 0)];
  const utf8Atom = (t) => [118, ...u16(utf8(t).length), ...utf8(t)];
  const event = (i) => map([[smallAtom('id'), 97, i], [smallAtom('name'), binary(text(`n${i}`))],
    [binary(text('k')), 70, 0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18]]);
  return [
    ['texts-at-the-pool-bound', term(list(['a'.repeat(12), 'a'.repeat(13), 'é'.repeat(12), 'é'.repeat(13),
      '€'.repeat(12), '€'.repeat(13), '😀'.repeat(6), '😀'.repeat(7), `${'a'.repeat(11)}😀`].map((t) => binary(utf8(t)))))],
    ['texts-not-utf8', term(list([binary([0xc3]), binary([0xed, 0xa0, 0x80]), binary([0x61, 0xf4, 0x90, 0x80, 0x80])]))],
    ['names-repeated', term(list([event(1), event(2), event(3)]))],
    // Maps expected to have the shape of the map before them in their place, and keys that
    // differ from those expected by the tag alone: an atom for a binary, Latin-1 for UTF-8.
    ['shapes-expected-and-missed', term(list([1, 2, 3, 4].map((i) => map([[binary(text('k')), map([
      [i % 2 ? binary(text('a')) : smallAtom('a'), 97, i], [i > 2 ? [115, 5, ...utf8('tagé')] : [119, 5, ...utf8('tagé')], 97, 0],
      [binary(text('timestamp')), map([[binary(text('a')), 97, i], [binary(utf8('tagé')), 97, 0]])]])]]))))],
    ['names-latin1-and-utf8', term(list([map([[100, u16(1), 0xe9, 97, 1]]), map([[utf8Atom('é'), 97, 2]]),
      map([[binary([0xe9]), 97, 3]]), 100, u16(1), 0xe9, utf8Atom('é')]))],
    ['names-at-the-length-bound', term(map([[binary(text('k'.repeat(32))), 97, 1], [binary(text('k'.repeat(33))), 97, 2],
      [binary([0xff, 0xfe]), 97, 3], [binary([0xff, 0xfe]), 97, 4]]))],
    ['integers-at-the-operand-bound', term(list([2 ** 26 - 1, 2 ** 26, -(2 ** 26), -(2 ** 26) - 1, 2 ** 31 - 1, -(2 ** 31)].map(integer)))],
    ['slots-in-order', term(list([[70, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0], [110, 8, 0, Array(8).fill(255)],
      [70, 0x80, 0, 0, 0, 0, 0, 0, 0], [110, 8, 1, Array(8).fill(1)], [110, 9, 0, Array(9).fill(2)]]))],
    ['keys-converted', term(map([[104, 2, 97, 1, 97, 2, 97, 1], [list([binary(text('__proto__'))]), 97, 2],
      [smallAtom('__proto__'), 97, 3], [119, 9, text('__proto__'), 97, 4], [103, NODE, u32(1), u32(2), 3, 97, 5],
      [116, u32(0), 97, 6], [envelope(binary(text('__proto__'))), 97, 7]]))],
    ['side-values-in-three-chunks', term(envelope(list(Array.from({ length: 8200 }, () => binary(text('s'.repeat(13)))))))],
    ['numbers-only', term(list([97, 1, 70, 0x40, 0, 0, 0, 0, 0, 0, 0]))],
    ['doubles-only', term(104, 2, list([[70, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0], [70, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0],
      [70, 0x80, 0, 0, 0, 0, 0, 0, 0]]), list([[97, 1], [97, 255], [98, ...u32(2 ** 26 - 1)]]))],
    // A map too large for names: its keys are made as property keys, in every encoding.
    ['keys-of-a-wide-map', term(envelope(map([[binary(utf8('é')), 97, 1], [binary([0xff]), 97, 2],
      [100, u16(1), 0xe9, 97, 3], [utf8Atom('日本'), 97, 4], [binary(text('__proto__')), 97, 5], [97, 6, 97, 6],
      [smallAtom('true'), 97, 7], [binary(text('k'.repeat(40))), 97, 8],
      ...Array.from({ length: 300 }, (_, i) => [binary(text(`key_${i}`)), binary(text('v'.repeat(i % 20)))])])))],
    // More names than the module keeps in one generation, so that a new one starts.
    ['names-past-the-generation-bound', term(envelope(list(Array.from({ length: 3000 },
      (_, i) => [119, 3, ...[i % 64, (i >> 6) % 64, (i * 7) % 64].map((c) => NAME_CHARS.charCodeAt(c))]))))],
    ['deep-lists-past-the-bound', term(envelope([Array(1025).fill([108, ...u32(1)]), 106, Array(1025).fill(106)]))],
  ];
}

const acceptedFloatTexts = [
  '1.00000000000000000000e+00', '-2.50000000000000000000e+01', '0.1', '1e23', '9007199254740993',
  '9007199254740995', '1e308', '1.8e308', '-1e400', '1e-400', '-1e-400', '4.9406564584124654e-324',
  '-0', '+5', '5.', '.5', '+.5', '1_000.000_1', '1e1_0', '0x1.8p1', '0X1P-1074', '0x1e3', '0xA_b',
  '0x.8', '0x1', '0x1p1024', '-0x1p1024', '0x1.0000000000000000p0', '0x1.00000000000008p0',
  '0x1.000000000000080000001p0', 'inf', 'INF', 'Infinity', '+inf', '-infinity', 'nan', 'NaN', '-nan',
  `1${'0'.repeat(30)}`, '2.2250738585072011e-308', '1.7976931348623157e308', '123456789012345678901234567890',
];
const rejectedFloatTexts = [
  '', '.', 'e5', '1e', '1e+', '+', '-', '--1', '+-1', '1.0f', '1,5', '_1', '1_', '1__0', '1_.5', '1._5',
  '1_e5', '1e_5', '0x', '0x.', '0x_1', '0x1p', 'infinit', 'infinityx', 'nan0', ' 1', '1 ',
];

function oldFloatSeeds(corpus) {
  const seeds = [];
  const all = [...acceptedFloatTexts, ...rejectedFloatTexts];
  all.forEach((t, i) => seeds.push([`text-${i}`, Buffer.from(t, 'latin1')]));
  const erlangFloats = corpus.terms.filter((entry) => entry.kind === 'old_float');
  for (let i = 0; i < erlangFloats.length; i += Math.floor(erlangFloats.length / 24)) {
    const field = Buffer.from(erlangFloats[i].forms.mv0, 'base64').subarray(2);
    seeds.push([`erl-${i}`, field]);
  }
  return seeds;
}

// Value programs for the encode target: the options form, then the value.
const V = {
  undefined: [0], null: [1], true: [2], false: [3],
  edge: (i) => [4, i],
  near: (i, delta) => [5, i, delta + 128],
  raw: (x) => { const b = Buffer.alloc(8); b.writeDoubleBE(x); return [6, ...b]; },
  str: (s) => { const b = Buffer.from(s); return [7, b.length, ...b]; },
  bytes: (b) => [7, b.length, ...b],
  long: (sixteens, filler) => [8, ...u16(sixteens), filler],
  arr: (...items) => [9, items.length, ...items.flat()],
  obj: (pairs) => [10, pairs.length, ...pairs.flatMap(([k, v]) => [Buffer.from(k).length, ...Buffer.from(k), ...v])],
  big: (negative, words) => [11, negative ? 1 : 0, words.length, ...words.flatMap((w) => {
    const b = Buffer.alloc(8); b.writeBigUInt64BE(w); return [...b];
  })],
  symbol: [12], fn: [13], external: [14],
  sparse: (n) => [15, ...u16(n)],
  nest: (levels, objects, child) => [16, ...u16(levels), objects ? 1 : 0, ...child],
  cycle: (...items) => [17, items.length, ...items.flat()],
  buf: (b) => [18, b.length, ...b],
  accessors: (kinds, child) => [19, kinds, ...child],
};
const PLAIN = 0;
const UNDEFINED_OPTIONS = 1;
const COMPRESS = 2;
const NO_COMPRESS = 3;
const NOT_BOOLEAN = 4;

const encodePrograms = [
  ['nil', [PLAIN, ...V.undefined]],
  ['null-undefined-options', [UNDEFINED_OPTIONS, ...V.null]],
  ['booleans-compressed', [COMPRESS, ...V.arr(V.true, V.false)]],
  ['edges-low', [PLAIN, ...V.arr(...Array.from({ length: 14 }, (_, i) => V.edge(i)))]],
  ['edges-high', [NO_COMPRESS, ...V.arr(...Array.from({ length: 14 }, (_, i) => V.edge(i + 14)))]],
  ['near-edges', [PLAIN, ...V.arr(...[0, 1, 2, 3, 4, 5].flatMap((i) => [V.near(i, -1), V.near(i, 0)]))]],
  ['raw-doubles', [PLAIN, ...V.arr(V.raw(-0), V.raw(NaN), V.raw(1e-310), V.raw(3e9), V.raw(-2147483648.0001))]],
  ['strings', [PLAIN, ...V.arr(V.str(''), V.str('é'), V.str('😀'), V.bytes([0xff, 0xc3, 0x28]), V.str('x'.repeat(255)))]],
  ['long-strings', [PLAIN, ...V.arr(V.long(255, 97), V.long(1, 98), V.long(1000, 0))]],
  ['long-string-compressed', [COMPRESS, ...V.long(4096, 120)]],
  ['object-keys', [PLAIN, ...V.obj([['a', V.edge(2)], ['1', V.true], ['01', V.null], ['4294967294', V.str('x')],
    ['', V.arr()], ['é', V.obj([])]])]],
  ['bigints', [PLAIN, ...V.arr(V.big(false, []), V.big(true, [1n]), V.big(false, [2n ** 64n - 1n]),
    V.big(false, [0n, 1n]), V.big(true, Array(32).fill(0x0123456789abcdefn)))]],
  ['refused', [PLAIN, ...V.arr(V.edge(1), V.symbol)]],
  ['refused-function', [PLAIN, ...V.obj([['f', V.fn]])]],
  ['refused-external', [PLAIN, ...V.external]],
  ['sparse', [PLAIN, ...V.arr(V.sparse(3), V.sparse(1000))]],
  ['nest-254', [PLAIN, ...V.nest(254, false, V.arr())]],
  ['nest-255-objects', [PLAIN, ...V.nest(255, true, V.edge(0))]],
  ['cycle', [PLAIN, ...V.cycle(V.edge(3))]],
  ['buffer', [PLAIN, ...V.buf([1, 2, 3, 255])]],
  ['accessors', [PLAIN, ...V.arr(V.accessors(0, V.str('h')), V.accessors(1, V.edge(5)))]],
  ['accessor-throws', [COMPRESS, ...V.accessors(2, V.true)]],
  ['option-not-boolean', [NOT_BOOLEAN, ...V.true]],
  ['mixed-compressed', [COMPRESS, ...V.obj([['list', V.arr(V.edge(3), V.str('abc'), V.big(false, [5n]))],
    ['nested', V.obj([['a', V.arr(V.true, V.null)]])]])]],
];

const corpus = erlangCorpus();
const decodeTerms = [...erlangTerms(corpus, 6), ...handmadeTerms.map(([n, b]) => [`hand-${n}`, b])];
writeCorpus('decode', decodeTerms);
writeCorpus('decode_bigints_as_strings', [
  ...bigTerms().map(([n, b]) => [`hand-${n}`, b]),
  ...erlangTerms(corpus, 3).filter(([n]) => /integer|map|nested|identifier/.test(n)),
]);
writeCorpus('decode_tape', [...decodeTerms, ...bigTerms().map(([n, b]) => [`hand-${n}`, b]),
  ...tapeTerms().map(([n, b]) => [`tape-${n}`, b])], 8192);
writeCorpus('old_float', oldFloatSeeds(corpus));
writeCorpus('encode', encodePrograms.map(([n, p]) => [n, Buffer.from(p)]));
