#!/usr/bin/env node
'use strict';
// `npm test`: builds the add-on and the native tests, runs CTest, then the JavaScript suites.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { findTests } = require('./test-files');

const root = path.join(__dirname, '..');
const nativeBuild = path.join(root, 'build', 'native-tests');

function run(command, args, options = {}) {
  console.log(`\n> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.status !== 0) {
    console.error(`etfcodec tests: ${command} failed (${result.error ? result.error.message : `exit ${result.status}`})`);
    process.exit(1);
  }
}


const generator = spawnSync('ninja', ['--version']).status === 0 ? ['-G', 'Ninja'] : [];
run(process.execPath, [path.join(__dirname, 'build.js')]);
run('cmake', ['-S', '.', '-B', nativeBuild, ...generator, '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
  '-DETFCODEC_BUILD_TESTS=ON']);
run('cmake', ['--build', nativeBuild, '--parallel']);
run('ctest', ['--test-dir', nativeBuild, '--output-on-failure', '--parallel', '4']);
run(process.execPath, [path.join(root, 'node_modules', 'typescript', 'bin', 'tsc'), '--strict', '--noEmit', '-p', path.join('test', 'types')]);
// The benchmark's own tests keep its model of the host calls honest.
run(process.execPath, ['--test', ...findTests(path.join(root, 'test')), ...findTests(path.join(root, 'bench', 'test'))]);
