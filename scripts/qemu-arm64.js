#!/usr/bin/env node
'use strict';
// Runs the official Linux arm64 Node.js runtimes (scripts/runtimes.js linux-arm64) on this
// x64 machine under Debian's qemu-user. The kernel hands arm64 executables to qemu-aarch64
// through binfmt_misc (Debian's qemu-user-binfmt; scripts/setup.sh enables it), so that a
// test's child processes, and node --test's own, are emulated too; their libraries come from
// the arm64 sysroot of Debian's cross toolchain. Usage:
//   node scripts/qemu-arm64.js --node MAJOR [--native FILE] -- ARGS...
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ensureRuntime } = require('./runtimes');
const { parseRunnerArguments, runMain } = require('./foreign-node');

const SYSROOT = '/usr/aarch64-linux-gnu';
const BINFMT_ENTRY = '/proc/sys/fs/binfmt_misc/qemu-aarch64';

function binfmtEnabled() {
  try {
    return fs.readFileSync(BINFMT_ENTRY, 'utf8').split('\n')[0] === 'enabled';
  } catch {
    return false;
  }
}

// The environment for arm64 processes, after checking that they can start here.
function qemuEnvironment(extra = {}) {
  if (!fs.existsSync(path.join(SYSROOT, 'lib', 'ld-linux-aarch64.so.1'))) {
    throw new Error(`qemu-arm64: no arm64 sysroot at ${SYSROOT}; install the Debian package g++-aarch64-linux-gnu`);
  }
  if (!binfmtEnabled()) {
    throw new Error('qemu-arm64: arm64 executables are not handed to qemu-aarch64 (no enabled ' +
      `${BINFMT_ENTRY}); install the Debian packages qemu-user and qemu-user-binfmt, mount ` +
      'binfmt_misc and run update-binfmts --enable qemu-aarch64 (scripts/setup.sh does all that)');
  }
  return { ...process.env, QEMU_LD_PREFIX: SYSROOT, ...extra };
}

function main() {
  const options = parseRunnerArguments('qemu-arm64', process.argv.slice(2));
  const runtime = ensureRuntime('linux-arm64', options.major);
  const env = qemuEnvironment(options.native ? { ETFCODEC_NATIVE: options.native } : {});
  delete env.NODE_OPTIONS;
  console.error(`qemu-arm64: Node.js ${runtime.version} arm64, emulated by qemu-aarch64`);
  const result = spawnSync(runtime.executable, options.args, { env, stdio: 'inherit' });
  if (result.error) throw new Error(`qemu-arm64: ${runtime.executable} could not be started: ${result.error.message}`);
  process.exit(result.status ?? 1);
}

module.exports = { qemuEnvironment, SYSROOT };

if (require.main === module) runMain(main);
