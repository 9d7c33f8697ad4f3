'use strict';
// Runs erlang_peer.escript, the Erlang/OTP side of the interoperability tests, and
// translates its typed term descriptions into the values etfcodec promises.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SCRIPT = path.join(__dirname, 'erlang_peer.escript');
const ESCRIPT = process.env.ESCRIPT || 'escript';

// Looked up on PATH rather than run, so that no test pays for an extra Erlang start.
function findEscript() {
  if (path.isAbsolute(ESCRIPT)) return isExecutable(ESCRIPT) ? ESCRIPT : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', ESCRIPT);
    if (isExecutable(candidate)) return candidate;
  }
  return null;
}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// Why the peer cannot run here, or null when it can.
function missingReason() {
  return findEscript() === null
    ? `Erlang/OTP's ${ESCRIPT} was not found on PATH; install erlang-base to run the interoperability tests`
    : null;
}

// Options for node:test: skip without Erlang, except under CI, where the missing
// peer must fail the run instead of hiding it.
function peerTestOptions() {
  const reason = missingReason();
  if (reason === null || process.env.CI === 'true') return {};
  return { skip: reason };
}

function assertPeerAvailable() {
  const reason = missingReason();
  if (reason !== null) throw new Error(`interoperability peer required under CI: ${reason}`);
}

function makeScratchDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-interop-'));
}

function runPeer(args) {
  const result = spawnSync(ESCRIPT, [SCRIPT, ...args], {
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
    timeout: 120000,
  });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`escript ${args[0]} failed (exit ${result.status}):\n${result.stderr}${result.stdout}`);
  }
  return result.stdout;
}

function generateCorpus(dir, seed) {
  const file = path.join(dir, 'corpus.json');
  runPeer(['gen', file, String(seed)]);
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// One escript run reads every buffer back with binary_to_term.
function readWithErlang(dir, buffers) {
  const input = path.join(dir, 'from-etfcodec.bin');
  const output = path.join(dir, 'from-etfcodec.json');
  const frames = [];
  for (const bytes of buffers) {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(bytes.length);
    frames.push(length, bytes);
  }
  fs.writeFileSync(input, Buffer.concat(frames));
  runPeer(['read', input, output]);
  return JSON.parse(fs.readFileSync(output, 'utf8'));
}

// For each pair [bytes Erlang wrote, bytes made of them], in one escript run: "ok" where
// Erlang reads the second as a term =:= to the first, else ["differs", description] or
// ["error", reason].
function compareWithErlang(dir, pairs) {
  const input = path.join(dir, 'pairs.bin');
  const output = path.join(dir, 'pairs.json');
  fs.writeFileSync(input, Buffer.concat(pairs.flat().flatMap((bytes) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(bytes.length);
    return [length, bytes];
  })));
  runPeer(['same', input, output]);
  return JSON.parse(fs.readFileSync(output, 'utf8'));
}

// Erlang makes the bytes of every term, `reencode` turns each into etfcodec's bytes,
// and the same escript run says whether Erlang reads those back as the same term.
// Resolves to one verdict per term: "ok", "differs <description>" or "error <reason>".
function roundTripThroughErlang(dir, termTexts, reencode) {
  const file = path.join(dir, 'roundtrip-terms.txt');
  fs.writeFileSync(file, termTexts.map((text) => `${text}.\n`).join(''));
  return new Promise((resolve, reject) => {
    const child = spawn(ESCRIPT, [SCRIPT, 'roundtrip', file], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let answered = false;
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const marker = stdout.indexOf('done\n');
      if (answered || marker < 0) return;
      answered = true;
      const erlangBytes = stdout.slice(0, marker).split('\n').filter(Boolean);
      stdout = stdout.slice(marker + 5);
      try {
        const lines = erlangBytes.map((b64, i) => reencode(Buffer.from(b64, 'base64'), i).toString('base64'));
        child.stdin.end(lines.map((line) => `${line}\n`).join(''));
      } catch (error) {
        child.kill();
        reject(error);
      }
    });
    child.on('error', reject);
    child.on('close', (status) => {
      if (status !== 0) {
        reject(new Error(`escript roundtrip failed (exit ${status}):\n${stderr}`));
        return;
      }
      resolve(stdout.split('\n').filter(Boolean));
    });
  });
}

module.exports = {
  missingReason,
  peerTestOptions,
  assertPeerAvailable,
  makeScratchDir,
  generateCorpus,
  readWithErlang,
  roundTripThroughErlang,
  compareWithErlang,
};
