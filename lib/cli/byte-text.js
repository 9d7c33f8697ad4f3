'use strict';
// Bytes written as text, as people paste them: hexadecimal digits, an xxd or hexdump -C
// dump, 0x-prefixed bytes (a C array from `xxd -i` included), or Erlang's <<131,104,...>>.

class ByteTextError extends Error {}

const XXD_LINE = /^([0-9a-fA-F]+):(?: (.*))?$/;
const HEXDUMP_LINE = /^([0-9a-fA-F]{7,})(?:\s+(.*?))?\s*$/;
const HEXDUMP_FIRST = /^[0-9a-fA-F]{7,}\s+[0-9a-fA-F]{2}\s.*\|.*\|\s*$/;

function parsePlainHex(text) {
  const digits = text.replace(/\s+/g, '');
  const bad = /[^0-9a-fA-F]/.exec(digits);
  if (bad) throw new ByteTextError(`invalid hexadecimal input: unexpected character '${bad[0]}'`);
  if (digits.length % 2 !== 0) throw new ByteTextError('invalid hexadecimal input: odd number of digits');
  return Buffer.from(digits, 'hex');
}

// Erlang's integer syntax as the shell prints bytes: decimal, or Base#Digits.
function erlangByte(token) {
  const based = /^(\d{1,2})#([0-9a-zA-Z]+)$/.exec(token);
  let value = NaN;
  if (based) {
    const base = Number(based[1]);
    const digits = based[2].toLowerCase();
    const alphabet = '0123456789abcdefghijklmnopqrstuvwxyz'.slice(0, base);
    if (base >= 2 && base <= 36 && [...digits].every((digit) => alphabet.includes(digit))) value = parseInt(digits, base);
  } else if (/^\d+$/.test(token)) {
    value = Number(token);
  }
  if (!(value >= 0 && value <= 255)) {
    throw new ByteTextError(`invalid Erlang binary: '${token}' is not a byte (0 to 255)`);
  }
  return value;
}

function parseErlangBinary(text) {
  if (!text.endsWith('>>')) throw new ByteTextError("invalid Erlang binary: no closing '>>'");
  const inner = text.slice(2, -2).trim();
  if (inner === '') return Buffer.alloc(0);
  if (inner.includes('...')) throw new ByteTextError("invalid Erlang binary: it was printed in part ('...')");
  return Buffer.from(inner.split(',').map((token) => erlangByte(token.trim())));
}

// 0x83, 0x68 ... or 0x836802; inside the braces of a C array if there are any.
function parsePrefixed(text) {
  const braces = /\{([^}]*)\}/.exec(text);
  const tokens = (braces ? braces[1] : text).split(/[\s,]+/).filter(Boolean);
  const bytes = [];
  for (const token of tokens) {
    const match = /^0[xX]([0-9a-fA-F]+)$/.exec(token);
    if (!match) throw new ByteTextError(`invalid hexadecimal input: unexpected '${token}'`);
    const digits = match[1];
    if (digits.length <= 2) bytes.push(parseInt(digits, 16));
    else if (digits.length % 2 === 0) bytes.push(...Buffer.from(digits, 'hex'));
    else throw new ByteTextError(`invalid hexadecimal input: odd number of digits in '${token}'`);
  }
  return Buffer.from(bytes);
}

function hexOfGroups(groups, kind, lineNumber) {
  const digits = groups.replace(/\s+/g, '');
  if (!/^(?:[0-9a-fA-F]{2})*$/.test(digits)) throw new ByteTextError(`invalid ${kind} dump: line ${lineNumber} has no whole bytes`);
  return Buffer.from(digits, 'hex');
}

// The byte columns of an xxd line: the ASCII column follows after two or more spaces.
function xxdLine(line, lineNumber) {
  const match = XXD_LINE.exec(line);
  if (!match) return null;
  return { offset: parseInt(match[1], 16), bytes: hexOfGroups((match[2] || '').split(/\s{2,}/)[0], 'xxd', lineNumber) };
}

// The byte columns of a hexdump -C line: the ASCII column is the part in |...|.
function hexdumpLine(line, lineNumber) {
  const match = HEXDUMP_LINE.exec(line);
  if (!match) return null;
  const columns = (match[2] || '').replace(/\s*\|.*\|$/, '');
  return { offset: parseInt(match[1], 16), bytes: hexOfGroups(columns, 'hexdump', lineNumber) };
}

// A dump is read line by line; every line must start at the offset the bytes so far
// reach, except after '*', which stands for repeats of the line before.
function parseDump(lines, kind, readLine) {
  const parts = [];
  let length = 0;
  let previous = null;
  let repeating = false;
  lines.forEach((text, index) => {
    const line = text.trimEnd();
    if (line.trim() === '') return;
    if (line.trim() === '*') {
      if (previous === null) throw new ByteTextError(`invalid ${kind} dump: line ${index + 1}: '*' repeats no line`);
      repeating = true;
      return;
    }
    const entry = readLine(line, index + 1);
    if (entry === null) throw new ByteTextError(`invalid ${kind} dump: line ${index + 1} is no line of a dump`);
    if (repeating) {
      while (length < entry.offset) {
        parts.push(previous);
        length += previous.length;
      }
      repeating = false;
    }
    if (entry.offset !== length) {
      throw new ByteTextError(`invalid ${kind} dump: line ${index + 1} starts at offset ${entry.offset}, not ${length}`);
    }
    if (entry.bytes.length > 0) previous = entry.bytes;
    parts.push(entry.bytes);
    length += entry.bytes.length;
  });
  return Buffer.concat(parts, length);
}

function parseByteText(input) {
  const text = input.toString('latin1').trim();
  if (text.startsWith('<<')) return parseErlangBinary(text);
  const lines = text.split(/\r?\n/);
  if (XXD_LINE.test(lines[0].trim())) return parseDump(lines.map((line) => line.trim()), 'xxd', xxdLine);
  if (HEXDUMP_FIRST.test(lines[0].trim())) return parseDump(lines.map((line) => line.trim()), 'hexdump', hexdumpLine);
  if (/0[xX][0-9a-fA-F]/.test(text)) return parsePrefixed(text);
  return parsePlainHex(text);
}

module.exports = { parseByteText, ByteTextError };
