'use strict';
// What a wide map's encode costs beyond listing its keys, on the running Node: the
// package's encode of a payload next to msgpackr.pack and to the two floors under any
// exact encode of it, the listing of its own names alone and the listing with each value
// read, in one process, samples alternating. `node --expose-gc bench/wide_floor.js
// [payload] [samples]` (default wide_map); each figure is a time relative to msgpackr's
// (lower is faster), `Object.keys` shown as what a listing that may miss non-enumerable
// keys would cost.
const path = require('node:path');
const { createPayloads } = require('./lib/payloads');
const { measureGroup } = require('./lib/harness');

const [name = 'wide_map', samples = '15'] = process.argv.slice(2);
const etfcodec = require(path.join(__dirname, '..'));
const { Packr } = require('msgpackr');
const packr = new Packr({ useRecords: false });
const payload = createPayloads().find((p) => p.name === name);
if (!payload) throw new Error(`no payload ${name}`);
const { value } = payload;

let sink = 0;
const fns = {
  'getOwnPropertyNames': () => Object.getOwnPropertyNames(value),
  'names + reads': () => {
    const names = Object.getOwnPropertyNames(value);
    for (let i = 0; i < names.length; i++) if (value[names[i]] === sink) sink++;
    return names;
  },
  'Object.keys': () => Object.keys(value),
  'etfcodec.encode': () => etfcodec.encode(value),
  'msgpackr.pack': () => packr.pack(value),
};
const t = measureGroup(fns, { warmupMs: 200, sampleMs: 20, samples: Number(samples) });
const unit = t['msgpackr.pack'].ns;
console.log(`node ${process.version}, ${name}: time relative to msgpackr.pack (${(unit / 1e6).toFixed(2)} ms)`);
for (const [label, timing] of Object.entries(t)) console.log(`  ${label.padEnd(20)} ${(timing.ns / unit).toFixed(2)}`);
