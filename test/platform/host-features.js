'use strict';
// What the Node.js running the tests offers the module, found out by trying it.
const { runNodeSync } = require('../support/node_process');
const path = require('node:path');

const packageRoot = path.join(__dirname, '..', '..');

// An options object read by the add-on is its first use of node_api_create_property_key_utf8
// (Node-API 10). A host without it ends the process there, so the probe is a child. The
// package's own decode reads an options object in JavaScript, so the add-on's is probed.
const OPTIONS_PROBE = `
  const { native } = require(${JSON.stringify(packageRoot)});
  native.decode(Buffer.from([131, 97, 1]), {});
`;

let optionKeysMissing;

// True when this host lacks node_api_create_property_key_utf8, e.g. Node.js 18.
function hostLacksOptionKeys() {
  if (optionKeysMissing === undefined) {
    const env = { ...process.env };
    delete env.NODE_OPTIONS;
    const probe = runNodeSync(['-e', OPTIONS_PROBE], { env, encoding: 'utf8' });
    optionKeysMissing = probe.status === 3 && probe.stderr.includes('Unable to find function in dll');
  }
  return optionKeysMissing;
}

const NO_OPTION_KEYS =
  'this Node.js lacks node_api_create_property_key_utf8, so a call with options ends the process';

module.exports = { hostLacksOptionKeys, NO_OPTION_KEYS, packageRoot };
