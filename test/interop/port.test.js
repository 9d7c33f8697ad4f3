'use strict';
// Erlang runs a Node.js worker as a port with {packet, 4}: {request, Ref, Map} in,
// {reply, Ref, {ok, Result}} out, matched by Erlang itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const peer = require('./erlang_peer');

const SCRIPT = path.join(__dirname, 'port', 'port_scenario.escript');
const WORKER = path.join(__dirname, 'port', 'worker.js');

test('an Erlang port matches the replies of a Node.js worker', peer.peerTestOptions(), () => {
  const run = spawnSync(process.env.ESCRIPT || 'escript', [SCRIPT, process.execPath, WORKER], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.stdout, 'sum: ok\ngreet: ok\necho: ok\nunknown: ok\n', run.stderr);
  assert.equal(run.status, 0);
});
