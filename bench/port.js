'use strict';
// Round trips of small requests from Erlang through a {packet, 4} port:
//   node bench/port.js [--count=N] [--rounds=N]
// compares the port helper (decode and encode of every request) with a Node.js program
// that echoes the bytes unread, and with cat, one request at a time and with 64 and
// 1000 in flight. The programs alternate, so a busy moment falls on all alike; each
// figure is the median of the rounds.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const args = Object.fromEntries(process.argv.slice(2).map((arg) => arg.replace(/^--/, '').split('=')));
const count = Number(args.count || 20000);
const rounds = Number(args.rounds || 5);
const script = path.join(__dirname, 'erlang', 'port_rate.escript');

const programs = [
  { name: 'port helper (decode + encode)', program: process.execPath, arg: path.join(__dirname, 'port', 'term_echo.js') },
  { name: 'Node.js byte echo', program: process.execPath, arg: path.join(__dirname, 'port', 'byte_echo.js') },
  { name: 'cat', program: '/bin/cat', arg: '-' },
];

function roundTripsPerSecond(entry, window, requests) {
  const result = spawnSync('escript', [script, entry.program, entry.arg, String(requests), String(window)], { encoding: 'utf8', timeout: 300000 });
  if (result.status !== 0) throw new Error(`${entry.name}: ${result.stderr || result.error}`);
  const [done, micros] = result.stdout.trim().split(' ').map(Number);
  return done / (micros / 1e6);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

console.log(`Node ${process.version}: requests {req, 1, <<"ping">>} (20 bytes), ${count} per run (${count / 4} with 1 in flight), median of ${rounds} runs`);
console.log('| in flight | program | round trips/s | vs byte echo |');
console.log('|---|---|---|---|');
for (const window of [1, 64, 1000]) {
  const requests = window === 1 ? count / 4 : count;
  const rates = programs.map(() => []);
  for (let round = 0; round < rounds; round++) {
    programs.forEach((entry, i) => rates[i].push(roundTripsPerSecond(entry, window, requests)));
  }
  const medians = rates.map(median);
  programs.forEach((entry, i) => {
    console.log(`| ${window} | ${entry.name} | ${Math.round(medians[i]).toLocaleString('en-US')} | ${(medians[i] / medians[1]).toFixed(2)}× |`);
  });
}
