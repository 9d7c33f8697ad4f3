#!/usr/bin/env node
'use strict';
// Builds the prebuilt modules, packs the package and installs the tarball into an empty
// project whose PATH has node and npm but no compiler or cmake. Then checks that
// require('etfcodec') loads the linux-x64 prebuild, that node.exe under Wine loads the
// win32-x64 one from the same installed tree, and that without a fitting prebuild the
// install builds from source, or says clearly which tools it lacks.
const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNodeExe } = require('./wine-node');
const { ensureRuntime } = require('./runtimes');

const root = path.join(__dirname, '..');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  return result;
}

function mustRun(command, args, options) {
  const result = run(command, args, options);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}\n${result.stderr}`);
  return result;
}

// A PATH with node, npm and a shell for npm's scripts, and nothing else.
function barePath(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const npmCli = fs.realpathSync(mustRun('sh', ['-c', 'command -v npm']).stdout.trim());
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync(npmCli, path.join(bin, 'npm'));
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  return bin;
}

const CHECK = `
  const { encode, decode } = require('etfcodec');
  const value = { list: [1, 'two', 3n ** 50n], packed: true };
  require('node:assert/strict').deepEqual(decode(encode(value, { compress: true })), value);
  console.log(Object.keys(require.cache).find((file) => file.endsWith('.node')));
`;

function packWithPrebuilds(work) {
  try {
    mustRun(process.execPath, [path.join(__dirname, 'prebuild.js')], { stdio: 'inherit' });
    const packed = JSON.parse(mustRun('npm', ['pack', '--json', '--pack-destination', work], { cwd: root }).stdout);
    const files = packed[0].files.map((file) => file.path);
    for (const wanted of ['prebuilds/linux-x64/etfcodec.node', 'prebuilds/win32-x64/etfcodec.node',
      'CMakeLists.txt', 'src/binding/host_table.h', 'scripts/install.js', 'lib/index.js']) {
      assert.ok(files.includes(wanted), `the tarball lacks ${wanted}`);
    }
    console.log(`packed ${packed[0].filename}: ${files.length} files, ${packed[0].size} bytes`);
    return path.join(work, packed[0].filename);
  } finally {
    // Left in the tree, they would shadow build/etfcodec.node for everyone's tests.
    fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
  }
}

function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-package-'));
  try {
    const tarball = packWithPrebuilds(work);
    const app = path.join(work, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "private": true }\n');
    const env = { ...process.env, PATH: barePath(work) };
    delete env.CXX;
    delete env.ETFCODEC_NATIVE;
    mustRun('npm', ['install', '--no-audit', '--no-fund', tarball], { cwd: app, env });
    const installed = path.join(app, 'node_modules', 'etfcodec');

    const linux = mustRun('node', ['-e', CHECK], { cwd: app, env }).stdout.trim();
    assert.equal(linux, path.join(installed, 'prebuilds', 'linux-x64', 'etfcodec.node'));
    assert.ok(!fs.existsSync(path.join(installed, 'build')), 'the install built from source');
    console.log(`linux-x64: loaded ${linux}`);

    const windows = runNodeExe({ executable: ensureRuntime('win', 24).wineExecutable, args: ['-e', CHECK], cwd: app });
    assert.equal(windows.status, 0, windows.stderr);
    assert.match(windows.stdout.trim(), /\\node_modules\\etfcodec\\prebuilds\\win32-x64\\etfcodec\.node$/i);
    console.log(`win32-x64 under Wine: loaded ${windows.stdout.trim()}`);

    // No prebuild fits: what the install does then.
    fs.rmSync(path.join(installed, 'prebuilds'), { recursive: true });
    const bare = run('node', [path.join(installed, 'scripts', 'install.js')], { cwd: installed, env });
    assert.equal(bare.status, 1);
    assert.match(bare.stderr, /there is no prebuilt module for linux-x64, and building one from source needs cmake and a C\+\+17 compiler/);
    console.log(`no prebuild, no tools: ${bare.stderr.trim()}`);
    mustRun(process.execPath, [path.join(installed, 'scripts', 'install.js')], { cwd: installed });
    const built = mustRun('node', ['-e', CHECK], { cwd: app, env }).stdout.trim();
    assert.equal(built, path.join(installed, 'build', 'etfcodec.node'));
    console.log(`no prebuild, with tools: built and loaded ${built}`);
    console.log('prebuilt package checks: 4 passed, 0 failed');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();
