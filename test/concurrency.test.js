'use strict';
// Eight worker threads, each its own environment with its own module state, encode and
// decode at the same time as the main thread while workers keep starting, finishing and
// being terminated mid-work. Every result must match what the main thread computed
// alone, byte for byte, and no thread may crash.
//
// That each environment's finaliser frees its state at teardown is shown by
// scripts/asan-node.sh, which runs this file under LeakSanitizer: a state that outlived
// its worker would be reported as a leak from napi_register_module_v1.
const test = require('node:test');
const assert = require('node:assert/strict');
const { deflateSync } = require('node:zlib');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const etf = require('..');

// Emulated runs (arm64 under qemu-user) start a worker in seconds, not milliseconds.
const DURATION_MS = 3500 * Number(process.env.ETFCODEC_TEST_TIME_SCALE || 1);
const SLOTS = 8;

const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const cutOff = Buffer.from([109, 0, 0, 0, 9, 97]);

// The envelope is deflated once, by the main thread: Node's own zlib asserts when a worker
// is terminated while a zlib handle of its own is being set up.
const brokenEnvelope = () => Buffer.from([131, 80, ...u32(cutOff.length), ...deflateSync(cutOff)]);

// Calls that must fail, made fresh in every thread (symbols and functions do not cross).
const failingCalls = (envelope) => [
  [() => etf.encode([1, 'a', Symbol('s')]), 'Symbols are not supported'],
  [() => etf.encode({ f() {} }, { compress: true }), 'Functions are not supported'],
  [() => etf.decode(Buffer.from(envelope)), 'BufferSizeMismatch'],
  [() => etf.decode(Buffer.from([131, 108, 0, 0, 0, 1, 97, 1, 97])), 'Invalid tail'],
];

function runWorker({ cases, envelope, lifetimeMs }) {
  const mustFail = failingCalls(envelope);
  const deadline = Date.now() + lifetimeMs;
  let calls = 0;
  const mismatches = [];
  const check = (ok, what) => {
    if (!ok && mismatches.length < 5) mismatches.push(what);
  };
  while (Date.now() < deadline) {
    for (const { value, encodeOptions, bytes, decodeOptions, decoded } of cases) {
      check(Buffer.from(bytes).equals(etf.encode(value, encodeOptions)), `encode ${JSON.stringify(encodeOptions)}`);
      try {
        assert.deepStrictEqual(etf.decode(Buffer.from(bytes), decodeOptions), decoded);
      } catch (error) {
        check(false, `decode: ${error.message.slice(0, 200)}`);
      }
      calls += 2;
    }
    for (const [call, message] of mustFail) {
      try {
        call();
        check(false, `no failure where ${message} was due`);
      } catch (error) {
        check(error.message === message, `${error.message} where ${message} was due`);
      }
      calls += 1;
    }
  }
  parentPort.postMessage({ calls, mismatches });
}

if (!isMainThread) {
  runWorker(workerData);
  return;
}

// Values and options with the bytes and decoded values the main thread gets on its own.
function expectedCases() {
  const values = [
    [{ list: [1, -1, 256, 2 ** 31, 0.5, 'é'], nested: { a: [true, null, []] } }, undefined, undefined],
    [[2n ** 100n, -5n, 3e9, -(2n ** 64n)], undefined, { bigintsAsStrings: true }],
    ['text '.repeat(2000), { compress: true }, undefined],
    [Array.from({ length: 300 }, (_, i) => ({ i, name: `n${i}`, big: BigInt(i) ** 9n })), { compress: true }, {}],
    [Array.from({ length: 200 }, () => [[[[[1]]]]]), { compress: false }, { bigintsAsStrings: false }],
  ];
  return values.map(([value, encodeOptions, decodeOptions]) => {
    const bytes = etf.encode(value, encodeOptions);
    return { value, encodeOptions, bytes, decodeOptions, decoded: etf.decode(bytes, decodeOptions) };
  });
}

// Keeps SLOTS workers running until the deadline, and on until enough have come and gone
// where starting a worker is slow (under AddressSanitizer, say); some finish their own
// lifetime, some are terminated in the middle of their work. Past the last deadline no
// worker starts, and the counts below say what was missing.
function churnWorkers(cases) {
  const envelope = brokenEnvelope();
  const deadline = Date.now() + DURATION_MS;
  const lastDeadline = deadline + 30 * DURATION_MS;
  const reports = [];
  const failures = [];
  let started = 0;
  let terminated = 0;
  return new Promise((resolve) => {
    let running = 0;
    const startOne = () => {
      const lifetimeMs = 150 + Math.floor(Math.random() * 550);
      const worker = new Worker(__filename, { workerData: { cases, envelope, lifetimeMs } });
      started += 1;
      running += 1;
      let stopped = false;
      if (started % 3 === 0) {
        setTimeout(() => {
          stopped = true;
          terminated += 1;
          worker.terminate();
        }, Math.floor(lifetimeMs / 2));
      }
      worker.on('message', (report) => reports.push(report));
      worker.on('error', (error) => failures.push(`worker error: ${error.stack}`));
      worker.on('exit', (code) => {
        if (!stopped && code !== 0) failures.push(`worker exited with ${code}`);
        running -= 1;
        const enough = started >= 2 * SLOTS && terminated > 0 && reports.length > SLOTS;
        const now = Date.now();
        if (now < deadline || (!enough && now < lastDeadline)) startOne();
        else if (running === 0) resolve({ reports, failures, started, terminated });
      });
    };
    for (let i = 0; i < SLOTS; i += 1) startOne();
  });
}

// The main thread works alongside the workers, one batch per turn of the event loop.
function workOnMainThread(cases, until) {
  let calls = 0;
  const mismatches = [];
  return new Promise((resolve) => {
    const batch = () => {
      for (const { value, encodeOptions, bytes, decodeOptions, decoded } of cases) {
        if (!bytes.equals(etf.encode(value, encodeOptions))) mismatches.push('main thread encode');
        try {
          assert.deepStrictEqual(etf.decode(bytes, decodeOptions), decoded);
        } catch {
          mismatches.push('main thread decode');
        }
        calls += 2;
      }
      if (Date.now() < until) setImmediate(batch);
      else resolve({ calls, mismatches });
    };
    batch();
  });
}

test('workers encode and decode alongside each other and the main thread while they come and go', async (t) => {
  const cases = expectedCases();
  const [churn, main] = await Promise.all([churnWorkers(cases), workOnMainThread(cases, Date.now() + DURATION_MS)]);
  assert.deepEqual(churn.failures, []);
  assert.deepEqual(main.mismatches, []);
  for (const report of churn.reports) assert.deepEqual(report.mismatches, []);
  assert.ok(churn.started >= 2 * SLOTS, `only ${churn.started} workers started`);
  assert.ok(churn.terminated > 0, 'no worker was terminated mid-work');
  assert.ok(churn.reports.length > SLOTS, `only ${churn.reports.length} workers finished their work`);
  assert.ok(main.calls > 0 && churn.reports.every((report) => report.calls > 0));
  const workerCalls = churn.reports.reduce((sum, report) => sum + report.calls, 0);
  t.diagnostic(`${churn.started} workers (${churn.terminated} terminated), ${workerCalls} worker calls, ${main.calls} main-thread calls`);
});
