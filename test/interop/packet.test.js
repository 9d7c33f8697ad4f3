'use strict';
// Framed streams and the port helper against live Erlang/OTP: a gen_tcp {packet, 4}
// server, hostile frames, and open_port round trips through the port helper.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');

const { PacketDecoder, PacketEncoder } = require('../..');
const peer = require('./erlang_peer');

const SCRIPT = path.join(__dirname, 'packet_peer.escript');
const WORKER = path.join(__dirname, 'port_worker.js');
const ESCRIPT = process.env.ESCRIPT || 'escript';
// Under emulation (the arm64 suites run under qemu-user) the Node.js side runs ten times
// slower or more: fewer terms there, the same sizes, and more time.
const timeScale = Number(process.env.ETFCODEC_TEST_TIME_SCALE || 1);
const terms = (n) => (timeScale > 1 ? Math.ceil(n / 10) : n);
const options = { ...peer.peerTestOptions(), timeout: 120000 * timeScale };

// Runs the Erlang side; `listening` resolves to the server's port once it is printed,
// `done` to everything it printed to standard output and error once it has exited.
function runPeer(args) {
  const child = spawn(ESCRIPT, [SCRIPT, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
  const listening = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      stdout += `${line}\n`;
      const match = /^port (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
    child.on('close', () => reject(new Error(`the Erlang peer ended before listening:\n${stdout}${stderr}`)));
  });
  listening.catch(() => {});
  // 'close' comes once every holder of the pipes has exited: for a port test, the
  // worker too, so a worker that hangs fails the test by its time limit.
  const done = new Promise((resolve) => {
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
  return { listening, done };
}

// Term number i as the peer writes it, decoded with or without bigintsAsStrings.
function expectedTerm(i, bigintsAsStrings = true) {
  if (i % 100 === 0) return undefined;
  return {
    i, name: `item-${i}`, big: bigintsAsStrings ? `${i}000000000000000` : BigInt(i) * 10n ** 15n, list: Array.from({ length: i % 5 }, (_, k) => k + 1), t: ['ok', i],
  };
}

async function readAll(decoder, socket, chunkSizes) {
  socket.on('data', (chunk) => chunkSizes?.push(chunk.length));
  const values = [];
  try {
    for await (const value of socket.pipe(decoder)) values.push(value);
  } catch (error) {
    socket.destroy();
    return { values, error };
  }
  return { values };
}

describe('a gen_tcp {packet, 4} server', options, () => {
  test('sends thousands of terms, some in 1-3 byte pieces and one of several MiB', async (t) => {
    const count = terms(3000);
    const big = Math.ceil(count / 2);
    const erlang = runPeer(['send', String(count), String(big)]);
    const socket = net.connect(await erlang.listening, '127.0.0.1');
    const chunkSizes = [];
    const { values, error } = await readAll(new PacketDecoder({ bigintsAsStrings: true }), socket, chunkSizes);
    socket.end();
    assert.ifError(error);
    const result = await erlang.done;
    assert.equal(result.code, 0, result.stderr);
    assert.equal(values.length, count);
    for (let i = 1; i <= count; i++) {
      if (i === big) continue;
      assert.deepEqual(values[i - 1], expectedTerm(i), `term ${i}`);
    }
    const [tag, blob, list] = values[big - 1];
    assert.equal(tag, 'big');
    assert.equal(blob, '0123456789abcdef'.repeat(393216));
    assert.deepEqual(list, Array.from({ length: 100000 }, (_, k) => k + 1));
    // Erlang sends those pieces a millisecond apart; an emulated Node.js reads so slowly
    // that they may all arrive joined to their neighbours, which test/packet.test.js
    // covers cut by cut. Here, natively, at least one must have come alone.
    const alone = chunkSizes.filter((size) => size <= 3).length;
    if (timeScale > 1) t.diagnostic(`${alone} pieces of 1 to 3 bytes arrived alone`);
    else assert.ok(alone > 0, 'no piece of 1 to 3 bytes arrived alone');
  });

  for (const [kind, expected] of [
    ['oversize', { code: 'PacketTooLarge', message: 'Packet of 2147483647 bytes exceeds maxPacket (1048576)' }],
    ['truncate', { code: 'PacketTruncated', message: 'Stream ended inside a packet: 9 of 100 bytes received' }],
    ['badterm', { message: 'Unknown tag', packetIndex: 5, offset: 1 }],
    // Under the frame bound, but declaring 16 MiB: refused before it is inflated.
    ['bomb', { message: 'Compressed term exceeds maxInflatedLength', code: 'InflatedLengthLimit', packetIndex: 5, offset: 2 }],
  ]) {
    test(`a hostile frame (${kind}) fails cleanly after every frame before it`, async () => {
      const erlang = runPeer(['hostile', kind]);
      const socket = net.connect(await erlang.listening, '127.0.0.1');
      const { values, error } = await readAll(new PacketDecoder({ maxPacket: 1 << 20, maxInflatedLength: 1 << 20 }), socket);
      assert.deepEqual(values, [1, 2, 3, 4, 5].map((i) => expectedTerm(i, false)));
      assert.ok(error, 'no error');
      for (const [key, value] of Object.entries(expected)) assert.equal(error[key], value, key);
      const result = await erlang.done;
      assert.equal(result.code, 0, result.stderr);
    });
  }

  test('PacketEncoder writes terms that Erlang reads and answers', async () => {
    const erlang = runPeer(['echo']);
    const port = await erlang.listening;
    const socket = net.connect(port, '127.0.0.1');
    const sent = Array.from({ length: 1000 }, (_, i) => (i % 10 === 0 ? undefined : { i, text: `é-${i}`, list: [i, [i / 2]] }));
    const encoder = new PacketEncoder();
    encoder.pipe(socket);
    for (const value of sent) encoder.write(value);
    const received = [];
    for await (const value of socket.pipe(new PacketDecoder())) {
      received.push(value);
      if (received.length === sent.length) socket.end();
    }
    // Only a null that is the whole term needs its carrier; inside a term it stays null.
    assert.deepEqual(received, sent.map((value) => ['echo', value ?? null]));
    const result = await erlang.done;
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stdout, `port ${port}\ndone ${sent.length}\n`);
  });
});

describe('open_port with the port helper', options, () => {
  for (const stdio of ['use_stdio', 'nouse_stdio']) {
    test(`{packet, 4}, ${stdio}: every request answered, console output kept off the port, a clean end`, async () => {
      const count = terms(2000);
      const { code, stdout, stderr } = await runPeer(['port', process.execPath, WORKER, String(count), stdio]).done;
      assert.equal(code, 0, stderr);
      // On standard input and output, console output and process.stdout go to standard
      // error, not into the framing. Under nouse_stdio, standard output is Erlang's own.
      const logged = stdio === 'use_stdio' ? stderr : stdout;
      // The worker logs every hundredth request, from the first.
      assert.ok(logged.split('\n').includes(`handled ${Math.floor((count - 1) / 100) * 100 + 1}`), logged);
      assert.ok(logged.split('\n').includes(`port closed after ${count}`), logged);
      assert.equal(stdout.split('\n').filter((line) => line.startsWith('done')).join('\n'), `done ${count}`);
      assert.equal(stderr.split('\n').filter((line) => line.startsWith('worker')).join('\n'), 'worker exit 0');
    });
  }

  test('a port closed with replies still to come ends the worker cleanly', async () => {
    const { code, stdout, stderr } = await runPeer(['port', process.execPath, WORKER, '500', 'use_stdio', 'drop']).done;
    assert.equal(code, 0, stderr);
    assert.equal(stdout, 'done 0\n');
    assert.match(stderr, /^worker exit 0$/m);
    assert.doesNotMatch(stderr, /worker failed/);
  });
});

test("the README's socket client talks to a gen_tcp server", options, async () => {
  const readme = require('node:fs').readFileSync(path.join(__dirname, '..', '..', 'README.md'), 'utf8');
  const code = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1])
    .find((block) => block.startsWith('// Talks to a live peer: an Erlang gen_tcp'));
  assert.ok(code, 'no such example');
  const erlang = runPeer(['echo']);
  const port = await erlang.listening;
  const client = spawn(process.execPath, ['--input-type=module', '--eval', code], {
    cwd: path.join(__dirname, '..', '..'), env: { ...process.env, ERLANG_PORT: String(port) },
  });
  let stdout = '';
  client.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
  const [status] = await new Promise((resolve) => client.on('close', (...result) => resolve(result)));
  assert.equal(status, 0);
  const expected = [...code.matchAll(/\/\/=> (.*)$/gm)].map((match) => match[1]);
  assert.deepEqual(stdout.split('\n').filter(Boolean), expected);
  assert.equal((await erlang.done).code, 0);
});
