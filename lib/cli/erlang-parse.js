'use strict';
// Reads one term written in Erlang syntax, as `inspect` prints it and as the Erlang shell
// writes it, into the term model of `erlangTypes`: integers (16#ff, $a, 1_000, big ones),
// floats, atoms (quoted too), strings, binaries with their segments, tuples, lists
// (improper too), maps, pids, ports, references and `fun m:f/a`. A final '.' and
// % comments are allowed.

const terms = require('../terms');

const { atom, Tuple, ImproperList, TermMap, Pid, Port, Reference, ExternalFunction, BitString, trusted } = terms;

const MAX_DEPTH = 1024;
const MAX_SEGMENT_BITS = 2 ** 24;

// The words that cannot be unquoted atoms.
const RESERVED_WORDS = new Set([
  'after', 'and', 'andalso', 'band', 'begin', 'bnot', 'bor', 'bsl', 'bsr', 'bxor', 'case',
  'catch', 'cond', 'div', 'end', 'fun', 'if', 'let', 'not', 'of', 'or', 'orelse', 'receive',
  'rem', 'try', 'when', 'xor',
]);

// Letters as Erlang's scanner takes them: Latin-1 ones included, × and ÷ excluded.
const ATOM_START = /[a-z\u00df-\u00f6\u00f8-\u00ff]/;
const NAME_CHARACTER = /[A-Za-z0-9_@\u00c0-\u00d6\u00d8-\u00f6\u00f8-\u00ff]/;
const SIMPLE_ESCAPES = { b: 8, d: 127, e: 27, f: 12, n: 10, r: 13, s: 32, t: 9, v: 11 };

class ErlangSyntaxError extends Error {
  constructor(message, text, position) {
    const before = text.slice(0, position).split('\n');
    super(`line ${before.length}, column ${before[before.length - 1].length + 1}: ${message}`);
  }
}

class Parser {
  constructor(text) {
    this.text = text;
    this.position = 0;
  }

  fail(message, position = this.position) {
    throw new ErlangSyntaxError(message, this.text, position);
  }

  skipBlank() {
    const { text } = this;
    while (this.position < text.length) {
      const character = text[this.position];
      if (character === '%') {
        while (this.position < text.length && text[this.position] !== '\n') this.position += 1;
      } else if (/\s/.test(character)) {
        this.position += 1;
      } else {
        break;
      }
    }
  }

  peek() {
    this.skipBlank();
    return this.text[this.position];
  }

  startsWith(word) {
    this.skipBlank();
    return this.text.startsWith(word, this.position);
  }

  accept(word) {
    if (!this.startsWith(word)) return false;
    this.position += word.length;
    return true;
  }

  expect(word, what = `'${word}'`) {
    if (!this.accept(word)) this.fail(`expected ${what}, found ${this.found()}`);
  }

  found() {
    this.skipBlank();
    if (this.position >= this.text.length) return 'the end of the text';
    return `'${String.fromCodePoint(this.text.codePointAt(this.position))}'`;
  }

  parseDocument() {
    const term = this.parseTerm(0);
    this.accept('.');
    this.skipBlank();
    if (this.position < this.text.length) this.fail(`expected the end of the term, found ${this.found()}`);
    return term;
  }

  parseTerm(depth) {
    if (depth >= MAX_DEPTH) this.fail('Reached nesting limit');
    const character = this.peek();
    if (character === undefined) this.fail('expected a term, found the end of the text');
    if (character === '{') return this.parseTuple(depth);
    if (character === '[') return this.parseList(depth);
    if (character === '"') return this.parseStrings();
    if (character === "'") return this.parseAtom();
    if (this.startsWith('<<')) return this.parseBinary();
    if (character === '<') return this.parsePid();
    if (this.startsWith('#{')) return this.parseMap(depth);
    if (this.startsWith('#Port<')) return this.parsePort();
    if (this.startsWith('#Ref<')) return this.parseReference();
    if (this.startsWith('#Fun<')) this.fail('local funs cannot be written as text; only fun Module:Name/Arity can');
    if (character === '$' || character === '-' || character === '+' || /[0-9]/.test(character)) return this.parseNumber();
    if (ATOM_START.test(character)) return this.parseNamedTerm();
    return this.fail(`expected a term, found ${this.found()}`);
  }

  parseElements(close, depth) {
    const items = [];
    if (this.accept(close)) return items;
    do items.push(this.parseTerm(depth + 1)); while (this.accept(','));
    return items;
  }

  parseTuple(depth) {
    this.expect('{');
    const items = this.parseElements('}', depth);
    if (items.length > 0) this.expect('}', "',' or '}'");
    const made = trusted.newTuple(items.length);
    for (let i = 0; i < items.length; i += 1) made[i] = items[i];
    return made;
  }

  parseList(depth) {
    this.expect('[');
    const items = this.parseElements(']', depth);
    if (items.length === 0) return items;
    if (this.accept('|')) {
      const tail = this.parseTerm(depth + 1);
      this.expect(']');
      return joinTail(items, tail);
    }
    this.expect(']', "',', '|' or ']'");
    return items;
  }

  parseMap(depth) {
    this.expect('#{');
    const map = new TermMap();
    if (this.accept('}')) return map;
    do {
      const key = this.parseTerm(depth + 1);
      this.expect('=>');
      map.set(key, this.parseTerm(depth + 1));
    } while (this.accept(','));
    this.expect('}', "',' or '}'");
    return map;
  }

  // Adjacent strings are one string, as in Erlang: "ab" "cd" is "abcd".
  parseStrings() {
    let codes = [];
    while (this.peek() === '"') codes = codes.concat(this.parseQuoted('"'));
    return codes;
  }

  // The code points of a quoted atom or string, escapes resolved.
  parseQuoted(quote) {
    const { text } = this;
    const start = this.position;
    this.position += 1;
    const codes = [];
    for (;;) {
      if (this.position >= text.length) this.fail(`unterminated ${quote === '"' ? 'string' : 'quoted atom'}`, start);
      const code = text.codePointAt(this.position);
      this.position += code > 0xffff ? 2 : 1;
      if (code === quote.charCodeAt(0)) return codes;
      codes.push(code === 92 ? this.parseEscape() : code);
    }
  }

  parseEscape() {
    const { text } = this;
    const start = this.position - 1;
    const character = text[this.position];
    if (character === undefined) this.fail('unterminated escape', start);
    this.position += 1;
    if (/[0-7]/.test(character)) {
      let digits = character;
      while (digits.length < 3 && /[0-7]/.test(text[this.position] ?? '')) digits += text[this.position++];
      return parseInt(digits, 8);
    }
    if (character === 'x') {
      const match = /^\{([0-9a-fA-F]+)\}|^([0-9a-fA-F]{2})/.exec(text.slice(this.position, this.position + 12));
      if (!match) this.fail('expected hexadecimal digits after \\x', start);
      this.position += match[0].length;
      const code = parseInt(match[1] ?? match[2], 16);
      if (code > 0x10ffff) this.fail('no such character', start);
      return code;
    }
    if (character === '^') {
      const control = text[this.position];
      if (!/[a-zA-Z@[\\\]^_?]/.test(control ?? '')) this.fail('expected a control character after \\^', start);
      this.position += 1;
      return control === '?' ? 127 : control.charCodeAt(0) & 31;
    }
    if (SIMPLE_ESCAPES[character] !== undefined) return SIMPLE_ESCAPES[character];
    return character.codePointAt(0);
  }

  atomTerm(codes, position) {
    const name = String.fromCodePoint(...codes);
    try {
      return trusted.atomValue(atom(name).name);
    } catch (error) {
      return this.fail(error.message, position);
    }
  }

  parseAtom() {
    const position = this.position;
    if (this.peek() === "'") return this.atomTerm(this.parseQuoted("'"), position);
    const name = this.parseName();
    if (name === undefined) this.fail(`expected an atom, found ${this.found()}`);
    if (RESERVED_WORDS.has(name)) this.fail(`'${name}' is a reserved word; quote it to make an atom`, position);
    return this.atomTerm([...name].map((c) => c.codePointAt(0)), position);
  }

  parseName() {
    this.skipBlank();
    const start = this.position;
    if (!ATOM_START.test(this.text[start] ?? '')) return undefined;
    this.position += 1;
    while (NAME_CHARACTER.test(this.text[this.position] ?? '')) this.position += 1;
    return this.text.slice(start, this.position);
  }

  // An unquoted atom, or `fun Module:Name/Arity`.
  parseNamedTerm() {
    const position = this.position;
    const name = this.parseName();
    if (name !== 'fun') {
      this.position = position;
      return this.parseAtom();
    }
    const mod = this.parseAtom();
    this.expect(':');
    const fun = this.parseAtom();
    this.expect('/');
    const arity = this.parseInteger();
    return this.identifier(() => new ExternalFunction(atomOf(mod), atomOf(fun), Number(arity)), position);
  }

  // An integer as written: a bigint, so that no digit is lost.
  parseInteger() {
    this.skipBlank();
    const start = this.position;
    const match = /^([+-]?)(?:(\d+)#([0-9a-zA-Z]+(?:_[0-9a-zA-Z]+)*)|\$|(\d+(?:_\d+)*))/.exec(this.text.slice(start));
    if (!match) this.fail(`expected an integer, found ${this.found()}`);
    this.position += match[0].length;
    const sign = match[1] === '-' ? -1n : 1n;
    if (match[0].endsWith('$')) {
      const code = this.text.codePointAt(this.position);
      if (code === undefined) this.fail('expected a character after $', start);
      this.position += code > 0xffff ? 2 : 1;
      return sign * BigInt(code === 92 ? this.parseEscape() : code);
    }
    if (match[4] !== undefined) return sign * BigInt(match[4].replace(/_/g, ''));
    const base = Number(match[2]);
    if (base < 2 || base > 36) this.fail(`no integers in base ${base}`, start);
    let value = 0n;
    for (const digit of match[3].replace(/_/g, '').toLowerCase()) {
      const digitValue = parseInt(digit, 36);
      if (digitValue >= base) this.fail(`'${digit}' is no digit in base ${base}`, start);
      value = value * BigInt(base) + BigInt(digitValue);
    }
    return sign * value;
  }

  // A float as a number, an integer as a bigint.
  parseNumeral() {
    this.skipBlank();
    const float = /^[+-]?\d+(?:_\d+)*\.\d+(?:_\d+)*(?:[eE][+-]?\d+)?/.exec(this.text.slice(this.position));
    if (!float) return this.parseInteger();
    this.position += float[0].length;
    return Number(float[0].replace(/_/g, ''));
  }

  parseNumber() {
    const value = this.parseNumeral();
    return typeof value === 'bigint' ? trusted.integerValue(value) : trusted.floatValue(value);
  }

  // <Node.Id.Serial>, as inspect prints a pid; the creation is not shown, so it is 0.
  parsePid() {
    const position = this.position;
    this.expect('<');
    if (/[0-9]/.test(this.peek() ?? '')) this.fail("a pid's node must be named, as inspect prints it: <0.85.0> gives only the shell's node number", position);
    const node = this.parseAtom();
    this.expect('.');
    const id = this.parseInteger();
    this.expect('.');
    const serial = this.parseInteger();
    this.expect('>');
    return this.identifier(() => new Pid(atomOf(node), Number(id), Number(serial), 0), position);
  }

  // #Port<Node.Id>; the creation is not shown, so it is 0.
  parsePort() {
    const position = this.position;
    this.expect('#Port<');
    const node = this.parseAtom();
    this.expect('.');
    const id = this.parseInteger();
    this.expect('>');
    return this.identifier(() => new Port(atomOf(node), id, 0), position);
  }

  // #Ref<Node.W2.W1.W0>: the words most significant first; the creation is not shown, so it is 0.
  parseReference() {
    const position = this.position;
    this.expect('#Ref<');
    const node = this.parseAtom();
    const words = [];
    while (this.accept('.')) words.push(Number(this.parseInteger()));
    this.expect('>', "'.' or '>'");
    return this.identifier(() => new Reference(atomOf(node), 0, words.reverse()), position);
  }

  identifier(make, position) {
    try {
      return make();
    } catch (error) {
      return this.fail(error.message, position);
    }
  }

  parseBinary() {
    const position = this.position;
    this.expect('<<');
    const bits = new BitWriter();
    if (!this.accept('>>')) {
      do this.parseSegment(bits); while (this.accept(','));
      this.expect('>>', "',' or '>>'");
    }
    return bits.finish(() => this.fail('a bit string this long cannot be made', position));
  }

  // Value[:Size][/Type-Specifiers], for integers, floats and strings.
  parseSegment(bits) {
    const position = this.position;
    const character = this.peek();
    let value;
    if (character === '"') {
      value = this.parseStrings();
    } else if (character === '$' || character === '-' || character === '+' || /[0-9]/.test(character ?? '')) {
      value = this.parseNumeral();
    } else {
      this.fail(`expected an integer, a float or a string in a binary, found ${this.found()}`);
    }
    let size;
    if (this.accept(':')) size = Number(this.parseInteger());
    const types = new Set();
    if (this.accept('/')) {
      do types.add(this.parseName() ?? this.fail(`expected a type, found ${this.found()}`)); while (this.accept('-'));
    }
    const unknown = [...types].filter((type) => !['integer', 'float', 'utf8', 'big', 'signed', 'unsigned'].includes(type));
    if (unknown.length > 0) this.fail(`the binary segment type '${unknown[0]}' is not supported here`, position);
    const write = (item) => this.writeSegment(bits, item, size, types, position);
    if (Array.isArray(value) && size === undefined && !types.has('utf8') && value.some((code) => code > 255)) {
      this.fail('a character above 255 needs /utf8 in a binary', position);
    }
    if (Array.isArray(value)) value.forEach((code) => write(BigInt(code)));
    else write(value);
  }

  writeSegment(bits, value, size, types, position) {
    if (types.has('utf8')) {
      if (typeof value !== 'bigint' || size !== undefined) this.fail('a utf8 segment holds one character and has no size', position);
      if (value < 0n || value > 0x10ffffn || (value >= 0xd800n && value <= 0xdfffn)) this.fail('no such character', position);
      for (const byte of Buffer.from(String.fromCodePoint(Number(value)), 'utf8')) bits.write(BigInt(byte), 8);
      return;
    }
    if (types.has('float') || typeof value !== 'bigint') {
      const number = Number(value);
      const width = size ?? 64;
      if (width !== 64 && width !== 32) this.fail('a float segment is 32 or 64 bits', position);
      const bytes = Buffer.alloc(width / 8);
      if (width === 64) bytes.writeDoubleBE(number); else bytes.writeFloatBE(number);
      for (const byte of bytes) bits.write(BigInt(byte), 8);
      return;
    }
    const width = size ?? 8;
    if (!Number.isInteger(width) || width < 0) this.fail('a segment size is a whole number of bits', position);
    // Bits are written one at a time; text that asks for more is no term anyone types.
    if (width > MAX_SEGMENT_BITS) this.fail(`a segment has at most ${MAX_SEGMENT_BITS} bits here`, position);
    // Erlang keeps the low bits of a value too wide for its segment, as here.
    bits.write(BigInt.asUintN(width, value), width);
  }
}

// Bits gathered most significant first; a whole number of bytes is a Buffer.
class BitWriter {
  constructor() {
    this.bytes = [];
    this.used = 0;
  }

  write(value, width) {
    for (let bit = width - 1; bit >= 0; bit -= 1) {
      if (this.used === 0) this.bytes.push(0);
      if ((value >> BigInt(bit)) & 1n) this.bytes[this.bytes.length - 1] |= 0x80 >> this.used;
      this.used = (this.used + 1) % 8;
    }
  }

  finish(tooLong) {
    if (this.bytes.length > 0x7fffffff) tooLong();
    const buffer = Buffer.from(this.bytes);
    return this.used === 0 ? buffer : new BitString(buffer, this.used);
  }
}

function atomOf(value) {
  return typeof value === 'boolean' ? atom(String(value)) : value;
}

// [a, b | Tail]: a list tail continues the list, as Erlang reads it.
function joinTail(items, tail) {
  if (Array.isArray(tail) && !(tail instanceof Tuple)) return items.concat(tail);
  if (tail instanceof ImproperList) return new ImproperList(items.concat(tail.elements), tail.tail);
  return new ImproperList(items, tail);
}

function parseErlangTerm(text) {
  return new Parser(text).parseDocument();
}

module.exports = { parseErlangTerm, ErlangSyntaxError };
