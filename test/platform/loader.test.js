'use strict';
// An install that never ran its install step (npm --ignore-scripts, or a script policy) on a
// platform without a prebuild has no module to load: the error must say what was tried and
// how to mend it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNodeSync } = require('../support/node_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packageRoot } = require('./host-features');

test('without any module file, require names every file it tried and npm rebuild etfcodec', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-loader-'));
  try {
    const installed = path.join(dir, 'node_modules', 'etfcodec');
    fs.cpSync(path.join(packageRoot, 'lib'), path.join(installed, 'lib'), { recursive: true });
    fs.copyFileSync(path.join(packageRoot, 'package.json'), path.join(installed, 'package.json'));
    const env = { ...process.env };
    delete env.ETFCODEC_NATIVE;
    delete env.NODE_OPTIONS;
    // The error is caught and printed: a child ended by it would skip the runtime's teardown.
    const load = "try { require('etfcodec'); } catch (error) { console.error(error.message); process.exitCode = 1; }";
    const child = runNodeSync(['-e', load], { cwd: dir, env, encoding: 'utf8' });
    assert.notEqual(child.status, 0);
    const platform = `${process.platform}-${process.arch}`;
    assert.match(child.stderr, /etfcodec: no native module could be loaded\. Tried:/);
    for (const file of [path.join(installed, 'prebuilds', platform, 'etfcodec.node'), path.join(installed, 'build', 'etfcodec.node')]) {
      assert.ok(child.stderr.includes(`  ${file}: `), `the message names ${file}:\n${child.stderr}`);
    }
    assert.ok(child.stderr.includes(`Run \`npm rebuild etfcodec\` to set up the module for ${platform}`), child.stderr);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
