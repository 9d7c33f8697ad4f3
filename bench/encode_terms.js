'use strict';
// encode under erlangTypes next to the default mapping, side by side in one run: the same
// value both ways, and the value decode gives under the option (atoms, TermMaps, Buffers)
// encoded back. With --against=DIR, default-mode encode of this checkout next to another
// build of etfcodec (a checkout of main, say), to show that a change leaves it alone:
//   node --expose-gc bench/encode_terms.js [--quick] [--only=event,events] [--against=DIR]
const path = require('node:path');
const { createPayloads } = require('./lib/payloads');
const { PROFILES, measureGroup } = require('./lib/harness');
const etf = require('..');

const argument = (name) => process.argv.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
const profile = process.argv.includes('--quick') ? PROFILES.quick : PROFILES.full;
const only = (argument('only') ?? 'event,events,wide_map,deep,small_ints').split(',');
const against = argument('against');
const other = against === undefined ? null : require(path.resolve(against));
const typed = { erlangTypes: true };

// null where this build's decode does not take the option.
function decodedModel(bytes) {
  const takesOption = etf.decode(etf.encode(etf.tuple(), typed), typed) instanceof etf.Tuple;
  return takesOption ? etf.decode(bytes, typed) : null;
}

const row = (name, ns, base) => `  ${name.padEnd(28)} ${(ns / 1000).toFixed(1).padStart(9)} µs  ${(ns / base).toFixed(2)}x`;

for (const payload of createPayloads().filter((p) => only.includes(p.name))) {
  const { value } = payload;
  const model = decodedModel(payload.etf);
  const fns = {
    default: () => etf.encode(value),
    'erlangTypes, same value': () => etf.encode(value, typed),
  };
  if (model !== null) fns['erlangTypes, decoded model'] = () => etf.encode(model, typed);
  if (other !== null) fns['default, other build'] = () => other.encode(value);
  console.log(`\n${payload.name} (${payload.etf.length} bytes): ${payload.description}`);
  const results = measureGroup(fns, profile);
  for (const [name, { ns }] of Object.entries(results)) console.log(row(name, ns, results.default.ns));
}
