#!/usr/bin/env node
'use strict';
// Runs the JavaScript suite with one module file on every Node.js major we support,
// using the official Linux runtimes cached by scripts/runtimes.js. Usage:
//   node scripts/node-matrix.js [--arch arm64] [--parallel] [--native FILE] [MAJOR...]
// Default majors: 18 to 26 on x64, 20 to 26 on arm64. The arm64 runtimes run under Debian's
// qemu-user (scripts/qemu-arm64.js): the module must then be an arm64 build. --parallel runs
// the majors at the same time, each one's report printed whole when it ends.
// Where a probe finds that the runtime would end the test process on some call (no
// node_api_create_property_key_utf8 for options; no Buffer check in napi_get_buffer_info),
// tests making such calls are reported as skipped (test/platform/options-guard.js);
// everything else must pass.
const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');
const { ensureRuntime } = require('./runtimes');
const { findTests } = require('./test-files');
const { qemuEnvironment } = require('./qemu-arm64');

const root = path.join(__dirname, '..');
const DEFAULT_MAJORS = { x64: ['18', '20', '22', '24', '26'], arm64: ['20', '22', '24', '26'] };
const GUARD = path.join(root, 'test', 'platform', 'options-guard.js');
const load = `const { decode, native } = require(${JSON.stringify(root)});`;
// Each probe runs in a child, since what it looks for ends the process. Options are
// given to the add-on's own decode: the package's reads an options object in JavaScript.
const PROBES = {
  'option-keys': {
    source: `${load} native.decode(Buffer.from([131, 97, 1]), {});`,
    hit: (run) => run.status === 3 && run.stderr.includes('Unable to find function in dll'),
  },
  'buffer-check': {
    source: `${load} try { decode('not a buffer'); } catch {}`,
    hit: (run) => run.signal === 'SIGABRT',
  },
};

function parseArguments(argv) {
  const options = { arch: 'x64', parallel: false, native: null, majors: [] };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--native') options.native = path.resolve(argv[++i]);
    else if (argv[i] === '--parallel') options.parallel = true;
    else if (argv[i] === '--arch') options.arch = argv[++i];
    else options.majors.push(argv[i]);
  }
  if (!DEFAULT_MAJORS[options.arch]) throw new Error(`node-matrix: unknown arch ${options.arch}`);
  if (options.majors.length === 0) options.majors = DEFAULT_MAJORS[options.arch];
  return options;
}

function hostLimits(executable, env) {
  return Object.entries(PROBES)
    .filter(([, probe]) => probe.hit(spawnSync(executable, ['-e', probe.source], { env, encoding: 'utf8' })))
    .map(([name]) => name);
}

// Runs the suite on one runtime. In parallel runs its output is kept and printed whole.
function runSuite(runtime, files, env, { emulated, parallel }) {
  const limits = hostLimits(runtime.executable, env);
  if (limits.length > 0) {
    env.NODE_OPTIONS = `--require=${GUARD}`;
    env.ETFCODEC_HOST_LIMITS = limits.join(',');
  }
  const title = `\n=== Node.js ${runtime.version}${emulated ? ' arm64 (emulated by qemu-aarch64)' : ''}` +
    `${limits.length ? ` (host limits: ${limits.join(', ')}; tests that meet them are skipped)` : ''}`;
  if (!parallel) console.log(title);
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn(runtime.executable, ['--test', ...files],
      { cwd: root, env, stdio: parallel ? ['ignore', 'pipe', 'pipe'] : 'inherit' });
    const output = [];
    if (parallel) {
      child.stdout.on('data', (chunk) => output.push(chunk));
      child.stderr.on('data', (chunk) => output.push(chunk));
    }
    child.on('error', (error) => output.push(Buffer.from(`${error.message}\n`)));
    child.on('close', (status) => {
      if (parallel) process.stdout.write(`${title}\n${Buffer.concat(output)}`);
      resolve({ version: runtime.version, status, seconds: (Date.now() - started) / 1000 });
    });
  });
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const files = findTests(path.join(root, 'test'));
  const emulated = options.arch === 'arm64';
  const baseEnv = emulated ? qemuEnvironment() : { ...process.env };
  delete baseEnv.NODE_OPTIONS;
  if (options.native) baseEnv.ETFCODEC_NATIVE = options.native;
  // Emulation is some ten times slower, and starting a runtime (a worker, under the load of
  // the other majors' suites) far more: time-boxed tests get longer boxes.
  if (emulated) baseEnv.ETFCODEC_TEST_TIME_SCALE = '12';
  const runtimes = options.majors.map((major) => ensureRuntime(emulated ? 'linux-arm64' : 'linux', major));
  const run = (runtime) => runSuite(runtime, files, { ...baseEnv }, { emulated, parallel: options.parallel });
  const results = [];
  if (options.parallel) results.push(...await Promise.all(runtimes.map(run)));
  else for (const runtime of runtimes) results.push(await run(runtime));
  console.log(`\nNode.js matrix${emulated ? ', arm64 under qemu-aarch64' : ''}:`);
  for (const { version, status, seconds } of results) {
    console.log(`  ${version.padEnd(10)} ${status === 0 ? 'passed' : `FAILED (exit ${status})`} in ${seconds.toFixed(1)} s`);
  }
  // Not process.exit: the reports written to a pipe just before would be cut short.
  process.exitCode = results.every((result) => result.status === 0) ? 0 : 1;
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
