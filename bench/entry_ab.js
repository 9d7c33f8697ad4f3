'use strict';
// The decode entry of this checkout next to another build of the add-on, in one process:
// `node bench/entry_ab.js OTHER/etfcodec.node`. Both get the same tape builder and the
// same payloads, timed in alternating rounds; the figure is this build's speed over the
// other's (above 1: faster). Options that bound nothing are timed as well, since reading
// them is the one cost the limits add to a decode that succeeds.
const path = require('node:path');
const { createPayloads } = require('./lib/payloads');
const { createTapeBuilder } = require('../lib/tape_builder');

const otherFile = process.argv[2];
if (!otherFile) {
  console.error('usage: node bench/entry_ab.js OTHER/etfcodec.node [rounds]');
  process.exit(2);
}
const rounds = Number(process.argv[3] ?? 15);

function load(file) {
  const native = require(path.resolve(file));
  const { build, collect } = createTapeBuilder();
  native.installTapeBuilder(build, collect);
  return native;
}

const builds = { this: load(process.env.ETFCODEC_NATIVE ?? path.join(__dirname, '..', 'build', 'etfcodec.node')), other: load(otherFile) };

// Calls per second of `decode` over about `budgetMs`.
function rate(decode, bytes, options, budgetMs) {
  let calls = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(budgetMs * 1e6);
  let now = start;
  while (now < end) {
    for (let i = 0; i < 16; i += 1) decode(bytes, options);
    calls += 16;
    now = process.hrtime.bigint();
  }
  return calls / (Number(now - start) / 1e9);
}

const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];
const variants = [
  ['no options', undefined],
  ['{ bigintsAsStrings: false }', { bigintsAsStrings: false }],
];
const payloads = createPayloads().filter((p) => ['event', 'events', 'wide_map', 'small_ints', 'events_zlib'].includes(p.name));
console.log(`node ${process.version}, ${rounds} alternating rounds; this build / other build, median of rounds`);
for (const payload of payloads) {
  for (const [label, options] of variants) {
    const ratios = [];
    const budget = payload.etf.length > 100000 ? 60 : 25;
    for (let round = 0; round < rounds; round += 1) {
      const a = rate(builds.this.decode, payload.etf, options, budget);
      const b = rate(builds.other.decode, payload.etf, options, budget);
      ratios.push(a / b);
    }
    console.log(`${payload.name.padEnd(12)} ${label.padEnd(28)} ${median(ratios).toFixed(3)}`);
  }
}
