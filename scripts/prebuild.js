#!/usr/bin/env node
'use strict';
// Builds the prebuilt modules that `npm pack` and `npm publish` ship (the prepack step):
// prebuilds/linux-x64/etfcodec.node with the host compiler, prebuilds/linux-arm64 with
// Debian's aarch64 cross compiler and prebuilds/win32-x64 with Debian's mingw-w64, each
// linked so that it needs only the system's own libraries. Every tool of every target is
// checked before anything is built: a package without all its prebuilds is never packed.
// Usage:
//   node scripts/prebuild.js [--build-root DIR] [linux-x64] [linux-arm64] [win32-x64]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const prebuildsDir = path.join(root, 'prebuilds');
const toolchain = (name) => `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', `${name}.cmake`)}`;
const STATIC_RUNTIME = '-DCMAKE_MODULE_LINKER_FLAGS=-static-libstdc++ -static-libgcc -s';

// The tools each target needs, with the Debian package that brings each.
const targets = {
  'linux-x64': {
    tools: { cmake: 'cmake', ninja: 'ninja-build', 'x86_64-linux-gnu-g++': 'g++' },
    configure: ['-DCMAKE_CXX_COMPILER=x86_64-linux-gnu-g++', '-DCMAKE_C_COMPILER=x86_64-linux-gnu-gcc', STATIC_RUNTIME],
  },
  'linux-arm64': {
    tools: { cmake: 'cmake', ninja: 'ninja-build', 'aarch64-linux-gnu-g++': 'g++-aarch64-linux-gnu' },
    configure: [toolchain('aarch64-linux-gnu'), STATIC_RUNTIME],
  },
  'win32-x64': {
    tools: { cmake: 'cmake', ninja: 'ninja-build', 'x86_64-w64-mingw32-g++-posix': 'g++-mingw-w64-x86-64-posix' },
    configure: [toolchain('mingw-w64-x86_64'), '-DCMAKE_MODULE_LINKER_FLAGS=-s'],
  },
};

function run(command, args) {
  // Build output goes to stderr: `npm pack --json` keeps stdout for its report.
  const result = spawnSync(command, args, { cwd: root, stdio: ['ignore', 2, 2] });
  if (result.error) throw new Error(`prebuild: ${command} could not be started: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`prebuild: ${command} ${args.join(' ')} exited ${result.status}`);
}

function onPath(tool) {
  return !spawnSync(tool, ['--version'], { stdio: 'ignore' }).error;
}

function checkTools(names) {
  const missing = new Map();
  for (const name of names) {
    for (const [tool, debianPackage] of Object.entries(targets[name].tools)) {
      if (!onPath(tool)) missing.set(tool, { debianPackage, targets: [...(missing.get(tool)?.targets ?? []), name] });
    }
  }
  if (missing.size === 0) return;
  const lines = [...missing].map(([tool, { debianPackage, targets: needing }]) =>
    `  ${tool} (Debian package ${debianPackage}), for ${needing.join(', ')}`);
  throw new Error(`prebuild: cannot build the prebuilt modules; missing on the PATH:\n${lines.join('\n')}\n` +
    'Nothing was packed: the package must carry the module of every target.');
}

function prebuild(name, buildRoot) {
  const buildDir = path.join(buildRoot, `prebuild-${name}`);
  run('cmake', ['-S', root, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', ...targets[name].configure]);
  run('cmake', ['--build', buildDir, '--target', 'etfcodec', '--parallel']);
  const destination = path.join(prebuildsDir, name, 'etfcodec.node');
  fs.mkdirSync(path.dirname(destination), { recursive: true });
  fs.copyFileSync(path.join(buildDir, 'etfcodec.node'), destination);
  console.error(`prebuild: ${path.relative(root, destination)}`);
}

function main() {
  const args = process.argv.slice(2);
  let buildRoot = path.join(root, 'build');
  const at = args.indexOf('--build-root');
  if (at >= 0) buildRoot = path.resolve(args.splice(at, 2)[1]);
  const names = args.length > 0 ? args : Object.keys(targets);
  const unknown = names.filter((name) => !targets[name]);
  if (unknown.length > 0) throw new Error(`prebuild: unknown target ${unknown.join(', ')}`);
  checkTools(names);
  // No module of an earlier run may slip into the package.
  fs.rmSync(prebuildsDir, { recursive: true, force: true });
  try {
    for (const name of names) prebuild(name, buildRoot);
  } catch (error) {
    fs.rmSync(prebuildsDir, { recursive: true, force: true });
    throw error;
  }
}

try {
  main();
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}
