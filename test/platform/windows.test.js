'use strict';
// On Windows the module finds every host function with GetProcAddress among the exports of
// node.exe itself. These checks read that export table and the module file as Windows does.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { encode, decode } = require('../..');

const skip = process.platform !== 'win32' && 'Windows only: node.exe and a PE module';

function sectionOffset(image, sections, rva) {
  for (const { address, size, fileOffset } of sections) {
    if (rva >= address && rva < address + size) return rva - address + fileOffset;
  }
  throw new Error(`RVA ${rva} is in no section`);
}

// The names in a PE32+ image's export directory.
function exportedNames(file) {
  const image = fs.readFileSync(file);
  const pe = image.readUInt32LE(0x3c);
  assert.equal(image.readUInt32LE(pe), 0x4550, `${file} is not a PE image`);
  const sectionCount = image.readUInt16LE(pe + 6);
  const optionalHeader = pe + 24;
  assert.equal(image.readUInt16LE(optionalHeader), 0x20b, `${file} is not PE32+`);
  const sectionTable = optionalHeader + image.readUInt16LE(pe + 20);
  const sections = Array.from({ length: sectionCount }, (_, i) => {
    const entry = sectionTable + i * 40;
    return {
      address: image.readUInt32LE(entry + 12),
      size: Math.max(image.readUInt32LE(entry + 8), image.readUInt32LE(entry + 16)),
      fileOffset: image.readUInt32LE(entry + 20),
    };
  });
  const exportRva = image.readUInt32LE(optionalHeader + 112);
  if (exportRva === 0) return new Set();
  const directory = sectionOffset(image, sections, exportRva);
  const nameCount = image.readUInt32LE(directory + 24);
  const nameTable = sectionOffset(image, sections, image.readUInt32LE(directory + 32));
  const names = new Set();
  for (let i = 0; i < nameCount; i += 1) {
    const start = sectionOffset(image, sections, image.readUInt32LE(nameTable + i * 4));
    names.add(image.toString('latin1', start, image.indexOf(0, start)));
  }
  return names;
}

// The host functions the module looks up, as the host table declares them.
function hostFunctionNames() {
  const header = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'binding', 'host_table.h'), 'utf8');
  const listOf = (macro) => {
    const lines = header.slice(header.indexOf(`#define ${macro}(X)`)).split('\n');
    const body = lines.slice(0, lines.findIndex((line) => !line.trimEnd().endsWith('\\')) + 1).join('\n');
    return [...body.matchAll(/X\((\w+)\)/g)].map((match) => match[1]);
  };
  return { nodeApi: listOf('ETF_NAPI_FUNCTIONS'), zlib: listOf('ETF_ZLIB_FUNCTIONS') };
}

function loadedModuleFile() {
  return Object.keys(require.cache).find((file) => file.endsWith('.node'));
}

test('node.exe exports every host function the module looks up', { skip }, () => {
  const exported = exportedNames(process.execPath);
  const { nodeApi, zlib } = hostFunctionNames();
  assert.ok(nodeApi.length > 30 && ['compressBound', 'compress', 'uncompress', 'uncompress2'].every((name) => zlib.includes(name)));
  // Node.js 18 has no node_api_create_property_key_utf8 (see node18.test.js).
  const expectedMissing = process.versions.node.startsWith('18.') ? ['node_api_create_property_key_utf8'] : [];
  assert.deepEqual(nodeApi.filter((name) => !exported.has(name)), expectedMissing);
  assert.deepEqual(zlib.filter((name) => !exported.has(name) && !exported.has(`Cr_z_${name}`)), []);
});

test('the loaded module is a PE image that exports only its Node-API entry', { skip }, () => {
  const file = loadedModuleFile();
  assert.ok(file, 'no .node file in the require cache');
  assert.deepEqual([...exportedNames(file)], ['napi_register_module_v1']);
});

test('compression through node.exe\'s own zlib exports works both ways', { skip }, () => {
  const value = { list: Array.from({ length: 1000 }, (_, i) => `item ${i}`), big: 2n ** 100n };
  const packed = encode(value, { compress: true });
  assert.equal(packed[1], 80);
  assert.ok(packed.length < encode(value).length);
  assert.deepEqual(decode(packed), value);
});
