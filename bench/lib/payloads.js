'use strict';
// The fixed payload set. Every payload is generated from a fixed seed, so the bytes are
// identical from run to run and across Node versions.
const { createRandom } = require('./random');
const { termToBinary, compressTerm } = require('./term_writer');

const LOWER = 'abcdefghijklmnopqrstuvwxyz';
const ALNUM = `${LOWER}ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789`;
const WORDS = ['the', 'quick', 'brown', 'fox', 'jumps', 'over', 'lazy', 'dog', 'hello', 'world',
  'gateway', 'message', 'ready', 'guild', 'channel', 'voice', 'update', 'typing', 'lorem', 'ipsum'];
// Cyrillic, Greek, CJK, accented Latin and emoji: 2-, 3- and 4-byte UTF-8 sequences.
const NON_ASCII = ['привет', 'мир', 'καλημέρα', 'κόσμε', '日本語', '中文字符', 'héllo', 'naïve',
  'straße', '😀', '🚀', '✓', ' ', '\n'];
const EVENT_TYPES = ['MESSAGE_CREATE', 'MESSAGE_UPDATE', 'PRESENCE_UPDATE', 'TYPING_START',
  'GUILD_MEMBER_UPDATE', 'VOICE_STATE_UPDATE'];

// Snowflake-style identifiers: 64-bit, above 2^53, so they travel as big integers.
function snowflake(random) {
  return (BigInt(random.int(0x100000, 0x3fffff)) << 42n) | BigInt(random.int(0, 2 ** 31)) << 10n
    | BigInt(random.int(0, 1023));
}

function sentence(random, words) {
  const parts = [];
  for (let i = 0; i < words; i += 1) parts.push(random.pick(WORDS));
  return parts.join(' ');
}

function user(random) {
  return {
    id: snowflake(random),
    username: random.text(LOWER, random.int(4, 14)),
    discriminator: String(random.int(1, 9999)).padStart(4, '0'),
    avatar: random.next() < 0.7 ? random.text('0123456789abcdef', 32) : null,
    bot: random.next() < 0.1,
    public_flags: random.int(0, 256),
  };
}

function gatewayEvent(random, sequence) {
  const type = random.pick(EVENT_TYPES);
  const data = {
    id: snowflake(random),
    channel_id: snowflake(random),
    guild_id: snowflake(random),
    author: user(random),
    content: sentence(random, random.int(3, 24)),
    timestamp: new Date(Date.UTC(2024, 0, 1) + random.int(0, 1e9) * 1000).toISOString(),
    edited_timestamp: null,
    tts: false,
    mention_everyone: random.next() < 0.05,
    mentions: Array.from({ length: random.int(0, 3) }, () => user(random)),
    mention_roles: Array.from({ length: random.int(0, 4) }, () => snowflake(random)),
    attachments: [],
    embeds: random.next() < 0.2
      ? [{ type: 'rich', title: sentence(random, 4), color: random.int(0, 0xffffff), fields: [] }]
      : [],
    pinned: false,
    type: random.int(0, 20),
    flags: 0,
    nonce: String(random.int(0, 2 ** 31)),
  };
  return { op: 0, s: sequence, t: type, d: data };
}

function events(random, count) {
  return Array.from({ length: count }, (_, i) => gatewayEvent(random, 1000 + i));
}

function asciiText(random, bytes) {
  let out = '';
  while (out.length < bytes) out += `${sentence(random, 12)}. ${random.text(ALNUM, 16)}\n`;
  return out.slice(0, bytes);
}

function nonAsciiText(random, bytes) {
  const parts = [];
  let length = 0;
  while (length < bytes) {
    const part = random.next() < 0.3 ? random.pick(WORDS) : random.pick(NON_ASCII);
    parts.push(part, ' ');
    length += Buffer.byteLength(part) + 1;
  }
  return parts.join('');
}

function wideMap(random, keys) {
  const map = {};
  for (let i = 0; i < keys; i += 1) {
    const key = `${random.text(LOWER, random.int(3, 10))}_${i}`;
    map[key] = random.next() < 0.5 ? random.int(0, 100000) : random.text(ALNUM, random.int(4, 20));
  }
  return map;
}

// Maps and lists alternating, with a few scalars at every level.
function deepNesting(random, depth) {
  let node = { leaf: true, value: random.int(0, 255) };
  for (let level = depth - 1; level > 0; level -= 1) {
    node = level % 2 === 0
      ? { level, name: random.text(LOWER, 6), child: node }
      : [level, random.next(), node];
  }
  return node;
}

function define(name, description, value, options = {}) {
  const plain = termToBinary(value);
  const bytes = options.compressed ? compressTerm(plain) : plain;
  return { name, description, value, etf: bytes, compressed: Boolean(options.compressed) };
}

// One payload set for every run; `quick` only changes how long each is timed.
function createPayloads() {
  const random = createRandom(0x5eed1234);
  const eventBatch = events(random, 100);
  return [
    define('event', 'one gateway-like event (the per-message case)', eventBatch[0]),
    define('events', '100 gateway-like events: maps with binary keys, nested maps and lists, snowflake big integers', eventBatch),
    define('ascii_1mb', 'one 1 MiB ASCII binary', asciiText(random, 1 << 20)),
    define('utf8_1mb', 'one ~1 MiB binary of mixed 2-, 3- and 4-byte UTF-8', nonAsciiText(random, 1 << 20)),
    define('small_ints', 'list of 100 000 integers in 0..1000', Array.from({ length: 100000 }, () => random.int(0, 1000))),
    define('floats', 'list of 100 000 floats', Array.from({ length: 100000 }, () => (random.next() - 0.5) * 1e6)),
    define('wide_map', 'one map with 10 000 binary keys', wideMap(random, 10000)),
    define('deep', '200 levels of alternating maps and lists', deepNesting(random, 200)),
    define('events_zlib', 'the events payload in the compressed envelope', eventBatch, { compressed: true }),
  ];
}

module.exports = { createPayloads };
