'use strict';
// A small timing harness: warm-up, calibration to a target sample length, several
// samples, median. Medians keep a stray GC pause or scheduler hiccup out of the figure.

const PROFILES = Object.freeze({
  full: { warmupMs: 300, sampleMs: 60, samples: 15 },
  quick: { warmupMs: 40, sampleMs: 15, samples: 5 },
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
      iterations: iterations[name], samples: samples.length };
  }
  return results;
}

module.exports = { PROFILES, measureGroup, median };
