#!/usr/bin/env node
'use strict';
// Builds build/etfcodec.node from source with CMake. Used by `npm install` and `npm run build`.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const buildDir = path.join(root, 'build');

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error && result.error.code === 'ENOENT') {
    console.error(`etfcodec: building from source needs ${command}, which is not on the PATH.`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status ?? 1);
}

// The headers come from the node-api-headers package, wherever npm has put it.
function nodeApiHeaders() {
  const manifest = require.resolve('node-api-headers/package.json', { paths: [root] });
  return path.join(path.dirname(manifest), 'include');
}

const generator = spawnSync('ninja', ['--version']).status === 0 ? ['-G', 'Ninja'] : [];
if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) {
  run('cmake', ['-S', '.', '-B', buildDir, ...generator, '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_HEADERS_DIR=${nodeApiHeaders()}`]);
}
run('cmake', ['--build', buildDir, '--target', 'etfcodec', '--parallel']);
