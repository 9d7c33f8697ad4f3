'use strict';
// Runs this Node.js on a script and waits for it. Under Wine a process now and then
// fails to start at all, which says nothing of the code under test: such a start is
// tried again, a few times. Any other failure to run (a time limit, output over
// maxBuffer) is thrown as it came.
const { spawnSync } = require('node:child_process');

const STARTS = 3;

function runNodeSync(args, options = {}) {
  let result;
  for (let attempt = 1; attempt <= STARTS; attempt++) {
    result = spawnSync(process.execPath, args, options);
    if (!result.error || result.pid !== 0) break;
  }
  if (result.error) throw result.error;
  return result;
}

module.exports = { runNodeSync };
