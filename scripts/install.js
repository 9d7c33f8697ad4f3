#!/usr/bin/env node
'use strict';
// `npm install`: use the prebuilt module for this platform when it loads here, otherwise
// build build/etfcodec.node from source (scripts/build.js), after checking for the tools.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
const prebuilt = path.join(root, 'prebuilds', platform, 'etfcodec.node');

function prebuiltLoads() {
  if (!fs.existsSync(prebuilt)) return false;
  try {
    require(prebuilt);
    return true;
  } catch (error) {
    console.warn(`etfcodec: the prebuilt module for ${platform} does not load here ` +
      `(${error.message.split('\n')[0]}); building from source.`);
    return false;
  }
}

function onPath(tool) {
  return !spawnSync(tool, ['--version'], { stdio: 'ignore' }).error;
}

function missingTools() {
  const missing = [];
  if (!onPath('cmake')) missing.push('cmake');
  const compilers = process.env.CXX ? [process.env.CXX] : ['c++', 'g++', 'clang++'];
  if (process.platform !== 'win32' && !compilers.some(onPath)) {
    missing.push(`a C++17 compiler (${compilers.join(', ')})`);
  }
  return missing;
}

function buildFromSource() {
  const missing = missingTools();
  if (missing.length > 0) {
    console.error(`etfcodec: there is no prebuilt module for ${platform}, and building one from ` +
      `source needs ${missing.join(' and ')} on the PATH.`);
    process.exit(1);
  }
  const build = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], { stdio: 'inherit' });
  process.exit(build.status ?? 1);
}

if (!prebuiltLoads()) buildFromSource();
