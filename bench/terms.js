'use strict';
// The costs of the erlangTypes term model that the decoder's builder and the callers pay,
// each next to the default mapping's counterpart, measured side by side in one run:
//   node --expose-gc bench/terms.js [--quick]
const { PROFILES, measureGroup } = require('./lib/harness');
const terms = require('../lib/terms');

const { atom, tuple, termKey, TermMap, trusted } = terms;
const profile = process.argv.includes('--quick') ? PROFILES.quick : PROFILES.full;

// The 17 keys of one gateway event's `d` map, with values as decode makes them.
const names = ['id', 'channel_id', 'guild_id', 'author', 'content', 'timestamp', 'edited_timestamp', 'tts',
  'mention_everyone', 'mentions', 'mention_roles', 'attachments', 'embeds', 'pinned', 'type', 'flags', 'nonce'];
const values = names.map((name, i) => (i % 3 === 0 ? i : `value of ${name}`));
const input = Buffer.from(names.join(''), 'latin1');
const offsets = [];
names.reduce((at, name) => { offsets.push([at, at + name.length]); return at + name.length; }, 0);
const keyAtoms = names.map(atom);
const text = Buffer.from('a binary of twenty b');

const binaryMap = trusted.termMap(names.slice(), values.slice(), null);
const atomMap = trusted.termMap(keyAtoms.slice(), values.slice(), null);
const plain = Object.fromEntries(names.map((name, i) => [name, values[i]]));
const jsMap = new Map(names.map((name, i) => [name, values[i]]));
const contentKey = Buffer.from('content');
let fresh = 0;

const groups = {
  'a map of 17 binary keys, made from the input': {
    'object, keys by property store': () => {
      const object = {};
      for (let i = 0; i < 17; i += 1) object[input.latin1Slice(offsets[i][0], offsets[i][1])] = values[i];
      return object;
    },
    'TermMap adopting the arrays': () => {
      const canon = new Array(17);
      const vals = new Array(17);
      for (let i = 0; i < 17; i += 1) { canon[i] = input.latin1Slice(offsets[i][0], offsets[i][1]); vals[i] = values[i]; }
      return trusted.termMap(canon, vals, null);
    },
  },
  'one lookup in a map of 17 keys': {
    'plain object, property': () => plain.content,
    'Map.get': () => jsMap.get('content'),
    'TermMap.get(string)': () => binaryMap.get('content'),
    'TermMap.get(Buffer)': () => binaryMap.get(contentKey),
    'TermMap.get(atom)': () => atomMap.get(keyAtoms[4]),
  },
  'an atom': {
    'string (default mapping)': () => input.latin1Slice(0, 2),
    'atom already in use': () => trusted.atom(input.latin1Slice(0, 2)),
    'atom made anew': () => trusted.atom(`fresh-${fresh++}`),
  },
  'a 3-tuple': {
    'array literal (default mapping)': () => [1, 'x', 2],
    'newTuple(3), filled': () => { const t = trusted.newTuple(3); t[0] = 1; t[1] = 'x'; t[2] = 2; return t; },
    'tuple(1, "x", 2)': () => tuple(1, 'x', 2),
  },
  'a 20-byte binary': {
    'string (default mapping)': () => text.utf8Slice(0, 20),
    'Buffer copy': () => { const out = Buffer.allocUnsafe(20); text.copy(out, 0, 0, 20); return out; },
  },
  'termKey': {
    'of a string': () => termKey('content'),
    'of an atom': () => termKey(keyAtoms[4]),
    'of {user, 7}': () => termKey(tuple(keyAtoms[3], 7)),
  },
};

for (const [title, fns] of Object.entries(groups)) {
  const results = measureGroup(fns, profile);
  const first = Object.values(results)[0].ns;
  console.log(`\n${title}`);
  for (const [name, { ns }] of Object.entries(results)) {
    console.log(`  ${name.padEnd(34)} ${ns.toFixed(1).padStart(8)} ns  ${(ns / first).toFixed(2)}x`);
  }
}
