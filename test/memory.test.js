'use strict';
// Heap blocks come back on every path. Each call below takes a megabyte or more of C
// heap (output buffer, string text, envelope or inflated block, big-integer words) and
// succeeds or fails after taking it; if any of it stayed behind, a few hundred calls
// would grow resident memory by hundreds of megabytes, far beyond the noise of the
// allowance. scripts/memory-check.js is the long version: a million mixed calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const { deflateSync } = require('node:zlib');
const etf = require('..');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const MiB = 1024 * 1024;
const CALLS = 300;
// A block left behind per call would grow resident memory by at least CALLS MiB; the
// allocators of newer Node.js versions keep up to ~70 MiB of freed buffers mapped.
const ALLOWED_GROWTH = (CALLS / 2) * MiB;
const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const envelopeOf = (inner, stream = deflateSync(inner)) => Buffer.concat([Buffer.from([131, 80, ...u32(inner.length)]), stream]);

const megabyteText = 'm'.repeat(MiB);
const megabyteTerm = etf.encode(megabyteText).subarray(1);
// A binary that claims more bytes than the inflated block holds.
const overlongBinary = Buffer.concat([Buffer.from([109, ...u32(2 * MiB)]), Buffer.alloc(MiB, 120)]);
const corruptStream = Buffer.from(deflateSync(megabyteTerm));
corruptStream.fill(0xaa, corruptStream.length >> 1);
const megabyteBigint = 2n ** 8000000n;
const envelope = envelopeOf(megabyteTerm);
const failingEnvelope = envelopeOf(overlongBinary);
const corruptEnvelope = envelopeOf(megabyteTerm, corruptStream);
const leftoverEnvelope = envelopeOf(Buffer.concat([Buffer.from([97, 1]), Buffer.alloc(MiB)]));
const bigDigits = Buffer.concat([Buffer.from([131, 111, ...u32(MiB), 0]), Buffer.alloc(MiB, 0x5a)]);

const cases = [
  ['encode: a string that grows the output buffer', () => etf.encode(megabyteText), null],
  ['encode: refused after the string was written', () => etf.encode([megabyteText, Symbol('s')]), 'Symbols are not supported'],
  ['encode: refused after a large BigInt', () => etf.encode([megabyteBigint, () => 1]), 'Functions are not supported'],
  ['encode: compressed', () => etf.encode(megabyteText, { compress: true }), null],
  ['decode: an envelope', () => etf.decode(envelope), null],
  ['decode: fails inside the inflated block', () => etf.decode(failingEnvelope), 'BufferSizeMismatch'],
  ['decode: corrupt stream after the block was taken', () => etf.decode(corruptEnvelope), 'Failed to uncompress'],
  ['decode: leftover bytes in the inflated block', () => etf.decode(leftoverEnvelope), 'BufferSizeMismatch: Items leftover.'],
  ['decode: big integer words', () => etf.decode(bigDigits), null],
];

function settledRss() {
  gc();
  gc();
  return process.memoryUsage.rss();
}

function runCalls(call, message, count) {
  for (let i = 0; i < count; i += 1) {
    if (message === null) call();
    else assert.throws(call, { message });
  }
}

// AddressSanitizer keeps freed blocks in quarantine, so resident memory says nothing
// there; scripts/asan-node.sh has LeakSanitizer check the same instead.
const skip = /asan/.test(process.env.LD_PRELOAD || '') && 'resident memory is not meaningful under AddressSanitizer';

test('calls that take large blocks leave resident memory flat, failing or not', { skip }, () => {
  for (const [name, call, message] of cases) {
    runCalls(call, message, 20);
    const before = settledRss();
    runCalls(call, message, CALLS);
    const growth = settledRss() - before;
    assert.ok(growth < ALLOWED_GROWTH, `${name}: resident memory grew by ${(growth / MiB).toFixed(1)} MiB over ${CALLS} calls`);
  }
});

// Large text is let go as the engine collects, which needs no help from the caller: the
// memory behind such strings counts toward the engine's own limits. Strings kept alive
// until something else starts a collection would grow resident memory by a megabyte a call.
test('large binaries decoded call after call let their text go, with no collection asked for', { skip }, () => {
  const input = etf.encode('t'.repeat(MiB));
  runCalls(() => etf.decode(input), null, 20);
  const before = settledRss();
  runCalls(() => etf.decode(input), null, CALLS);
  const growth = process.memoryUsage.rss() - before;
  assert.ok(growth < ALLOWED_GROWTH, `resident memory grew by ${(growth / MiB).toFixed(1)} MiB over ${CALLS} calls`);
});
