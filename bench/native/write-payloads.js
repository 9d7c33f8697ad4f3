#!/usr/bin/env node
'use strict';
// Writes the benchmark payloads' term bytes, one file per payload, for the native
// benchmark of the tape pass (tape_pass_bench.cpp).
//
//   node bench/native/write-payloads.js DIR
const fs = require('node:fs');
const path = require('node:path');
const { createPayloads } = require('../lib/payloads');

const dir = path.resolve(process.argv[2] || '.');
fs.mkdirSync(dir, { recursive: true });
for (const payload of createPayloads()) fs.writeFileSync(path.join(dir, `${payload.name}.etf`), payload.etf);
console.log(dir);
