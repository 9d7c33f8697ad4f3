'use strict';
// Builders of term bytes for the decode suites. A part is a byte, a string (its UTF-8
// bytes) or an array of parts, nested as deep as it likes.
const bytes = (...parts) => Buffer.from(parts.flat(Infinity).flatMap((p) => (typeof p === 'string' ? [...Buffer.from(p)] : p)));
const u32 = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const binary = (text) => [109, u32(Buffer.byteLength(text)), text];
const smallAtom = (text) => [119, Buffer.byteLength(text), text];
const map = (...pairs) => [116, u32(pairs.length), pairs];
const list = (...elements) => [108, u32(elements.length), elements, 106];
const double = (n) => { const b = Buffer.alloc(8); b.writeDoubleBE(n); return [70, ...b]; };

module.exports = { bytes, u32, binary, smallAtom, map, list, double };
