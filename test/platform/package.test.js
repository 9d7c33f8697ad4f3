'use strict';
// What `npm pack` and `npm ci` rely on: the prepack step refuses to pack without the tools
// of every target, and the lock file describes the package as package.json does.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNodeSync } = require('../support/node_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageRoot } = require('./host-features');

const packageJson = JSON.parse(fs.readFileSync(path.join(packageRoot, 'package.json'), 'utf8'));

test('without a cross tool, the prepack step fails naming each missing tool and builds nothing',
  { skip: process.platform === 'win32' && 'packing is done on Linux' }, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-prepack-'));
    try {
      // A PATH with node and nothing else: no cmake, ninja or compiler of any target. The rest
      // of the environment stays, for an emulated node that needs its QEMU_LD_PREFIX.
      fs.symlinkSync(process.execPath, path.join(dir, 'node'));
      const child = runNodeSync([path.join(packageRoot, 'scripts', 'prebuild.js'),
        '--build-root', path.join(dir, 'build')], { env: { ...process.env, PATH: dir }, encoding: 'utf8' });
      assert.equal(child.status, 1, child.stderr);
      assert.match(child.stderr, /^prebuild: cannot build the prebuilt modules; missing on the PATH:\n/);
      for (const line of [
        'aarch64-linux-gnu-g++ (Debian package g++-aarch64-linux-gnu), for linux-arm64',
        'x86_64-w64-mingw32-g++-posix (Debian package g++-mingw-w64-x86-64-posix), for win32-x64',
        'x86_64-linux-gnu-g++ (Debian package g++), for linux-x64',
        'cmake (Debian package cmake), for linux-x64, linux-arm64, win32-x64',
      ]) {
        assert.ok(child.stderr.includes(`  ${line}\n`), `names ${line}:\n${child.stderr}`);
      }
      assert.ok(!fs.existsSync(path.join(dir, 'build')), 'a build was started');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

test('package-lock.json describes the package as package.json does', () => {
  const lock = JSON.parse(fs.readFileSync(path.join(packageRoot, 'package-lock.json'), 'utf8'));
  assert.equal(lock.name, packageJson.name);
  assert.equal(lock.version, packageJson.version);
  const root = lock.packages[''];
  for (const field of ['name', 'version', 'license', 'bin', 'engines', 'dependencies', 'devDependencies']) {
    assert.deepEqual(root[field], packageJson[field], `the lock file's ${field}`);
  }
  for (const name of [...Object.keys(packageJson.dependencies), ...Object.keys(packageJson.devDependencies)]) {
    assert.ok(lock.packages[`node_modules/${name}`], `the lock file pins ${name}`);
  }
});
