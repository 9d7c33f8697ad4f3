#!/usr/bin/env node
'use strict';
// A million mixed encode and decode calls, a quarter of them failing, must leave the
// process's resident memory flat: anything a call takes from the C heap and does not
// give back shows up here, since the module's blocks are invisible to the JavaScript
// heap statistics.
//
//   node --expose-gc scripts/memory-check.js [calls] [allowed growth in MiB]
//
// Resident memory (RSS, from process.memoryUsage.rss()) is read after a full garbage
// collection, once after a warm-up of a tenth of the calls (when the heap, the malloc
// arenas and the engine's caches have reached their working size) and again at the end;
// the difference must stay within the allowance. Exit code 1 when it does not.
const { deflateSync } = require('node:zlib');
const etf = require('..');

if (typeof global.gc !== 'function') {
  console.error('memory-check: run with node --expose-gc');
  process.exit(2);
}

const calls = Number(process.argv[2] || 1_000_000);
const allowedMiB = Number(process.argv[3] || 8);
const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];

const value = {
  list: [1, -1, 256, 2 ** 31, 0.5, 'é', true, null],
  text: 'x'.repeat(600),
  big: 2n ** 200n + 1n,
  nested: { a: [{ b: [1, 2, 3] }], c: 'abc' },
};
const plain = etf.encode(value);
const compressed = etf.encode(value, { compress: true });
const bigTerm = etf.encode([2n ** 1000n, -(2n ** 70n), 5n]);
const innerCutOff = Buffer.from([109, 0, 0, 0, 50, ...Buffer.from('short')]);
const brokenEnvelope = Buffer.from([131, 80, ...u32(innerCutOff.length), ...deflateSync(innerCutOff)]);
const refused = ['a'.repeat(100), 2n ** 100n, [1, 2, Symbol('no')]];

// Eight kinds of call in turn; the last two fail, after taking heap blocks.
const operations = [
  () => etf.encode(value),
  () => etf.decode(plain),
  () => etf.encode(value, { compress: true }),
  () => etf.decode(compressed),
  () => etf.decode(bigTerm, { bigintsAsStrings: true }),
  () => etf.unpack(etf.pack(refused[0])),
  () => etf.decode(brokenEnvelope), // BufferSizeMismatch inside the inflated block
  () => etf.encode(refused), // "Symbols are not supported" after a string and a BigInt
];
const failing = new Set([6, 7]);

function run(count, offset) {
  for (let i = 0; i < count; i += 1) {
    const kind = (offset + i) % operations.length;
    try {
      operations[kind]();
      if (failing.has(kind)) throw new Error(`call kind ${kind} should have failed`);
    } catch (error) {
      if (!failing.has(kind)) throw error;
    }
  }
}

function settledRss() {
  global.gc();
  global.gc();
  return process.memoryUsage.rss();
}

const MiB = 1024 * 1024;
const warmUp = Math.floor(calls / 10);
const started = process.hrtime.bigint();
run(warmUp, 0);
const afterWarmUp = settledRss();
run(calls - warmUp, warmUp);
const atEnd = settledRss();
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
const growth = (atEnd - afterWarmUp) / MiB;

console.log(`memory-check: ${calls} calls (${calls / 4} failing) in ${seconds.toFixed(1)} s`);
console.log(`  RSS after warm-up ${(afterWarmUp / MiB).toFixed(1)} MiB, at the end ${(atEnd / MiB).toFixed(1)} MiB, ` +
  `growth ${growth.toFixed(2)} MiB (allowed ${allowedMiB})`);
if (growth > allowedMiB) {
  console.error('memory-check: resident memory grew: something a call takes is not given back');
  process.exit(1);
}
