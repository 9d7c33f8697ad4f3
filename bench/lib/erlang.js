'use strict';
// The Erlang/OTP reference row: the payloads' bytes are written to a temporary
// directory and timed by erlang/bench.escript in a separate BEAM process.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SCRIPT = path.join(__dirname, '..', 'erlang', 'bench.escript');

function erlangVersion() {
  const result = spawnSync('erl', ['-noshell', '-eval',
    'io:format("~s", [erlang:system_info(otp_release)]), halt().'], { encoding: 'utf8' });
  return result.status === 0 ? result.stdout.trim() : null;
}

// Map of payload name to { decodeNs, encodeNs, bytes }, or null when escript is missing.
function runErlang(payloads, profile) {
  const otp = erlangVersion();
  if (!otp) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-bench-'));
  try {
    for (const payload of payloads) fs.writeFileSync(path.join(dir, `${payload.name}.etf`), payload.etf);
    const result = spawnSync('escript', [SCRIPT, dir, String(profile.warmupMs), String(profile.sampleMs),
      String(profile.samples)], { encoding: 'utf8', maxBuffer: 1 << 20 });
    if (result.status !== 0) throw new Error(`bench.escript failed: ${result.stderr || result.stdout}`);
    const rows = {};
    for (const line of result.stdout.trim().split('\n')) {
      const [name, decodeNs, encodeNs, bytes] = line.split(' ');
      rows[name] = { decodeNs: Number(decodeNs), encodeNs: Number(encodeNs), bytes: Number(bytes) };
    }
    return { otp, rows };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { runErlang };
