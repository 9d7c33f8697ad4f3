'use strict';
// The term model against Erlang/OTP: every buffer of the seeded corpus, as Erlang wrote
// it (plain, compressed, each minor version), goes through decode and encode under
// erlangTypes and back to Erlang, which must read a term =:= to the one it wrote.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const util = require('node:util');

const { decode, encode } = require('../..');
const peer = require('./erlang_peer');

const SEED = Number(process.env.ETFCODEC_INTEROP_SEED || 20240611);
const typed = { erlangTypes: true };

let scratch;
test.before(() => { scratch = peer.makeScratchDir(); });
test.after(() => { if (scratch) fs.rmSync(scratch, { recursive: true, force: true }); });

test('Erlang -> decode -> encode -> Erlang under erlangTypes gives back =:= terms', peer.peerTestOptions(), (t) => {
  const corpus = peer.generateCorpus(scratch, SEED);
  const pairs = [];
  const names = [];
  const failures = [];
  corpus.terms.forEach((entry, index) => {
    for (const [form, base64] of Object.entries(entry.forms)) {
      const original = Buffer.from(base64, 'base64');
      const name = `${entry.kind} #${index} ${form}`;
      let decoded;
      try {
        decoded = decode(original, typed);
      } catch (error) {
        // What decode refuses without the option (local funs) it refuses with it.
        const refusedByDefault = (() => { try { decode(original); return null; } catch (e) { return e.message; } })();
        if (refusedByDefault !== error.message) failures.push(`  ${name}: decode threw ${error.message}`);
        continue;
      }
      try {
        pairs.push([original, encode(decoded, typed)]);
        names.push(name);
      } catch (error) {
        failures.push(`  ${name}: encode threw ${error.message}`);
      }
    }
  });
  const verdicts = peer.compareWithErlang(scratch, pairs);
  t.diagnostic(`${pairs.length} buffers of ${corpus.terms.length} terms compared by Erlang (seed ${SEED})`);
  verdicts.forEach((verdict, i) => {
    if (verdict !== 'ok') failures.push(`  ${names[i]}: ${util.inspect(verdict, { depth: 4, breakLength: Infinity }).slice(0, 300)}`);
  });
  assert.equal(failures.length, 0, `${failures.length} of ${pairs.length + failures.length} buffers did not come back (seed ${SEED}):\n${failures.slice(0, 10).join('\n')}`);
});
