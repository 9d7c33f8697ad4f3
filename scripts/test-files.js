'use strict';
// The JavaScript test files of a directory tree: *.test.js, *.test.cjs and *.test.mjs,
// outside the native tests and the fixtures.
const fs = require('node:fs');
const path = require('node:path');

function findTests(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'native' && entry.name !== 'fixtures') found.push(...findTests(full));
    } else if (/\.test\.(c|m)?js$/.test(entry.name)) {
      found.push(full);
    }
  }
  return found.sort();
}

module.exports = { findTests };
