#!/usr/bin/env node
'use strict';
// Prototype of a decode that leaves per-property host calls behind: the native side would
// read the whole term in one pass, make its strings in bulk and write the structure to a
// compact tape; a JavaScript builder then makes the arrays and objects. This measures the
// builder's half on the benchmark payloads (the tape and the string table are made up
// front here, in JavaScript, as the native pass would hand them over) against JSON.parse
// and the shipped decode. The native half (one pass over the bytes plus the bulk strings)
// comes on top, so a builder that does not clearly beat JSON.parse ends the idea.
//
//   node --expose-gc bench/prototypes/tape_builder.js [--only=events]
const { createPayloads } = require('../lib/payloads');
const { PROFILES, measureGroup } = require('../lib/harness');
const { jsonSafe } = require('../lib/codecs');
const etfcodec = require('../..');

const T = { INT: 1, DOUBLE: 2, STRING: 3, TRUE: 4, FALSE: 5, NULL: 6, ARRAY: 7, OBJECT: 8, BIGINT: 9, PROTO_KEY: 10 };

// What the native pass would hand over: op words, doubles, strings, big integers.
function writeTape(value) {
  const ops = [];
  const doubles = [];
  const strings = [];
  const bigints = [];
  const visit = (v) => {
    if (v === null || v === undefined) ops.push(T.NULL);
    else if (v === true) ops.push(T.TRUE);
    else if (v === false) ops.push(T.FALSE);
    else if (typeof v === 'number') {
      if ((v | 0) === v) ops.push(T.INT, v);
      else { ops.push(T.DOUBLE, doubles.length); doubles.push(v); }
    } else if (typeof v === 'string') { ops.push(T.STRING, strings.length); strings.push(v); }
    else if (typeof v === 'bigint') { ops.push(T.BIGINT, bigints.length); bigints.push(v); }
    else if (Array.isArray(v)) { ops.push(T.ARRAY, v.length); v.forEach(visit); }
    else {
      const keys = Object.keys(v);
      ops.push(T.OBJECT, keys.length);
      for (const k of keys) { ops.push(T.STRING, strings.length); strings.push(k); visit(v[k]); }
    }
  };
  visit(value);
  return { ops: Int32Array.from(ops), doubles: Float64Array.from(doubles), strings, bigints };
}

// The builder: plain stores, so a key runs [[Set]] as napi_set_property does; an own
// "__proto__" would be defined, as the shipped decoder does.
function build(tape) {
  const { ops, doubles, strings, bigints } = tape;
  let at = 0;
  const next = () => {
    const op = ops[at++];
    switch (op) {
      case T.INT: return ops[at++];
      case T.DOUBLE: return doubles[ops[at++]];
      case T.STRING: return strings[ops[at++]];
      case T.TRUE: return true;
      case T.FALSE: return false;
      case T.NULL: return null;
      case T.BIGINT: return bigints[ops[at++]];
      case T.ARRAY: {
        const n = ops[at++];
        const array = new Array(n);
        for (let i = 0; i < n; i += 1) array[i] = next();
        return array;
      }
      case T.OBJECT: {
        const n = ops[at++];
        const object = {};
        for (let i = 0; i < n; i += 1) {
          const key = next();
          const value = next();
          if (key === '__proto__') Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
          else object[key] = value;
        }
        return object;
      }
      default: throw new Error(`bad op ${op}`);
    }
  };
  return next();
}

const only = (process.argv.find((a) => a.startsWith('--only=')) || '').slice(7).split(',').filter(Boolean);
for (const payload of createPayloads().filter((p) => !p.compressed && (!only.length || only.includes(p.name)))) {
  const tape = writeTape(payload.value);
  const json = Buffer.from(JSON.stringify(jsonSafe(payload.value)));
  const timings = measureGroup({
    builder: () => build(tape),
    'JSON.parse': () => JSON.parse(json.toString()),
    etfcodec: () => etfcodec.decode(payload.etf),
  }, PROFILES.quick);
  const us = (name) => (timings[name].ns / 1000).toFixed(1);
  console.log(`${payload.name.padEnd(11)} builder ${us('builder')} us  JSON.parse ${us('JSON.parse')} us  etfcodec.decode ${us('etfcodec')} us`);
}
