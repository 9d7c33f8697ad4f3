'use strict';
// Whether an Erlang runtime is on the PATH, for the tests that compare with it.
const { execFileSync } = require('node:child_process');

function erlangAvailable() {
  try {
    execFileSync('erl', ['-noshell', '-eval', 'halt().'], { stdio: 'ignore', timeout: 30000 });
    return true;
  } catch {
    return false;
  }
}

module.exports = { hasErl: erlangAvailable() };
