#!/usr/bin/env node
'use strict';
// Prints a Markdown summary of every results file in bench/results (or the files
// given): per payload and Node version, etfcodec's speed relative to JSON and to msgpackr
// and its time relative to the Node-API floor, for decode and encode.
const fs = require('node:fs');
const path = require('node:path');

const dir = path.join(__dirname, 'results');
const files = process.argv.length > 2 ? process.argv.slice(2)
  : fs.readdirSync(dir).filter((f) => f.endsWith('.json')).map((f) => path.join(dir, f));
const runs = files.map((file) => JSON.parse(fs.readFileSync(file, 'utf8')))
  .sort((a, b) => Number(a.machine.node.split('.')[0].slice(1)) - Number(b.machine.node.split('.')[0].slice(1)));

const cell = (value, digits = 2) => (Number.isFinite(value) ? value.toFixed(digits) : '-');

for (const direction of ['decode', 'encode']) {
  console.log(`\n${direction}: etfcodec ops/s, ×JSON and ×msgpackr (higher is faster), ×floor (time; 1.00 is the floor)\n`);
  console.log(`| payload | ${runs.map((r) => `Node ${r.machine.node}`).join(' | ')} |`);
  console.log(`|---|${runs.map(() => '---').join('|')}|`);
  for (const payload of runs[0].payloads) {
    const cells = runs.map((run) => {
      const t = run.payloads.find((p) => p.name === payload.name)?.results.etfcodec?.[direction];
      if (!t || t.error) return t?.error ?? '-';
      return `${cell(t.opsPerSec, 0)} · ${cell(t.vsJson)}× · ${cell(t.vsMsgpackr)}× · ${cell(t.vsFloor)}×`;
    });
    console.log(`| ${payload.name} | ${cells.join(' | ')} |`);
  }
}
