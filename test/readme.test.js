'use strict';
// Runs every ```js block of README.md as its own program. A `//=> text` comment after
// a statement is the line that statement prints, so the shown results cannot drift.
// Blocks in other languages (```ts, ```sh, ```text) are not run.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const blocks = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);

test('README has examples to run', () => {
  assert.ok(blocks.length > 0);
});

for (const [index, code] of blocks.entries()) {
  const firstLine = code.split('\n').find((line) => line.trim() !== '');
  test(`README example ${index + 1}: ${firstLine}`, () => {
    const isModule = /^import /m.test(code);
    // Evaluated from the package root, so `require('etfcodec')` and `import 'etfcodec'`
    // resolve to this package by its own name.
    const result = spawnSync(process.execPath, [...(isModule ? ['--input-type=module'] : []), '--eval', code], {
      cwd: root, encoding: 'utf8', env: process.env,
    });
    assert.equal(result.status, 0, result.stderr);
    const expected = [...code.matchAll(/\/\/=> (.*)$/gm)].map((match) => match[1]);
    assert.deepEqual(result.stdout.split('\n').filter(Boolean), expected);
  });
}
