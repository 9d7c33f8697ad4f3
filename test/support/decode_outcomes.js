'use strict';
// Prints, as JSON, what decoding each of a set of hostile inputs gives under the decode
// path this process was started with (ETFCODEC_DECODE_PATH): the value's kind, or the
// Error's message, code, offset and inflatedOffset. The inputs are the decode seed corpus,
// every prefix of each seed and every single-byte change of it to a few values.
const fs = require('node:fs');
const path = require('node:path');
const etf = require('../..');

const seeds = path.join(__dirname, '..', '..', 'fuzz', 'seeds', 'decode');
const terms = fs.readdirSync(seeds).sort().map((name) => fs.readFileSync(path.join(seeds, name)))
  .filter((bytes) => bytes.length <= 400);

function outcome(bytes, options) {
  try {
    const value = etf.decode(bytes, options);
    return typeof value;
  } catch (error) {
    return [error.message, error.code, error.offset, error.inflatedOffset];
  }
}

const outcomes = [];
for (const term of terms) {
  for (let length = 0; length < term.length; length += 1) outcomes.push(outcome(term.subarray(0, length)));
  const copy = Buffer.from(term);
  for (let i = 0; i < term.length; i += 1) {
    const original = copy[i];
    for (const byte of [0, 1, 0x7f, 0xff, original ^ 1, (original + 1) & 255]) {
      copy[i] = byte;
      outcomes.push(outcome(copy, i % 3 === 0 ? { maxElements: 8, maxInflatedLength: 64 } : undefined));
    }
    copy[i] = original;
  }
}
process.stdout.write(JSON.stringify({ count: terms.length, outcomes }));
