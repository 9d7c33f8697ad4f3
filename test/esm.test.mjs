import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import etfcodec, { decode, unpack, encode, pack } from 'etfcodec';

const require = createRequire(import.meta.url);

test('import and require by package name give the same four functions', () => {
  const required = require('etfcodec');
  assert.deepEqual(Object.keys(required).sort(), ['decode', 'encode', 'pack', 'unpack']);
  assert.equal(decode, required.decode);
  assert.equal(unpack, required.unpack);
  assert.equal(encode, required.encode);
  assert.equal(pack, required.pack);
  assert.equal(etfcodec, required);
});

test('the package entry is the same module as lib/', () => {
  assert.equal(require('etfcodec'), require('../lib/index.js'));
});

test('an imported function does its work', () => {
  assert.equal(decode(Buffer.from([131, 97, 255])), 255);
});
