#!/usr/bin/env node
'use strict';
// Builds bench/floor/build/floor.node with the system C++ compiler. Run by the benchmark
// whenever floor.cc is newer than the module; `node bench/floor/build.js` forces it.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const source = path.join(__dirname, 'floor.cc');
const output = path.join(__dirname, 'build', 'floor.node');
const headers = path.join(__dirname, '..', '..', 'node_modules', 'node-api-headers', 'include');

function isStale() {
  return !fs.existsSync(output) || fs.statSync(output).mtimeMs < fs.statSync(source).mtimeMs;
}

function buildFloor({ force = false } = {}) {
  if (!force && !isStale()) return output;
  if (!fs.existsSync(path.join(headers, 'node_api.h'))) {
    throw new Error(`floor: node-api-headers not found at ${headers}; run npm install at the repository root`);
  }
  fs.mkdirSync(path.dirname(output), { recursive: true });
  const compiler = process.env.CXX || 'g++';
  // Node-API symbols stay undefined here and resolve against the host at load time.
  const args = ['-std=c++17', '-O2', '-shared', '-fPIC', '-fvisibility=hidden', '-Wall', '-Wextra',
    `-I${headers}`, '-DNAPI_VERSION=8', source, '-o', output, '-ldl'];
  const result = spawnSync(compiler, args, { stdio: 'inherit' });
  if (result.status !== 0) throw new Error(`floor: ${compiler} failed`);
  return output;
}

module.exports = { buildFloor, floorPath: output };

if (require.main === module) console.log(buildFloor({ force: true }));
