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
// Under emulation (the arm64 suites run under qemu-user) the worker takes seconds to start.
const timeScale = Number(process.env.ETFCODEC_TEST_TIME_SCALE || 1);
const REPLY_TIMEOUT_MS = 10000 * timeScale;

test('an Erlang port matches the replies of a Node.js worker', peer.peerTestOptions(), () => {
  const args = [SCRIPT, process.execPath, WORKER, String(REPLY_TIMEOUT_MS)];
  const run = spawnSync(process.env.ESCRIPT || 'escript', args, { encoding: 'utf8', timeout: 6 * REPLY_TIMEOUT_MS });
  assert.equal(run.stdout, 'sum: ok\ngreet: ok\necho: ok\nunknown: ok\n', `${run.stdout}${run.stderr}`);
  assert.equal(run.status, 0);
});
