#!/usr/bin/env node
'use strict';
// Packs the package as `npm pack` does for a user (its prepack step builds the prebuilt
// modules), checks that the tarball holds every target, and installs it into an empty
// project whose PATH has node and npm but no compiler or cmake. Then checks that
// require('etfcodec') loads the linux-x64 prebuild, that the arm64 node under qemu-user
// loads the linux-arm64 one and node.exe under Wine the win32-x64 one from the same
// installed tree, and that without a fitting prebuild require names `npm rebuild etfcodec`,
// which builds from source, or says clearly which tools it lacks.
const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNodeExe } = require('./wine-node');
const { ensureRuntime } = require('./runtimes');
const { inspectTarball, packInto } = require('./check-tarball');
const { qemuEnvironment } = require('./qemu-arm64');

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
    const tarball = packInto(work);
    const { files, problems } = inspectTarball(tarball);
    assert.deepEqual(problems, [], `the tarball is incomplete:\n  ${problems.join('\n  ')}`);
    assert.ok(!fs.existsSync(path.join(root, 'prebuilds')), 'npm pack left prebuilds/ in the tree');
    console.log(`packed ${path.basename(tarball)}: ${files.length} files, ${fs.statSync(tarball).size} bytes`);
    for (const file of files.filter((name) => name.startsWith('prebuilds/'))) console.log(`  ${file}`);
    return tarball;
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

    const arm64 = run(ensureRuntime('linux-arm64', 24).executable, ['-e', CHECK], { cwd: app, env: qemuEnvironment(env) });
    assert.equal(arm64.status, 0, arm64.stderr);
    assert.equal(arm64.stdout.trim(), path.join(fs.realpathSync(installed), 'prebuilds', 'linux-arm64', 'etfcodec.node'));
    console.log(`linux-arm64 under qemu-aarch64: loaded ${arm64.stdout.trim()}`);

    const windows = runNodeExe({ executable: ensureRuntime('win', 24).wineExecutable, args: ['-e', CHECK], cwd: app });
    assert.equal(windows.status, 0, windows.stderr);
    assert.match(windows.stdout.trim(), /\\node_modules\\etfcodec\\prebuilds\\win32-x64\\etfcodec\.node$/i);
    console.log(`win32-x64 under Wine: loaded ${windows.stdout.trim()}`);

    // No prebuild fits (or the install step never ran): what require and npm rebuild do then.
    fs.rmSync(path.join(installed, 'prebuilds'), { recursive: true });
    const missing = run('node', ['-e', CHECK], { cwd: app, env });
    assert.notEqual(missing.status, 0);
    assert.match(missing.stderr, /no native module could be loaded\. Tried:\n.*prebuilds\/linux-x64\/etfcodec\.node: [^\n]*\n.*build\/etfcodec\.node: [^\n]*\nRun `npm rebuild etfcodec`/);
    console.log('no module: require names the files it tried and npm rebuild etfcodec');
    const bare = run('npm', ['rebuild', 'etfcodec'], { cwd: app, env });
    assert.notEqual(bare.status, 0);
    assert.match(bare.stderr, /there is no prebuilt module for linux-x64, and building one from source needs cmake and a C\+\+17 compiler/);
    console.log('no prebuild, no tools: npm rebuild etfcodec says what it lacks');
    mustRun('npm', ['rebuild', 'etfcodec'], { cwd: app, env: { ...env, PATH: `${env.PATH}:${process.env.PATH}` } });
    const built = mustRun('node', ['-e', CHECK], { cwd: app, env }).stdout.trim();
    assert.equal(built, path.join(installed, 'build', 'etfcodec.node'));
    console.log(`no prebuild, with tools: npm rebuild etfcodec built and loaded ${built}`);
    console.log('prebuilt package checks: 7 passed, 0 failed');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();
