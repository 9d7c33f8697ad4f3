'use strict';
// Node.js 18 lacks node_api_create_property_key_utf8. The module must still load and
// decode there, and the first call with options must end the process with the fatal-stop
// report. Runs on Node.js 18 itself, or else starts the cached Node.js 18 runtime
// (node scripts/runtimes.js linux 18, or win 18 on Windows) as a child.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { cachedRuntime } = require('../../scripts/runtimes');
const { packageRoot } = require('./host-features');

function node18() {
  if (process.versions.node.startsWith('18.')) return process.execPath;
  const runtime = cachedRuntime(process.platform === 'win32' ? 'win' : 'linux', 18);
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

test('Node.js 18: decode without options works, the first call with options is a fatal stop', { skip }, () => {
  const child = runOnNode18(`
    process.stdout.write(JSON.stringify([m.decode(Buffer.from([131, 97, 42])), m.unpack(Buffer.from([131, 106]))]) + '\\n');
    m.decode(Buffer.from([131, 97, 42]), { bigintsAsStrings: true });
    process.stdout.write('survived\\n');
  `);
  assert.equal(child.stdout, '[42,[]]\n');
  assert.match(child.stderr, REPORT);
  assert.equal(child.status, 3);
});

test('Node.js 18: an empty options object is a fatal stop too, for encode as well', { skip }, () => {
  const child = runOnNode18(`m.encode(1, {}); process.stdout.write('survived\\n');`);
  assert.equal(child.stdout, '');
  assert.match(child.stderr, REPORT);
  assert.equal(child.status, 3);
});
