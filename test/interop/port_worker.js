'use strict';
// A port program for the tests: answers every term with ['reply', term], and logs on
// the way, as a careless worker would. Erlang passes use_stdio or nouse_stdio.
const { erlangPort } = require('../..');

process.on('exit', (code) => process.stderr.write(`worker exit ${code}\n`));

async function main() {
  const port = erlangPort({ nouseStdio: process.argv[2] === 'nouse_stdio' });
  let handled = 0;
  for await (const request of port) {
    handled += 1;
    if (handled % 100 === 1) console.log(`handled ${handled}`);
    port.write(['reply', request]);
  }
  process.stdout.write(`port closed after ${handled}\n`);
}

main().catch((error) => {
  process.stderr.write(`worker failed: ${error.stack}\n`);
  process.exitCode = 1;
});
