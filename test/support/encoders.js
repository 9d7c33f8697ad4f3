'use strict';
// The two encoders the encode tests hold to the same behaviour: the package's encode,
// which walks values in JavaScript, and the add-on's own, kept as the reference.
const etf = require('../..');

const ENCODERS = [
  ['JavaScript encoder', { encode: etf.encode, pack: etf.pack }],
  ['native encoder', { encode: etf.native.encode, pack: etf.native.pack }],
];

module.exports = { ENCODERS };
