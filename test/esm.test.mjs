import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import etfcodec, { decode, unpack, encode, pack } from 'etfcodec';
import * as namespace from 'etfcodec';

const require = createRequire(import.meta.url);

test('import and require by package name give the same exports', () => {
  const required = require('etfcodec');
  assert.deepEqual(Object.keys(namespace).filter((key) => key !== 'default').sort(), Object.keys(required).sort());
  for (const key of Object.keys(required)) assert.equal(namespace[key], required[key], key);
  assert.ok(['decode', 'encode', 'pack', 'unpack'].every((key) => typeof required[key] === 'function'));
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
