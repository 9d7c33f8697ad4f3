#!/usr/bin/env node
'use strict';
// Replays decode inputs (files, or directories of them) through the package in Node.js:
// each input is decoded along the default path with the real builder (lib/tape_builder.js),
// forced for every size, and through the direct sink, and the two must agree value for
// value and error for error, by default, with bigintsAsStrings and with erlangTypes
// (whose values the C++ reading does not make), whether the builder meets the input's
// names and shapes for the first time or keeps them from earlier calls. The fuzz target
// decode_tape checks the native pass under the sanitizers with a C++ reading of the
// tape; this holds the JavaScript builder to the same results on the same inputs.
//
//   node fuzz/replay-in-node.js FILE|DIRECTORY...
//
// ETFCODEC_NATIVE chooses the module file, as for the package. A disagreement names the
// input and ends with exit code 1.
const fs = require('node:fs');
const path = require('node:path');

const etfcodec = require('../lib');
const { createTapeBuilder } = require('../lib/tape_builder');

const { native } = etfcodec;
const { build, collect } = createTapeBuilder();
const EVERY_INPUT = 0;
const NO_INPUT = 2 ** 32;

function inputsOf(argument) {
  if (!fs.existsSync(argument)) return [];  // a corpus directory may not exist yet
  if (!fs.statSync(argument).isDirectory()) return [argument];
  return fs.readdirSync(argument).filter((name) => !name.startsWith('.')).sort()
    .map((name) => path.join(argument, name)).filter((file) => fs.statSync(file).isFile());
}

// Handing the builder over starts a new generation: the module and the builder forget
// the names and shapes they kept.
function install(minTapeInput) {
  native.installTapeBuilder(build, collect, minTapeInput, Buffer.prototype.latin1Slice);
}

function decodeOnce(bytes, options) {
  try {
    return { value: native.decode(bytes, options) };
  } catch (error) {
    return { error };
  }
}

function describe(value) {
  try {
    return require('node:util').inspect(value, { depth: 4, breakLength: Infinity }).slice(0, 300);
  } catch {
    return String(value);
  }
}

// The first difference, as a path and what differs; '' when none. Own keys compare in
// order with their descriptors, and prototypes as values of their own.
function difference(a, b, at, seen) {
  if (Object.is(a, b)) return '';
  if (typeof a !== typeof b || a === null || b === null || typeof a !== 'object') {
    return `${at}: ${describe(a)} against ${describe(b)}`;
  }
  if (seen.has(a)) return '';
  seen.add(a);
  if (Array.isArray(a) !== Array.isArray(b)) return `${at}: array against non-array`;
  if (a instanceof Error || b instanceof Error) {
    if (!(a instanceof Error && b instanceof Error) || a.name !== b.name || a.message !== b.message) {
      return `${at}: ${describe(a)} against ${describe(b)}`;
    }
  }
  // A term map keeps its pairs out of its own properties.
  if (a instanceof Map || b instanceof Map) {
    if (!(a instanceof Map && b instanceof Map) || a.size !== b.size) return `${at}: map sizes differ`;
    const pairsB = [...b];
    let i = 0;
    for (const pair of a) {
      const found = difference(pair, pairsB[i], `${at}.<pair ${i}>`, seen);
      if (found) return found;
      i += 1;
    }
  }
  // An error's stack names the line that called decode, which differs by design.
  const compared = (key) => !(key === 'stack' && a instanceof Error);
  const keysA = Reflect.ownKeys(a).filter(compared);
  const keysB = Reflect.ownKeys(b).filter(compared);
  if (keysA.length !== keysB.length || keysA.some((key, i) => key !== keysB[i])) {
    return `${at}: keys ${describe(keysA)} against ${describe(keysB)}`;
  }
  for (const key of keysA) {
    const da = Object.getOwnPropertyDescriptor(a, key);
    const db = Object.getOwnPropertyDescriptor(b, key);
    for (const flag of ['enumerable', 'writable', 'configurable']) {
      if (da[flag] !== db[flag]) return `${at}.${String(key)}: ${flag} differs`;
    }
    const found = difference(da.value, db.value, `${at}.${String(key)}`, seen);
    if (found) return found;
  }
  return difference(Object.getPrototypeOf(a), Object.getPrototypeOf(b), `${at}.[[Prototype]]`, seen);
}

function outcomeDifference(tape, direct) {
  return 'error' in tape || 'error' in direct
    ? difference(tape.error, direct.error, 'error', new Set())
    : difference(tape.value, direct.value, 'value', new Set());
}

let failed = false;
function check(file, what, tape, direct) {
  const found = outcomeDifference(tape, direct);
  if (found) {
    failed = true;
    console.error(`${file} ${what}: the tape and the direct sink differ (${found})`);
  }
}

// Each input in a generation of its own, decoded twice (the second call with the names
// and shapes of the first), then once more by default in one generation for all inputs,
// as a long-running program decodes.
// A running fuzzer may drop a corpus file between the listing and the reading.
function readInput(file) {
  try {
    return [{ file, bytes: fs.readFileSync(file) }];
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

const inputs = process.argv.slice(2).flatMap(inputsOf).flatMap(readInput);
const directByDefault = [];
for (const { file, bytes } of inputs) {
  for (const options of [undefined, { bigintsAsStrings: true }, { erlangTypes: true }]) {
    const option = options ? `with ${Object.keys(options)[0]}` : 'by default';
    install(EVERY_INPUT);
    const first = decodeOnce(bytes, options);
    const again = decodeOnce(bytes, options);
    install(NO_INPUT);
    const direct = decodeOnce(bytes, options);
    check(file, `${option}, first`, first, direct);
    check(file, `${option}, again`, again, direct);
    if (!options) directByDefault.push(direct);
  }
}
install(EVERY_INPUT);
inputs.forEach(({ file, bytes }, i) => {
  check(file, 'in the generation of all inputs', decodeOnce(bytes), directByDefault[i]);
});
console.log(`replayed ${inputs.length} inputs in Node.js ${process.version}`);
process.exitCode = failed ? 1 : 0;
