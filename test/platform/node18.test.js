'use strict';
// Node.js 18 lacks node_api_create_property_key_utf8. The module must still load and
// decode there, with an options object too (the package reads it in JavaScript); the
// first decode whose options the module must read itself (options that are no object)
// ends the process with the fatal-stop report. encode reads its options in JavaScript
// and works. Runs on Node.js 18 itself, or else starts the cached Node.js 18 runtime
// (node scripts/runtimes.js linux 18, or win 18 on Windows) as a child.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { cachedRuntime } = require('../../scripts/runtimes');
const { packageRoot } = require('./host-features');

function node18() {
  if (process.versions.node.startsWith('18.')) return process.execPath;
  // A runtime of this machine's architecture: the module under test is built for it.
  const platform = process.platform === 'win32' ? 'win' : process.arch === 'arm64' ? 'linux-arm64' : 'linux';
  const runtime = cachedRuntime(platform, 18);
  return runtime && runtime.executable;
}

const executable = node18();
const skip = executable ? false : 'no Node.js 18 runtime cached under .cache/runtimes';

const REPORT = /^thread \d+ panic: Unable to find function in dll\nUnable to dump stack trace: debug info stripped\n$/;

function runOnNode18(source) {
  const env = { ...process.env };
  delete env.NODE_OPTIONS;
  return spawnSync(executable, ['-e', `const m = require(${JSON.stringify(packageRoot)});\n${source}`],
    { env, encoding: 'utf8' });
}

test('Node.js 18: decode with no options or an options object works, other options are a fatal stop', { skip }, () => {
  const child = runOnNode18(`
    const big = Buffer.from([131, 110, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]);
    process.stdout.write(JSON.stringify([m.decode(Buffer.from([131, 97, 42])), m.unpack(Buffer.from([131, 106])),
      m.decode(big, { bigintsAsStrings: true }), m.decodeMultiple(Buffer.from([131, 97, 1, 131, 97, 2]), { maxElements: 1 })]) + '\\n');
    m.decode(Buffer.from([131, 97, 42]), 5);
    process.stdout.write('survived\\n');
  `);
  assert.equal(child.stdout, '[42,[],"18446744073709551616",[1,2]]\n');
  assert.match(child.stderr, REPORT);
  assert.equal(child.status, 3);
});

test('Node.js 18: encode reads its options in JavaScript, so they work there', { skip }, () => {
  const child = runOnNode18(`
    const packed = m.encode({ a: [1] }, { compress: true });
    process.stdout.write(JSON.stringify([[...m.encode(1, {})], packed[1], m.decode(packed)]) + '\\n');
  `);
  assert.equal(child.stderr, '');
  assert.equal(child.stdout, '[[131,97,1],80,{"a":[1]}]\n');
  assert.equal(child.status, 0);
});
