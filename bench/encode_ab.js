'use strict';
// The package's encode of this checkout next to another checkout's, in one process, with
// JSON and msgpackr beside them: `node --expose-gc bench/encode_ab.js OTHER_CHECKOUT
// [payload,...] [samples]`. OTHER_CHECKOUT is a source tree whose lib/term_encoder.js is
// loaded as it is (`git archive REV lib | tar -x -C DIR` makes one); both encoders use
// this checkout's add-on. The samples of the four alternate; each figure is a ratio of
// medians, and `this/other` above 1 means this checkout's encoder is faster.
const path = require('node:path');
const { createPayloads } = require('./lib/payloads');
const { measureGroup } = require('./lib/harness');
const { jsonSafe } = require('./lib/codecs');

const [otherRoot, only = 'event,events,deep,wide_map', samples = '15'] = process.argv.slice(2);
if (!otherRoot) {
  console.error('usage: node --expose-gc bench/encode_ab.js OTHER_CHECKOUT [payload,...] [samples]');
  process.exit(2);
}
const root = path.join(__dirname, '..');
const native = require(process.env.ETFCODEC_NATIVE ?? path.join(root, 'build', 'etfcodec.node'));
const encoders = {
  this: require(path.join(root, 'lib', 'term_encoder.js')).createEncoder(native),
  other: require(path.resolve(otherRoot, 'lib', 'term_encoder.js')).createEncoder(native),
};
let packr = null;
try {
  const { Packr } = require('msgpackr');
  packr = new Packr({ useRecords: false });
} catch {
  console.error('msgpackr not installed (npm install --prefix bench); its column is left out');
}
const profile = { warmupMs: 200, sampleMs: 15, samples: Number(samples) };
const ratio = (over, under) => `${(over / under).toFixed(2)}×`;

console.log(`node ${process.version}: speed relative to JSON.stringify and msgpackr.pack, and this/other`);
for (const payload of createPayloads().filter((p) => only.split(',').includes(p.name))) {
  const { value } = payload;
  for (const [name, encoder] of Object.entries(encoders)) {
    if (!encoder.encode(value).equals(payload.etf)) throw new Error(`${name}: wrong bytes for ${payload.name}`);
  }
  const json = jsonSafe(value);
  const fns = {
    this: () => encoders.this.encode(value),
    other: () => encoders.other.encode(value),
    json: () => Buffer.from(JSON.stringify(json)),
  };
  if (packr) fns.msgpackr = () => packr.pack(value);
  const t = measureGroup(fns, profile);
  const peers = (name) => `${ratio(t.json.ns, t[name].ns)} JSON${packr ? ` · ${ratio(t.msgpackr.ns, t[name].ns)} msgpackr` : ''}`;
  console.log(`${payload.name.padEnd(10)} this ${peers('this')} | other ${peers('other')} | this/other ${ratio(t.other.ns, t.this.ns)}`);
}
