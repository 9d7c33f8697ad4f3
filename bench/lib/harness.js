'use strict';
// A small timing harness: warm-up, calibration to a target sample length, several
// samples, median. Medians keep a stray GC pause or scheduler hiccup out of the figure.
// Samples are short and many: the codecs' samples alternate round by round, and a round
// of short samples seldom straddles a change in the machine's speed (see speedRatio).

const PROFILES = Object.freeze({
  full: { warmupMs: 300, sampleMs: 10, samples: 61 },
  quick: { warmupMs: 40, sampleMs: 5, samples: 15 },
});

let sink; // keeps results alive so that no call can be optimised away

function now() {
  return Number(process.hrtime.bigint());
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function warmUp(fn, warmupMs) {
  const until = now() + warmupMs * 1e6;
  let calls = 0;
  const start = now();
  do { sink = fn(); calls += 1; } while (now() < until || calls < 3);
  return (now() - start) / calls;
}

function runSample(fn, iterations) {
  const start = now();
  for (let i = 0; i < iterations; i += 1) sink = fn();
  return (now() - start) / iterations;
}

// Nanoseconds per call of each function in `fns` (name to function): the median of its
// samples, with their spread. The samples of the functions alternate, so that a slow
// stretch of the machine (another process, a late GC) falls on all of them alike.
function measureGroup(fns, profile) {
  const entries = Object.entries(fns);
  const iterations = {};
  for (const [name, fn] of entries) {
    if (typeof global.gc === 'function') global.gc();
    const estimate = warmUp(fn, profile.warmupMs);
    iterations[name] = Math.max(1, Math.round((profile.sampleMs * 1e6) / Math.max(estimate, 1)));
  }
  const perCall = Object.fromEntries(entries.map(([name]) => [name, []]));
  for (let s = 0; s < profile.samples; s += 1) {
    for (const [name, fn] of entries) perCall[name].push(runSample(fn, iterations[name]));
  }
  sink = undefined;
  const results = {};
  for (const [name, samples] of Object.entries(perCall)) {
    results[name] = { ns: median(samples), min: Math.min(...samples), max: Math.max(...samples),
      iterations: iterations[name], samples: samples.length, sampleNs: samples.map((ns) => Math.round(ns * 10) / 10) };
  }
  return results;
}

// How many times faster `timing` is than `peer`: the median of the ratios of their samples
// round by round. Two samples of one round are taken one after the other, so a slow
// stretch of the machine (which lasts seconds here, longer than a round) falls on both,
// where it would move one codec's median and not the other's. Timings without samples of
// the same rounds (Erlang's) are compared by their medians.
function speedRatio(peer, timing) {
  const a = peer.sampleNs;
  const b = timing.sampleNs;
  if (!a || !b || a.length !== b.length) return peer.ns / timing.ns;
  return median(a.map((ns, i) => ns / b[i]));
}

module.exports = { PROFILES, measureGroup, median, speedRatio };
