#!/usr/bin/env node
'use strict';
// Runs the official Windows node.exe under Wine, each run in a fresh Wine prefix copied
// from a template that is built once and cached under .cache/wine/. Usage:
//   node scripts/wine-node.js --node MAJOR [--native FILE] [--cwd DIR] -- ARGS...
//   node scripts/wine-node.js --node MAJOR --suite [--native FILE]   the JavaScript suite
// FILE is a Linux path to the Windows module; it reaches node.exe as ETFCODEC_NATIVE.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { findTests } = require('./test-files');
const { ensureRuntime } = require('./runtimes');
const { parseRunnerArguments, runMain } = require('./foreign-node');

const root = path.join(__dirname, '..');
const templatePrefix = path.join(root, '.cache', 'wine', 'prefix');

function windowsPath(linuxPath) {
  return `Z:${path.resolve(linuxPath).replace(/\//g, '\\')}`;
}

function wineEnvironment(prefix, extra = {}) {
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', ...extra };
  // Anything meant for the Linux node (a preload, a test filter) must not leak into node.exe,
  // nor CI's promise that this machine has Erlang: inside Wine there is no erl.
  delete env.NODE_OPTIONS;
  delete env.NODE_TEST_CONTEXT;
  delete env.CI;
  return env;
}

function runOrFail(command, args, env) {
  const result = spawnSync(command, args, { env, stdio: 'ignore' });
  if (result.error) {
    throw new Error(`wine-node: ${command} could not be started (${result.error.message}); ` +
      'install the Debian packages wine and wine64');
  }
  if (result.status !== 0) throw new Error(`wine-node: ${command} ${args.join(' ')} exited ${result.status}`);
}

// Wine 8 makes new prefixes claim Windows 7, and node.exe refuses to start there.
function buildTemplatePrefix() {
  const staging = `${templatePrefix}.partial`;
  fs.rmSync(staging, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(staging), { recursive: true });
  const env = wineEnvironment(staging);
  runOrFail('wineboot', ['-i'], env);
  runOrFail('wine', ['reg', 'add', 'HKCU\\Software\\Wine', '/v', 'Version', '/d', 'win10', '/f'], env);
  runOrFail('wineserver', ['-w'], env);
  fs.rmSync(templatePrefix, { recursive: true, force: true });
  fs.renameSync(staging, templatePrefix);
}

function freshPrefix() {
  if (!fs.existsSync(path.join(templatePrefix, 'system.reg'))) buildTemplatePrefix();
  const runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-wine-'));
  const prefix = path.join(runDir, 'prefix');
  const copy = spawnSync('cp', ['-a', templatePrefix, prefix]);
  if (copy.status !== 0) throw new Error(`wine-node: copying the Wine prefix failed: ${copy.stderr}`);
  return { runDir, prefix };
}

// Starts `executable` (a Linux path to node.exe) with `args` under Wine. node.exe's stdout
// and stderr go to files: inside Wine, node cannot use a Unix pipe or terminal as a stream.
// Gives { status, stdout, stderr } once the process and its wineserver have ended.
function runNodeExe({ executable, args, env = {}, cwd = root, timeoutMs = 30 * 60 * 1000 }) {
  const { runDir, prefix } = freshPrefix();
  const stdoutFile = path.join(runDir, 'stdout.txt');
  const stderrFile = path.join(runDir, 'stderr.txt');
  const out = fs.openSync(stdoutFile, 'w');
  const err = fs.openSync(stderrFile, 'w');
  const wineEnv = wineEnvironment(prefix, env);
  try {
    const result = spawnSync('wine', [executable, ...args], {
      cwd, env: wineEnv, stdio: ['ignore', out, err], timeout: timeoutMs,
    });
    if (result.error && result.error.code === 'ENOENT') {
      throw new Error('wine-node: wine is not on the PATH; install the Debian packages wine and wine64');
    }
    return {
      status: result.status,
      signal: result.signal,
      stdout: fs.readFileSync(stdoutFile, 'utf8'),
      stderr: fs.readFileSync(stderrFile, 'utf8'),
    };
  } finally {
    fs.closeSync(out);
    fs.closeSync(err);
    spawnSync('wineserver', ['-k'], { env: wineEnv, stdio: 'ignore' });
    fs.rmSync(runDir, { recursive: true, force: true });
  }
}

function main() {
  const options = {
    cwd: root,
    suite: false,
    ...parseRunnerArguments('wine-node', process.argv.slice(2), { '--cwd': ['cwd', path.resolve], '--suite': ['suite'] }),
  };
  const runtime = ensureRuntime('win', options.major);
  const env = {};
  if (options.native) env.ETFCODEC_NATIVE = windowsPath(options.native);
  const args = options.suite
    ? ['--test', ...findTests(path.join(root, 'test')).map(windowsPath)]
    : options.args;
  console.log(`wine-node: node.exe ${runtime.version}${options.native ? ` with ${env.ETFCODEC_NATIVE}` : ''}`);
  const result = runNodeExe({ executable: runtime.wineExecutable, args, env, cwd: options.cwd });
  process.stdout.write(result.stdout);
  process.stderr.write(result.stderr);
  if (result.signal) console.error(`wine-node: node.exe ended by ${result.signal}`);
  process.exit(result.status ?? 1);
}

module.exports = { runNodeExe, windowsPath };

if (require.main === module) runMain(main);
