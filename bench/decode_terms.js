'use strict';
// decode with erlangTypes next to the default mapping, on the benchmark payloads, through
// the tape (the default path) and through the native sink, measured side by side in one
// run:
//   node --expose-gc bench/decode_terms.js [--quick] [--only=events,event]
const { createPayloads } = require('./lib/payloads');
const { PROFILES, measureGroup } = require('./lib/harness');
const etf = require('..');
const { createTapeBuilder } = require('../lib/tape_builder');

const profile = process.argv.includes('--quick') ? PROFILES.quick : PROFILES.full;
const onlyArgument = process.argv.find((argument) => argument.startsWith('--only='));
const only = onlyArgument ? onlyArgument.slice(7).split(',') : ['event', 'events', 'wide_map', 'deep', 'small_ints'];
const typed = { erlangTypes: true };
const { build, collect } = createTapeBuilder();

function usePath(name) {
  etf.native.installTapeBuilder(build, collect, name === 'direct' ? 2 ** 32 - 1 : undefined);
}

for (const payload of createPayloads().filter((p) => only.includes(p.name))) {
  const input = payload.etf;
  console.log(`\n${payload.name} (${input.length} bytes): ${payload.description}`);
  for (const path of ['tape', 'direct']) {
    usePath(path);
    const results = measureGroup({
      default: () => etf.decode(input),
      erlangTypes: () => etf.decode(input, typed),
    }, profile);
    const base = results.default.ns;
    for (const [name, { ns }] of Object.entries(results)) {
      console.log(`  ${path.padEnd(6)} ${name.padEnd(12)} ${(ns / 1000).toFixed(1).padStart(9)} µs  ${(ns / base).toFixed(2)}x`);
    }
  }
}
usePath('tape');
