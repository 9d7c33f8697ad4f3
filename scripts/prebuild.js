#!/usr/bin/env node
'use strict';
// Builds the prebuilt modules that `npm pack` ships: prebuilds/linux-x64/etfcodec.node with
// the host compiler and prebuilds/win32-x64/etfcodec.node with Debian's mingw-w64, both
// linked so that they need only the system's own libraries. Usage:
//   node scripts/prebuild.js [--build-root DIR] [linux-x64] [win32-x64]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

const targets = {
  'linux-x64': {
    tools: ['cmake', 'ninja', 'c++'],
    configure: ['-DCMAKE_MODULE_LINKER_FLAGS=-static-libstdc++ -static-libgcc -s'],
  },
  'win32-x64': {
    tools: ['cmake', 'ninja', 'x86_64-w64-mingw32-g++-posix'],
    configure: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'mingw-w64-x86_64.cmake')}`,
      '-DCMAKE_MODULE_LINKER_FLAGS=-s'],
  },
};

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw new Error(`prebuild: ${command} could not be started: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`prebuild: ${command} ${args.join(' ')} exited ${result.status}`);
}

function requireTools(name, tools) {
  const missing = tools.filter((tool) => spawnSync(tool, ['--version'], { stdio: 'ignore' }).error);
  if (missing.length > 0) {
    throw new Error(`prebuild: ${name} needs ${missing.join(', ')} on the PATH ` +
      '(Debian: cmake ninja-build g++ g++-mingw-w64-x86-64-posix)');
  }
}

function prebuild(name, buildRoot) {
  const target = targets[name];
  if (!target) throw new Error(`prebuild: unknown target ${name}`);
  requireTools(name, target.tools);
  const buildDir = path.join(buildRoot, `prebuild-${name}`);
  run('cmake', ['-S', root, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', ...target.configure]);
  run('cmake', ['--build', buildDir, '--target', 'etfcodec', '--parallel']);
  const destination = path.join(root, 'prebuilds', name, 'etfcodec.node');
  fs.mkdirSync(path.dirname(destination), { recursive: true });
  fs.copyFileSync(path.join(buildDir, 'etfcodec.node'), destination);
  console.log(`prebuild: ${path.relative(root, destination)}`);
}

function main() {
  const args = process.argv.slice(2);
  let buildRoot = path.join(root, 'build');
  const at = args.indexOf('--build-root');
  if (at >= 0) buildRoot = path.resolve(args.splice(at, 2)[1]);
  const names = args.length > 0 ? args : Object.keys(targets);
  for (const name of names) prebuild(name, buildRoot);
}

try {
  main();
} catch (error) {
  console.error(error.message);
  process.exit(1);
}
