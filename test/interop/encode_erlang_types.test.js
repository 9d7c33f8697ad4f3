'use strict';
// encode under erlangTypes against Erlang/OTP: what it writes is read by binary_to_term as
// the term meant, and generated terms of every type come back =:= themselves through
// encode(decode(b, { erlangTypes: true }), { erlangTypes: true }) (the seeded corpus does
// the same in erlang_types.test.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const fc = require('fast-check');

const etf = require('../..');
const peer = require('./erlang_peer');
const { OPTION, CASES } = require('../support/model_cases');

const { decode, encode, Pid, Port, Reference } = etf;
const SCRIPT = path.join(__dirname, 'model_terms.escript');
const SEED = Number(process.env.ETFCODEC_INTEROP_SEED || 20240611);


let scratch;
test.before(() => { scratch = peer.makeScratchDir(); });
test.after(() => { if (scratch) fs.rmSync(scratch, { recursive: true, force: true }); });

function escript(args) {
  const run = spawnSync(process.env.ESCRIPT || 'escript', [SCRIPT, ...args], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, timeout: 120000 });
  if (run.status !== 0) throw new Error(`escript ${args[0]} failed (exit ${run.status}):\n${run.stderr}${run.stdout}`);
  return run.stdout;
}

function framed(buffers) {
  const parts = [];
  for (const bytes of buffers) {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(bytes.length);
    parts.push(length, bytes);
  }
  return Buffer.concat(parts);
}

function unframed(bytes) {
  const frames = [];
  for (let at = 0; at < bytes.length; at += 4 + bytes.readUInt32BE(at)) frames.push(bytes.subarray(at + 4, at + 4 + bytes.readUInt32BE(at)));
  return frames;
}

// Erlang's verdict on each pair: "ok" where binary_to_term reads ours[i] as originals[i].
function sameToErlang(originals, ours) {
  const a = path.join(scratch, 'originals.bin');
  const b = path.join(scratch, 'ours.bin');
  fs.writeFileSync(a, framed(originals));
  fs.writeFileSync(b, framed(ours));
  return escript(['same', a, b]).split('\n').filter(Boolean);
}

// Erlang's term_to_binary of each expression, plain and compressed with Latin-1 atoms.
function erlangBytes(expressions) {
  const file = path.join(scratch, 'expressions.txt');
  const out = path.join(scratch, 'expressions.bin');
  fs.writeFileSync(file, `${expressions.join('\n')}\n`);
  escript(['write', file, out]);
  return unframed(fs.readFileSync(out));
}

function disagreements(labels, verdicts) {
  return labels.map((label, i) => [label, verdicts[i]]).filter(([, verdict]) => verdict !== 'ok').map(([label, verdict]) => `  ${label}: ${verdict}`);
}

test('binary_to_term reads what encode writes under erlangTypes as the term meant', peer.peerTestOptions(), () => {
  // Identifiers of the local node, as Erlang itself makes them.
  const local = [
    ['a local pid', new Pid('nonode@nohost', 1, 2, 0), 'list_to_pid("<0.1.2>")'],
    ['a local port', new Port('nonode@nohost', 5, 0), 'list_to_port("#Port<0.5>")'],
    ['a local reference', new Reference('nonode@nohost', 0, [3, 2, 1]), 'list_to_ref("#Ref<0.1.2.3>")'],
  ];
  const cases = [...CASES.map(([name, value, , expression]) => [name, value, expression]), ...local];
  const expected = erlangBytes(cases.map(([, , expression]) => expression)).filter((_, i) => i % 2 === 0);
  const verdicts = sameToErlang(expected, cases.map(([, value]) => encode(value, OPTION)));
  assert.deepEqual(disagreements(cases.map(([name]) => name), verdicts), []);
});

// Generated terms of every type decode takes, as Erlang expressions.
const erlangFloat = fc.double({ noNaN: true, noDefaultInfinity: true }).map((x) => {
  if (Object.is(x, -0)) return '-0.0';
  const text = String(x);
  const [mantissa, exponent] = text.split('e');
  const withPoint = mantissa.includes('.') ? mantissa : `${mantissa}.0`;
  return exponent === undefined ? withPoint : `${withPoint}e${Number(exponent)}`;
});
const erlangInteger = fc.oneof(fc.integer(), fc.maxSafeInteger(), fc.bigInt({ min: -(2n ** 300n), max: 2n ** 300n }))
  .map((n) => String(n));
const erlangBinary = fc.uint8Array({ maxLength: 12 }).map((bytes) => `<<${[...bytes].join(', ')}>>`);
const erlangBits = fc.tuple(fc.uint8Array({ maxLength: 3 }), fc.integer({ min: 1, max: 7 }), fc.nat(127))
  .map(([bytes, bits, last]) => `<<${[...bytes, `${last % (1 << bits)}:${bits}`].join(', ')}>>`);
const ATOM_CHARACTERS = ['a', 'z', 'N', '_', '@', '.', ' ', 'é', '€', '😀', '日'];
const erlangAtom = fc.oneof(
  fc.constantFrom('true', 'false', 'nil', 'null', 'undefined', 'ok', ''),
  fc.array(fc.constantFrom(...ATOM_CHARACTERS), { maxLength: 8 }).map((chars) => chars.join('')),
).map((name) => `'${name}'`);
const erlangIdentifier = fc.oneof(
  fc.tuple(fc.nat(2 ** 15 - 1), fc.nat(2 ** 13 - 1)).map(([id, serial]) => `list_to_pid("<0.${id}.${serial}>")`),
  fc.nat(2 ** 20).map((id) => `list_to_port("#Port<0.${id}>")`),
  fc.constantFrom('fun lists:map/2', 'fun erlang:self/0', 'self()', 'make_ref()', 'hd(erlang:ports())'),
);
const { erlangTerm } = fc.letrec((tie) => ({
  erlangTerm: fc.oneof({ depthSize: 'small' }, erlangInteger, erlangFloat, erlangBinary, erlangBits, erlangAtom,
    erlangIdentifier, tie('list'), tie('improper'), tie('tuple'), tie('map')),
  list: fc.array(tie('erlangTerm'), { maxLength: 4 }).map((items) => `[${items.join(', ')}]`),
  improper: fc.tuple(fc.array(tie('erlangTerm'), { minLength: 1, maxLength: 3 }), fc.oneof(erlangAtom, erlangInteger, tie('tuple')))
    .map(([items, tail]) => `[${items.join(', ')} | ${tail}]`),
  tuple: fc.array(tie('erlangTerm'), { maxLength: 4 }).map((items) => `{${items.join(', ')}}`),
  map: fc.array(fc.tuple(tie('erlangTerm'), tie('erlangTerm')), { maxLength: 4 })
    .map((pairs) => `#{${pairs.map(([k, v]) => `${k} => ${v}`).join(', ')}}`),
}));

test('generated Erlang terms of every type come back =:= themselves', peer.peerTestOptions(), () => {
  const expressions = fc.sample(erlangTerm, { seed: SEED, numRuns: 400 });
  const originals = erlangBytes(expressions);
  const labels = originals.map((_, i) => `${expressions[i >> 1].slice(0, 160)}${i % 2 ? ' (compressed, Latin-1 atoms)' : ''}`);
  const ours = originals.map((bytes, i) => {
    try {
      return encode(decode(bytes, OPTION), { ...OPTION, compress: i % 4 === 1 });
    } catch (error) {
      labels[i] += ` threw ${error.message}`;
      return Buffer.from([131, 106, 255]); // no term: Erlang's verdict names the failure
    }
  });
  assert.deepEqual(disagreements(labels, sameToErlang(originals, ours)).slice(0, 10), []);
});
