'use strict';
// Instructions per encode, which a busy machine does not move as it moves time:
//   node bench/instructions.js [payload] [calls]
// Each codec encodes the payload in a loop under valgrind's callgrind, in a Node.js
// without helper threads (so the engine compiles on the thread that is counted); the
// count of a run of 3 x calls less that of a run of `calls` leaves the steady state of
// 2 x calls, without start-up and the payload's making. Needs valgrind; takes minutes.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const codecs = ['etfcodec', 'msgpackr', 'JSON'];

function runLoop(codec, name, calls) {
  const { createPayloads } = require('./lib/payloads');
  const { value } = createPayloads().find((payload) => payload.name === name);
  let encode;
  if (codec === 'etfcodec') {
    const native = require(process.env.ETFCODEC_NATIVE ?? path.join(__dirname, '..', 'build', 'etfcodec.node'));
    const encoder = require('../lib/term_encoder').createEncoder(native);
    encode = () => encoder.encode(value);
  } else if (codec === 'msgpackr') {
    const packr = new (require('msgpackr').Packr)({ useRecords: false });
    encode = () => packr.pack(value);
  } else {
    const json = require('./lib/codecs').jsonSafe(value);
    encode = () => Buffer.from(JSON.stringify(json));
  }
  let bytes = 0;
  for (let i = 0; i < calls; i += 1) bytes += encode().length;
  return bytes;
}

function countInstructions(codec, name, calls) {
  const run = spawnSync('valgrind', ['--tool=callgrind', '--callgrind-out-file=/dev/null', process.execPath,
    '--single-threaded', __filename, '--loop', codec, name, String(calls)], { encoding: 'utf8' });
  if (run.error) throw new Error(`valgrind: ${run.error.message}`);
  const found = /refs:\s+([\d,]+)/.exec(run.stderr);
  if (!found) throw new Error(`no count from valgrind:\n${run.stderr.slice(-2000)}`);
  return Number(found[1].replace(/,/g, ''));
}

if (process.argv[2] === '--loop') {
  runLoop(process.argv[3], process.argv[4], Number(process.argv[5]));
} else {
  const name = process.argv[2] ?? 'event';
  const calls = Number(process.argv[3] ?? 20000);
  console.log(`node ${process.version}, ${name}: instructions per encode, steady state over ${2 * calls} calls`);
  for (const codec of codecs) {
    const perCall = (countInstructions(codec, name, 3 * calls) - countInstructions(codec, name, calls)) / (2 * calls);
    console.log(`${codec.padEnd(9)} ${Math.round(perCall).toLocaleString('en-US').padStart(12)}`);
  }
}
