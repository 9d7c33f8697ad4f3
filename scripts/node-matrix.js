#!/usr/bin/env node
'use strict';
// Runs the JavaScript suite with one module file on every Node.js major we support,
// using the official Linux runtimes cached by scripts/runtimes.js. Usage:
//   node scripts/node-matrix.js [--native FILE] [MAJOR...]     (default majors: 18 to 26)
// Where a probe finds that the runtime would end the test process on some call (no
// node_api_create_property_key_utf8 for options; no Buffer check in napi_get_buffer_info),
// tests making such calls are reported as skipped (test/platform/options-guard.js);
// everything else must pass.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { ensureRuntime } = require('./runtimes');
const { findTests } = require('./test-files');

const root = path.join(__dirname, '..');
const DEFAULT_MAJORS = ['18', '20', '22', '24', '26'];
const GUARD = path.join(root, 'test', 'platform', 'options-guard.js');
const load = `const { decode } = require(${JSON.stringify(root)});`;
// Each probe runs in a child, since what it looks for ends the process.
const PROBES = {
  'option-keys': {
    source: `${load} decode(Buffer.from([131, 97, 1]), {});`,
    hit: (run) => run.status === 3 && run.stderr.includes('Unable to find function in dll'),
  },
  'buffer-check': {
    source: `${load} try { decode('not a buffer'); } catch {}`,
    hit: (run) => run.signal === 'SIGABRT',
  },
};

function parseArguments(argv) {
  const options = { native: null, majors: [] };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--native') options.native = path.resolve(argv[++i]);
    else options.majors.push(argv[i]);
  }
  if (options.majors.length === 0) options.majors = DEFAULT_MAJORS;
  return options;
}

function hostLimits(executable, env) {
  return Object.entries(PROBES)
    .filter(([, probe]) => probe.hit(spawnSync(executable, ['-e', probe.source], { env, encoding: 'utf8' })))
    .map(([name]) => name);
}

function main() {
  const options = parseArguments(process.argv.slice(2));
  const files = findTests(path.join(root, 'test'));
  const baseEnv = { ...process.env };
  delete baseEnv.NODE_OPTIONS;
  if (options.native) baseEnv.ETFCODEC_NATIVE = options.native;
  const results = [];
  for (const major of options.majors) {
    const runtime = ensureRuntime('linux', major);
    const env = { ...baseEnv };
    const limits = hostLimits(runtime.executable, env);
    if (limits.length > 0) {
      env.NODE_OPTIONS = `--require=${GUARD}`;
      env.ETFCODEC_HOST_LIMITS = limits.join(',');
    }
    console.log(`\n=== Node.js ${runtime.version}${limits.length ? ` (host limits: ${limits.join(', ')}; tests that meet them are skipped)` : ''}`);
    const started = Date.now();
    const run = spawnSync(runtime.executable, ['--test', ...files], { cwd: root, env, stdio: 'inherit' });
    results.push({ version: runtime.version, status: run.status, seconds: (Date.now() - started) / 1000 });
  }
  console.log('\nNode.js matrix:');
  for (const { version, status, seconds } of results) {
    console.log(`  ${version.padEnd(10)} ${status === 0 ? 'passed' : `FAILED (exit ${status})`} in ${seconds.toFixed(1)} s`);
  }
  process.exit(results.every((result) => result.status === 0) ? 0 : 1);
}

main();
