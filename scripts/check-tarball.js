#!/usr/bin/env node
'use strict';
// Checks that a packed etfcodec tarball carries the prebuilt module of every shipped target,
// each built for its own machine (ELF x86-64, ELF AArch64, PE x86-64), along with the
// sources a build from source needs. Usage:
//   node scripts/check-tarball.js [TARBALL]   (without one: npm pack into a temporary folder,
//                                              which runs the prepack step)
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');

// The machine each prebuilt module must be for, as its ELF or PE header names it.
const TARGETS = {
  'linux-x64': { format: 'ELF', machine: 0x3e, name: 'x86-64' },
  'linux-arm64': { format: 'ELF', machine: 0xb7, name: 'AArch64' },
  'win32-x64': { format: 'PE', machine: 0x8664, name: 'x86-64' },
};
const SOURCES = ['CMakeLists.txt', 'src/binding/host_table.h', 'src/platform/ascii_runs.h',
  'cmake/aarch64-linux-gnu.cmake', 'scripts/install.js', 'scripts/build.js', 'lib/index.js',
  'lib/index.d.ts', 'bin/etfcodec.js', 'package.json', 'README.md', 'LICENSE'];

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, ...options });
  if (result.error) throw new Error(`check-tarball: ${command} could not be started: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`check-tarball: ${command} ${args.join(' ')} failed:\n${result.stderr}`);
  return result.stdout;
}

function machineOf(image) {
  if (image.length > 20 && image.readUInt32BE(0) === 0x7f454c46) return { format: 'ELF', machine: image.readUInt16LE(18) };
  if (image.length > 0x40 && image.toString('latin1', 0, 2) === 'MZ') {
    const header = image.readUInt32LE(0x3c);
    if (image.toString('latin1', header, header + 4) === 'PE\0\0') return { format: 'PE', machine: image.readUInt16LE(header + 4) };
  }
  return { format: 'unknown', machine: -1 };
}

// The problems found in `tarball`, and the list of its files.
function inspectTarball(tarball) {
  const files = run('tar', ['-tzf', tarball]).split('\n').filter(Boolean)
    .map((entry) => entry.replace(/^package\//, ''));
  const problems = SOURCES.filter((file) => !files.includes(file)).map((file) => `no ${file}`);
  const unpacked = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-tarball-'));
  try {
    run('tar', ['-xzf', tarball, '-C', unpacked]);
    for (const [target, wanted] of Object.entries(TARGETS)) {
      const file = `prebuilds/${target}/etfcodec.node`;
      if (!files.includes(file)) {
        problems.push(`no ${file}`);
        continue;
      }
      const found = machineOf(fs.readFileSync(path.join(unpacked, 'package', file)));
      if (found.format !== wanted.format || found.machine !== wanted.machine) {
        problems.push(`${file} is ${found.format} machine 0x${found.machine.toString(16)}, not ${wanted.format} ${wanted.name}`);
      }
    }
    const strays = files.filter((file) => file.startsWith('prebuilds/') &&
      !Object.keys(TARGETS).some((target) => file === `prebuilds/${target}/etfcodec.node`));
    problems.push(...strays.map((file) => `unexpected ${file}`));
  } finally {
    fs.rmSync(unpacked, { recursive: true, force: true });
  }
  return { files, problems };
}

function packInto(dir) {
  const report = run('npm', ['pack', '--json', '--pack-destination', dir], { cwd: root, stdio: ['ignore', 'pipe', 'inherit'] });
  return path.join(dir, JSON.parse(report)[0].filename);
}

module.exports = { inspectTarball, packInto, TARGETS };

if (require.main === module) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-pack-'));
  try {
    const tarball = process.argv[2] ? path.resolve(process.argv[2]) : packInto(work);
    const { files, problems } = inspectTarball(tarball);
    console.log(`${path.basename(tarball)}: ${files.length} files, ${fs.statSync(tarball).size} bytes`);
    for (const target of Object.keys(TARGETS)) {
      const file = `prebuilds/${target}/etfcodec.node`;
      if (files.includes(file)) console.log(`  ${file}`);
    }
    if (problems.length > 0) {
      console.error(`check-tarball: the tarball is incomplete:\n  ${problems.join('\n  ')}`);
      process.exitCode = 1;
    } else {
      console.log(`check-tarball: every target is there (${Object.keys(TARGETS).join(', ')})`);
    }
  } catch (error) {
    console.error(error.message);
    process.exitCode = 1;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}
