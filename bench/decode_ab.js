'use strict';
// Default-mode decode of this checkout next to another build of etfcodec (a checkout of
// main, say), side by side in one run, to show a change leaves the default figures alone:
//   node --expose-gc bench/decode_ab.js OTHER_PACKAGE_DIR [--quick] [--only=event,events]
//     [--options='{"bigintsAsStrings":false}']
// --options passes one options object to every decode of both builds.
const path = require('node:path');
const { createPayloads } = require('./lib/payloads');
const { PROFILES, measureGroup } = require('./lib/harness');

const other = process.argv[2];
if (!other || other.startsWith('--')) throw new Error('usage: node --expose-gc bench/decode_ab.js OTHER_PACKAGE_DIR [--quick]');
const profile = process.argv.includes('--quick') ? PROFILES.quick : PROFILES.full;
const argument = (name) => {
  const found = process.argv.find((arg) => arg.startsWith(`--${name}=`));
  return found === undefined ? undefined : found.slice(name.length + 3);
};
const only = argument('only')?.split(',');
const options = argument('options') === undefined ? undefined : JSON.parse(argument('options'));
const here = require('..');
const there = require(path.resolve(other));

for (const payload of createPayloads().filter((candidate) => !only || only.includes(candidate.name))) {
  const input = payload.etf;
  const results = measureGroup({ other: () => there.decode(input, options), this: () => here.decode(input, options) }, profile);
  const ratio = results.this.ns / results.other.ns;
  console.log(`${payload.name.padEnd(12)} other ${(results.other.ns / 1000).toFixed(1).padStart(9)} µs   this ${(results.this.ns / 1000).toFixed(1).padStart(9)} µs   ${ratio.toFixed(2)}x`);
}
