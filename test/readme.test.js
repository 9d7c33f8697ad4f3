'use strict';
// Runs every ```js block of README.md as its own program. A `//=> text` comment after
// a statement is the line that statement prints, so the shown results cannot drift.
// Blocks in other languages (```ts, ```sh, ```text) are not run, nor here those that
// begin "// Talks to a live peer": test/interop runs them against Erlang.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNodeSync } = require('./support/node_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const blocks = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1])
  .filter((code) => !code.startsWith('// Talks to a live peer'));

test('README has examples to run', () => {
  assert.ok(blocks.length > 0);
});

for (const [index, code] of blocks.entries()) {
  const firstLine = code.split('\n').find((line) => line.trim() !== '');
  test(`README example ${index + 1}: ${firstLine}`, () => {
    const isModule = /^import /m.test(code);
    // Evaluated from the package root, so `require('etfcodec')` and `import 'etfcodec'`
    // resolve to this package by its own name.
    const result = runNodeSync([...(isModule ? ['--input-type=module'] : []), '--eval', code], {
      cwd: root, encoding: 'utf8', env: process.env,
    });
    assert.equal(result.status, 0, result.stderr);
    const expected = [...code.matchAll(/\/\/=> (.*)$/gm)].map((match) => match[1]);
    assert.deepEqual(result.stdout.split('\n').filter(Boolean), expected);
  });
}

// The Errors table and the declarations' @throws are read by different people; each
// message the table gives for encode must be named where the declarations list them.
test("encode's declared @throws names every encode message of the Errors table", () => {
  const errors = readme.slice(readme.indexOf('## Errors'), readme.indexOf('\n## ', readme.indexOf('## Errors') + 1));
  const messages = [...errors.matchAll(/^\| "([^"]+)" \| (?:encode|both) \|/gm)].map((match) => match[1]);
  assert.ok(messages.includes('Functions are not supported'));
  const declarations = fs.readFileSync(path.join(root, 'lib', 'index.d.ts'), 'utf8');
  const encodeDoc = /\/\*\*((?:(?!\*\/)[\s\S])*)\*\/\s*export declare function encode\b/.exec(declarations)[1];
  assert.deepEqual(messages.filter((message) => !encodeDoc.includes(`"${message}"`)), []);
});
