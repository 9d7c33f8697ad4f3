'use strict';
// Several worker threads, each a Node-API environment of its own, encode and decode at the
// same time; they share only the process-wide table of host functions, which they race to
// fill, since this file does not use the module on the main thread before they start.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { hostLacksOptionKeys } = require('./host-features');

const WORKER_SOURCE = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { createHash } = require('node:crypto');
  const assert = require('node:assert/strict');
  const { encode, decode, pack, unpack } = require(workerData.packageRoot);
  const digest = createHash('sha256');
  for (let round = 0; round < workerData.rounds; round += 1) {
    const n = workerData.index * 100000 + round;
    const value = {
      n, negative: -n - 1, float: (n + 1) / 7, big: BigInt(n) ** 5n, text: 'w'.repeat(n % 300) + n,
      list: [n, [n + 1, 'x'], { k: n }], flag: n % 2 === 0, nothing: null,
    };
    const bytes = workerData.compress && round % 10 === 0 ? encode(value, { compress: true }) : pack(value);
    assert.deepEqual(unpack(bytes), value);
    digest.update(bytes);
  }
  parentPort.postMessage(digest.digest('hex'));
`;

function runWorker(index, rounds, compress) {
  const packageRoot = require('node:path').join(__dirname, '..', '..');
  const worker = new Worker(WORKER_SOURCE, { eval: true, workerData: { index, rounds, compress, packageRoot } });
  return new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`worker ${index} exited with ${code} before reporting`)));
  });
}

test('eight workers encode and decode at once and each gets what one thread gets alone', async () => {
  // Decided before any worker starts: the probe runs in a child, not here.
  const compress = !hostLacksOptionKeys();
  const rounds = 1500;
  const concurrent = await Promise.all(Array.from({ length: 8 }, (_, i) => runWorker(i, rounds, compress)));
  const alone = [];
  for (let i = 0; i < 8; i += 1) alone.push(await runWorker(i, rounds, compress));
  assert.deepEqual(concurrent, alone);
  assert.equal(new Set(concurrent).size, 8);
});

test('workers torn down mid-work leave the others and the main thread working', async () => {
  const doomed = Array.from({ length: 4 }, (_, i) => {
    const worker = new Worker(`
      const { encode, decode } = require(${JSON.stringify(require('node:path').join(__dirname, '..', '..'))});
      // Once termination starts, encode can return nothing; Node.js 18 aborts when that
      // reaches decode (napi_get_buffer_info has no Buffer check there).
      for (;;) {
        const bytes = encode({ spin: [1, 2, 3], text: 'abc' });
        if (!Buffer.isBuffer(bytes)) break;
        decode(bytes);
      }
    `, { eval: true });
    return worker;
  });
  const survivor = runWorker(9, 3000, false);
  await new Promise((resolve) => setTimeout(resolve, 200));
  await Promise.all(doomed.map((worker) => worker.terminate()));
  assert.match(await survivor, /^[0-9a-f]{64}$/);
  const { encode, decode } = require('../..');
  assert.deepEqual(decode(encode([1, 'two', { three: 3 }])), [1, 'two', { three: 3 }]);
});
