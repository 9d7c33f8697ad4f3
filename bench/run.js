#!/usr/bin/env node
'use strict';
// `npm run bench`: etfcodec against JSON, v8 serialisation, msgpackr, the Node-API floor
// and Erlang/OTP on one fixed payload set, in one process.
//
//   node bench/run.js [--quick] [--only=events,deep] [--no-erlang] [--out=DIR]
//   node bench/run.js --runtimes [--quick]   once on each of Node 20, 22, 24 and 26
//
// ETFCODEC_NATIVE selects the add-on file as for the package itself.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { createPayloads } = require('./lib/payloads');
const { createCodecs } = require('./lib/codecs');
const { PROFILES, measureGroup } = require('./lib/harness');
const { runErlang } = require('./lib/erlang');
const { addRatios, formatTable, formatSvg } = require('./lib/report');

const ROOT = path.join(__dirname, '..');

function parseArguments(argv) {
  const options = { quick: false, only: null, erlang: true, out: path.join(__dirname, 'results'), runtimes: false };
  for (const argument of argv) {
    if (argument === '--quick') options.quick = true;
    else if (argument === '--no-erlang') options.erlang = false;
    else if (argument === '--runtimes') options.runtimes = true;
    else if (argument.startsWith('--only=')) options.only = argument.slice(7).split(',');
    else if (argument.startsWith('--out=')) options.out = path.resolve(argument.slice(6));
    else throw new Error(`unknown argument ${argument}`);
  }
  return options;
}

function machine() {
  const cpus = os.cpus();
  return {
    node: process.version,
    v8: process.versions.v8,
    cpu: cpus.length ? cpus[0].model.trim() : 'unknown CPU',
    cores: cpus.length,
    platform: `${os.type()} ${os.release()} ${os.arch()}`,
    memoryGiB: Math.round(os.totalmem() / 2 ** 30),
  };
}

function loadFloor() {
  try {
    const { buildFloor } = require('./floor/build');
    return require(buildFloor());
  } catch (error) {
    console.error(`floor unavailable: ${error.message}`);
    return null;
  }
}

// A codec that throws or gives a wrong result is reported, not timed.
function checkEtfcodec(etfcodec, payload) {
  const problems = {};
  try {
    assert.deepStrictEqual(etfcodec.decode(payload.etf), payload.value);
  } catch (error) {
    problems.decode = error.code === 'ERR_ASSERTION' ? 'wrong result' : error.message;
  }
  try {
    const bytes = etfcodec.encode(payload.value, payload.compressed ? { compress: true } : undefined);
    if (payload.compressed) assert.equal(bytes.readUInt32BE(2), payload.etf.readUInt32BE(2));
    else assert.ok(bytes.equals(payload.etf));
  } catch (error) {
    problems.encode = error.code === 'ERR_ASSERTION' ? 'wrong bytes' : error.message;
  }
  return problems;
}

function benchPayload(payload, codecs, etfcodec, profile) {
  const results = {};
  const problems = checkEtfcodec(etfcodec, payload);
  const prepared = {};
  let hostCalls;
  for (const codec of codecs) {
    prepared[codec.name] = codec.prepare(payload);
    hostCalls = hostCalls || prepared[codec.name].hostCalls;
    results[codec.name] = { bytes: prepared[codec.name].bytes.length };
  }
  for (const direction of ['decode', 'encode']) {
    const fns = {};
    for (const codec of codecs) {
      if (codec.name === 'etfcodec' && problems[direction]) results.etfcodec[direction] = { error: problems[direction] };
      else if (prepared[codec.name][direction]) fns[codec.name] = prepared[codec.name][direction];
    }
    const timings = measureGroup(fns, profile);
    for (const [name, timing] of Object.entries(timings)) results[name][direction] = timing;
    process.stderr.write('.');
  }
  return { name: payload.name, description: payload.description, etfBytes: payload.etf.length, hostCalls, results };
}

function addErlang(run, payloads, profile) {
  const erlang = runErlang(payloads, profile);
  if (!erlang) return;
  run.machine.otp = erlang.otp;
  for (const payload of run.payloads) {
    const row = erlang.rows[payload.name];
    if (!row) continue;
    payload.results.Erlang = { bytes: payload.etfBytes, decode: { ns: row.decodeNs }, encode: { ns: row.encodeNs } };
  }
}

function writeResults(run, out) {
  fs.mkdirSync(out, { recursive: true });
  const base = path.join(out, process.version);
  fs.writeFileSync(`${base}.json`, `${JSON.stringify(run, null, 2)}\n`);
  fs.writeFileSync(`${base}.svg`, formatSvg(run));
  return base;
}

function runHere(options) {
  const etfcodec = require(ROOT);
  const profile = options.quick ? PROFILES.quick : PROFILES.full;
  const payloads = createPayloads().filter((p) => !options.only || options.only.includes(p.name));
  const codecs = createCodecs({ etfcodec, floor: loadFloor() });
  const run = { machine: machine(), date: new Date().toISOString(), quick: options.quick, profile, payloads: [] };
  for (const payload of payloads) run.payloads.push(benchPayload(payload, codecs, etfcodec, profile));
  process.stderr.write('\n');
  if (options.erlang) addErlang(run, payloads, profile);
  for (const payload of run.payloads) addRatios(payload);
  console.log(formatTable(run));
  console.log(`\nresults: ${writeResults(run, options.out)}.{json,svg}`);
}

const RUNTIME_MAJORS = [20, 22, 24, 26];

// The Linux runtimes of scripts/runtimes.js (fetched into .cache/runtimes on first use).
function benchRuntimes() {
  const { ensureRuntime } = require('../scripts/runtimes');
  return RUNTIME_MAJORS.map((major) => ensureRuntime('linux', major).executable);
}

function runEveryRuntime(argv) {
  const forwarded = argv.filter((a) => a !== '--runtimes');
  const binaries = benchRuntimes();
  for (const node of binaries) {
    console.log(`\n=== ${node}`);
    const result = spawnSync(node, ['--expose-gc', __filename, ...forwarded], { stdio: 'inherit' });
    if (result.status !== 0) process.exitCode = 1;
  }
}

const options = parseArguments(process.argv.slice(2));
if (options.runtimes) runEveryRuntime(process.argv.slice(2));
else runHere(options);
