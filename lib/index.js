'use strict';

const path = require('node:path');

const packageRoot = path.join(__dirname, '..');

// ETFCODEC_NATIVE names a module file to load instead, e.g. a sanitizer or test build.
// Otherwise the prebuilt module for this platform, then the one built from source.
function candidateFiles() {
  if (process.env.ETFCODEC_NATIVE) return [path.resolve(process.env.ETFCODEC_NATIVE)];
  return [
    path.join(packageRoot, 'prebuilds', `${process.platform}-${process.arch}`, 'etfcodec.node'),
    path.join(packageRoot, 'build', 'etfcodec.node'),
  ];
}

function loadNative() {
  const failures = [];
  for (const file of candidateFiles()) {
    try {
      return require(file);
    } catch (error) {
      failures.push(`${file}: ${error.message.split('\n')[0]}`);
    }
  }
  throw new Error(`etfcodec: no native module could be loaded. Tried:\n  ${failures.join('\n  ')}`);
}

const native = loadNative();

module.exports = {
  decode: native.decode,
  unpack: native.unpack,
  encode: native.encode,
  pack: native.pack,
};
