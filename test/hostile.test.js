'use strict';
// Input from peers the caller does not control: nesting far past the decoder's bound,
// lengths that promise gigabytes, compression bombs and broken streams, cut-off and
// corrupted terms. Every one must end in a thrown Error: no crash, no hang. The deep
// inputs run again in a worker whose native stack is small.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { deflateSync } = require('node:zlib');
const { Worker, isMainThread, parentPort } = require('node:worker_threads');
const etf = require('..');

const MILLION = 1_000_000;
const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const whole = (...parts) => Buffer.concat([Buffer.from([131]), ...parts.map((p) => Buffer.from(p))]);
const repeat = (pattern, times) => Buffer.from(pattern).toString('latin1').repeat(times);
const latin1 = (text) => Buffer.from(text, 'latin1');
// Tag 80 and the declared length before a zlib stream of `inner`.
const envelope = (inner, declared = inner.length) =>
  Buffer.concat([Buffer.from([80, ...u32(declared)]), deflateSync(inner)]);

// `levels` terms, each the only element (or key, or value) of the one around it.
function nested(levels) {
  return {
    lists: whole(latin1(repeat([108, 0, 0, 0, 1], levels)), [106], latin1(repeat([106], levels))),
    'small tuples': whole(latin1(repeat([104, 1], levels)), [106]),
    'large tuples': whole(latin1(repeat([105, 0, 0, 0, 1], levels)), [106]),
    'map keys': whole(latin1(repeat([116, 0, 0, 0, 1], levels)), [106], latin1(repeat([97, 1], levels))),
    'map values': whole(latin1(repeat([116, 0, 0, 0, 1, 97, 1], levels)), [106]),
  };
}

// Envelopes in envelopes, each the whole of the one around it.
function nestedEnvelopes(levels) {
  let inner = Buffer.from([97, 7]);
  for (let i = 0; i < levels; i += 1) inner = envelope(inner);
  return whole(inner);
}

// List, envelope, list, envelope...: every envelope sits one level inside a list.
function envelopesInLists(levels) {
  let inner = Buffer.from([106]);
  for (let i = 0; i < levels; i += 1) inner = Buffer.concat([Buffer.from([108, 0, 0, 0, 1]), envelope(inner), Buffer.from([106])]);
  return whole(inner);
}

// Deep inputs and what decode must say about them, shared with the worker below.
function deepCases() {
  const cases = [];
  for (const [name, bytes] of Object.entries(nested(MILLION))) cases.push([`a million ${name}`, bytes, 'Reached nesting limit']);
  for (const [name, bytes] of Object.entries(nested(1000))) cases.push([`a thousand ${name}`, bytes, null]);
  const millionLists = nested(MILLION).lists.subarray(1);
  cases.push(
    ['a million lists in one envelope', whole(envelope(millionLists)), 'Reached nesting limit'],
    ['two thousand nested envelopes', nestedEnvelopes(2000), 'Reached nesting limit'],
    ['a thousand envelopes in lists', envelopesInLists(1000), 'Reached nesting limit'],
    ['three hundred nested envelopes', nestedEnvelopes(300), null],
  );
  return cases;
}

function runDeepCases() {
  const outcomes = [];
  for (const [name, bytes, message] of deepCases()) {
    let outcome;
    try {
      etf.decode(bytes);
      outcome = null;
    } catch (error) {
      outcome = error instanceof Error ? error.message : `non-Error ${String(error)}`;
    }
    outcomes.push([name, outcome, message]);
  }
  return outcomes;
}

// A million arrays, each the only element of the next, and an object that holds itself.
function deepEncodeOutcomes() {
  let deep = [];
  for (let i = 0; i < MILLION; i += 1) deep = [deep];
  const cyclic = { name: 'loop' };
  cyclic.self = cyclic;
  return [deep, cyclic].map((value) => {
    try {
      etf.encode(value);
      return null;
    } catch (error) {
      return error.message;
    }
  });
}

if (!isMainThread) {
  parentPort.postMessage({ decode: runDeepCases(), encode: deepEncodeOutcomes() });
  return;
}

test('nesting far past the bound fails cleanly, and depth within it decodes', () => {
  for (const [name, outcome, message] of runDeepCases()) assert.equal(outcome, message, name);
  assert.deepEqual(deepEncodeOutcomes(), ['Reached nesting limit', 'Reached nesting limit']);
});

// AddressSanitizer's frames are several times larger than a release build's: there the
// worker gets the default stack of a Node.js worker instead.
const sanitized = /asan/.test(process.env.LD_PRELOAD || '');
test('a worker with a 1 MB native stack refuses the same inputs', async () => {
  const worker = new Worker(__filename, { resourceLimits: { stackSizeMb: sanitized ? 4 : 1 } });
  const result = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`worker exited with ${code} before answering`)));
  });
  for (const [name, outcome, message] of result.decode) assert.equal(outcome, message, name);
  assert.deepEqual(result.encode, ['Reached nesting limit', 'Reached nesting limit']);
});

test('counts and lengths that nothing backs fail without reserving them', () => {
  const max = [255, 255, 255, 255];
  const cases = [
    [[108, ...max], /^(BufferSizeMismatch|OutOfMemory)$/], // list
    [[105, ...max], /^(BufferSizeMismatch|OutOfMemory)$/], // large tuple
    [[104, 255], 'BufferSizeMismatch'], // small tuple
    [[116, ...max], 'BufferSizeMismatch'], // map
    [[109, ...max], 'BufferSizeMismatch'], // binary
    [[107, 255, 255], 'BufferSizeMismatch'], // byte string
    [[100, 255, 255], 'BufferSizeMismatch'], // atom
    [[118, 255, 255], 'BufferSizeMismatch'], // UTF-8 atom
    [[115, 255], 'BufferSizeMismatch'], // small atom
    [[119, 255], 'BufferSizeMismatch'], // small UTF-8 atom
    [[110, 255, 0], 'BufferSizeMismatch'], // small big integer
    [[111, ...max, 0, 1, 2, 3], 'BufferSizeMismatch'], // large big integer
    [[114, 255, 255], 'Invalid length for new_reference id'],
    [[90, 255, 255], 'Invalid length for newer_reference id'],
    [[80, ...max], 'Failed to uncompress'], // envelope with no stream
    [[108, ...max, 97, 1, 97, 2], /^(BufferSizeMismatch|OutOfMemory)$/],
    [[116, ...max, 97, 1, 97, 2], 'BufferSizeMismatch'],
  ];
  for (const [bytes, message] of cases) {
    assert.throws(() => etf.decode(whole(bytes)), { message }, `decode ${bytes}`);
  }
});

test('compressed envelopes that lie about their length, are cut off or corrupt fail', () => {
  const term = etf.encode({ list: [1, 2, 3], text: 'x'.repeat(300) }).subarray(1);
  const stream = deflateSync(term);
  const corrupt = Buffer.from(stream);
  corrupt[Math.floor(corrupt.length / 2)] ^= 0x55;
  const badChecksum = Buffer.from(stream);
  badChecksum[badChecksum.length - 1] ^= 1;
  const withStream = (declared, bytes) => whole([80, ...u32(declared)], bytes);
  const cases = [
    ['4 GiB declared, one byte inflated', whole(envelope(Buffer.from([106]), 0xffffffff)), 'BufferSizeMismatch'],
    ['4 GiB declared, stream cut off', withStream(0xffffffff, stream.subarray(0, 10)), 'Failed to uncompress'],
    ['declared one byte short', withStream(term.length - 1, stream), 'Failed to uncompress'],
    ['declared one byte long', withStream(term.length + 1, stream), 'BufferSizeMismatch'],
    ['stream cut in half', withStream(term.length, stream.subarray(0, stream.length >> 1)), 'Failed to uncompress'],
    ['stream without its checksum', withStream(term.length, stream.subarray(0, stream.length - 4)), 'Failed to uncompress'],
    ['corrupt stream', withStream(term.length, corrupt), 'Failed to uncompress'],
    ['wrong checksum', withStream(term.length, badChecksum), 'Failed to uncompress'],
    ['raw deflate without zlib framing', withStream(term.length, stream.subarray(2)), 'Failed to uncompress'],
    ['length field cut off', whole([80, 0, 0]), 'BufferSizeMismatch'],
    ['empty term declared and inflated', whole(envelope(Buffer.alloc(0))), 'BufferSizeMismatch'],
    ['inner envelope declaring 4 GiB', whole(envelope(withStream(0xffffffff, deflateSync(Buffer.from([106]))).subarray(1))),
      'BufferSizeMismatch'],
    ['inner envelope with a corrupt stream', whole(envelope(withStream(term.length, corrupt).subarray(1))), 'Failed to uncompress'],
    ['a million nils behind a list of one', whole(envelope(Buffer.concat([Buffer.from([108, 0, 0, 0, 1, 106, 106]), Buffer.alloc(MILLION, 106)]))),
      'BufferSizeMismatch: Items leftover.'],
  ];
  for (const [name, bytes, message] of cases) assert.throws(() => etf.decode(bytes), { message }, name);
});

// Valid terms: the seed corpus (terms made by Erlang/OTP and by hand) and encoder output.
function sampleTerms() {
  const seeds = path.join(__dirname, '..', 'fuzz', 'seeds', 'decode');
  const terms = fs.readdirSync(seeds).sort().map((name) => fs.readFileSync(path.join(seeds, name)))
    .filter((bytes) => bytes.length <= 300 && isDecodable(bytes));
  const value = { a: [1, -1, 256, 2 ** 31, 0.5, 'é', 2n ** 80n, -(2n ** 64n)], b: { c: [null, true, false] }, d: '' };
  terms.push(etf.encode(value), etf.encode(value, { compress: true }));
  return terms;
}

function isDecodable(bytes) {
  try {
    etf.decode(bytes);
    return true;
  } catch {
    return false;
  }
}

// The outcome of decoding hostile bytes: a value, or the Error it threw. Anything else
// thrown (not an Error) is a fault.
function decodeOutcome(bytes, options) {
  try {
    etf.decode(bytes, options);
    return 'value';
  } catch (error) {
    assert.ok(error instanceof Error && typeof error.message === 'string' && error.message !== '',
      `decode ${bytes.toString('hex')} threw ${String(error)}`);
    return 'error';
  }
}

test('every prefix of a valid term fails with an Error', () => {
  const terms = sampleTerms();
  assert.ok(terms.length >= 20, `only ${terms.length} sample terms`);
  for (const term of terms) {
    for (let length = 0; length < term.length; length += 1) {
      assert.equal(decodeOutcome(term.subarray(0, length)), 'error', `prefix ${length} of ${term.toString('hex')}`);
    }
  }
});

test('every single-byte change of a valid term decodes or throws an Error', () => {
  const replacements = [0, 1, 0x7f, 0x80, 0xff];
  let decoded = 0;
  let failed = 0;
  for (const term of sampleTerms()) {
    const copy = Buffer.from(term);
    for (let i = 0; i < term.length; i += 1) {
      const original = copy[i];
      const options = i % 2 === 0 ? undefined : { bigintsAsStrings: true };
      for (const byte of [...replacements, original ^ 1, original + 1 & 255, original - 1 & 255]) {
        copy[i] = byte;
        if (decodeOutcome(copy, options) === 'value') decoded += 1;
        else failed += 1;
      }
      copy[i] = original;
    }
  }
  // Both outcomes must be reached, or the changes did not test anything.
  assert.ok(decoded > 0 && failed > 0, `${decoded} decoded, ${failed} failed`);
});

// The caller's own code may run while a term is read (a key's toString, a setter of the
// result array's index) and may move the input's memory elsewhere. The reader must go on
// with the bytes it was given, never with memory it no longer owns.
test("the caller's code moving the input away in the middle of a decode changes nothing read", () => {
  const inputOf = (bytes) => {
    const input = Buffer.alloc(bytes.length);  // a buffer of its own, which can be transferred
    Buffer.from(bytes).copy(input);
    return input;
  };
  const moveAway = (input) => new Uint8Array(structuredClone(input.buffer, { transfer: [input.buffer] })).fill(0x41);
  const hello = [109, 0, 0, 0, 5, ...Buffer.from('hello')];
  const { join } = Array.prototype;
  const cases = [
    // #{[1] => 1, y => <<"hello">>}, short enough for the direct path: the list key's text
    // is made by Array.prototype.join.
    ['decode', [131, 116, 0, 0, 0, 2, 108, 0, 0, 0, 1, 97, 1, 106, 97, 1, 119, 1, 121, ...hello], { k: 1, y: 'hello' },
      (input) => { Array.prototype.join = function () { moveAway(input); return 'k'; }; },
      () => { Array.prototype.join = join; }],
    // #{x => 1} and <<"hello">> as two terms: the second is read after the first is stored.
    ['decodeMultiple', [131, 116, 0, 0, 0, 1, 119, 1, 120, 97, 1, 131, ...hello], [{ x: 1 }, 'hello'],
      (input) => {
        // structuredClone fills arrays of its own, which meet this setter too.
        let moving = false;
        Object.defineProperty(Array.prototype, '0', {
          configurable: true,
          set(value) {
            Object.defineProperty(this, '0', { value, writable: true, enumerable: true, configurable: true });
            if (!moving) {
              moving = true;
              moveAway(input);
            }
          },
        });
      },
      () => { delete Array.prototype[0]; }],
  ];
  for (const [call, bytes, expected, intrude, restore] of cases) {
    const input = inputOf(bytes);
    intrude(input);
    let value;
    try {
      value = etf[call](input);
    } finally {
      restore();
    }
    assert.deepStrictEqual(value, expected, call);
    assert.equal(input.length, 0, call);
  }
});
