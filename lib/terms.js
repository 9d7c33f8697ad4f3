'use strict';
// The Erlang term model of the `erlangTypes` option: a class for every Erlang type that
// JavaScript has no exact value for, the canonical key that makes structural map keys
// and `=:=` cheap, and fast factories for the decoder's builder, which makes these
// values in bulk from fields it has already checked.

const util = require('node:util');

const INSPECT = util.inspect.custom;

// Erlang/OTP refuses atoms of more than 255 characters.
const MAX_ATOM_CHARACTERS = 255;
// The words of a NEWER_REFERENCE_EXT that Erlang/OTP 25 reads.
const MAX_REFERENCE_WORDS = 5;
// Deeper than anything the decoder accepts, so a decoded key always has a key; a cyclic
// value ends here instead of exhausting the stack.
const MAX_KEY_DEPTH = 2048;
// A map of up to this many entries is searched by scanning its keys, which costs less
// than building an index that most decoded maps never need.
const LINEAR_LOOKUP_LIMIT = 16;
// Atoms made most recently stay alive this long even when nothing else holds them, so
// that the atoms of a steady stream of messages are not made anew after every collection.
const RECENT_ATOMS = 512;
const MAX_SAFE_BIGINT = BigInt(Number.MAX_SAFE_INTEGER);

// Which term an instance of a model class encodes as: one load for the encoder's walker.
const termKind = Symbol('etfcodec.termKind');
const KIND = Object.freeze({
  ATOM: 1, TUPLE: 2, IMPROPER_LIST: 3, FLOAT: 4, BIT_STRING: 5, MAP: 6,
  PID: 7, PORT: 8, REFERENCE: 9, EXTERNAL_FUNCTION: 10,
});

// Message -> `code`, the add-on's table of every message the module throws, given by
// the package's entry once the add-on is loaded. A message that carries values is listed
// as its template, each value a {placeholder}.
let errorCodes = {};

function useErrorCodes(codes) {
  errorCodes = codes;
}

// The error of `template` with its placeholders filled by `values` in order, and the
// template's code.
function termError(Kind, template, ...values) {
  let next = 0;
  const error = new Kind(template.replace(/\{\w+\}/g, () => String(values[next++])));
  const code = errorCodes[template];
  if (code !== undefined) error.code = code;
  return error;
}

// An object that has a model class's prototype but was not made by its constructor
// (Object.create) lacks the private state that an atom or a map is written from.
const UNCONSTRUCTED = 'An instance of a term class must be made by its constructor';

// Passed by the factories below, which take fields already checked, to skip the checks.
const TRUSTED = Symbol('etfcodec.trusted');

function defineKind(cls, kind) {
  Object.defineProperty(cls.prototype, termKind, { value: kind });
}

// ---------------------------------------------------------------------------- atoms

// name -> WeakRef of its one Atom. Entries live only as long as their atom does, so no
// input can grow this table beyond what the program itself still holds.
const atomTable = new Map();
const atomReaper = new FinalizationRegistry((name) => {
  const ref = atomTable.get(name);
  if (ref !== undefined && ref.deref() === undefined) atomTable.delete(name);
});
const recentAtoms = new Array(RECENT_ATOMS).fill(undefined);
let recentNext = 0;
let termBytesOf;
let isMadeAtom;

class Atom {
  #termBytes;

  // `new Atom(name)` gives the same object as `atom(name)`, so `===` compares atoms.
  constructor(name, trusted) {
    if (trusted !== TRUSTED) return atom(name);
    this.name = name;
    Object.freeze(this);
  }

  toString() {
    return this.name;
  }

  toJSON() {
    return this.name;
  }

  [INSPECT]() {
    return `atom(${util.inspect(this.name)})`;
  }

  static {
    // The whole term, tag, length and UTF-8 text, made once per atom.
    isMadeAtom = (value) => #termBytes in value;
    // undefined for an object made without the constructor, which has no such field.
    termBytesOf = (value) => {
      if (!(#termBytes in value)) return undefined;
      if (value.#termBytes === undefined) value.#termBytes = atomTermBytes(value.name);
      return value.#termBytes;
    };
  }
}
defineKind(Atom, KIND.ATOM);

function atomTermBytes(name) {
  const text = Buffer.from(name, 'utf8');
  if (text.length <= 255) return Buffer.concat([Buffer.from([119, text.length]), text]);
  if (text.length > 0xffff) throw termError(RangeError, 'The atom is too long to encode: {length} bytes of UTF-8', text.length);
  return Buffer.concat([Buffer.from([118, text.length >> 8, text.length & 255]), text]);
}

function lookupAtom(name) {
  const ref = atomTable.get(name);
  return ref === undefined ? undefined : ref.deref();
}

function createAtom(name) {
  const made = new Atom(name, TRUSTED);
  atomTable.set(name, new WeakRef(made));
  atomReaper.register(made, name);
  recentAtoms[recentNext] = made;
  recentNext = (recentNext + 1) % RECENT_ATOMS;
  return made;
}

// The decoder's atoms: the text is whatever the input held, taken as it is.
function internAtom(name) {
  return lookupAtom(name) ?? createAtom(name);
}

const hasIsWellFormed = typeof String.prototype.isWellFormed === 'function';
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

function checkAtomName(name) {
  if (name.length > MAX_ATOM_CHARACTERS) {
    let characters = 0;
    for (const _ of name) characters += 1;
    if (characters > MAX_ATOM_CHARACTERS) throw termError(RangeError, 'An atom has at most 255 characters, not {count}', characters);
  }
  if (hasIsWellFormed ? !name.isWellFormed() : LONE_SURROGATE.test(name)) {
    throw termError(RangeError, 'An atom name cannot hold a lone surrogate');
  }
}

function atom(name) {
  if (name instanceof Atom) return name;
  if (typeof name !== 'string') throw termError(TypeError, 'An atom name is a string, not {value}', describe(name));
  const found = lookupAtom(name);
  if (found !== undefined) return found;
  checkAtomName(name);
  return createAtom(name);
}

// Atoms that every Erlang conversation uses, held for the life of the process.
const PINNED_ATOMS = ['true', 'false', 'nil', 'undefined', 'ok', 'error', 'reply', 'noreply',
  'EXIT', 'DOWN', 'normal', 'badarg', 'timeout', 'infinity', 'nonode@nohost'].map(atom);
const ATOM_TRUE = atom('true');
const ATOM_FALSE = atom('false');
const ATOM_NIL = atom('nil');

// true and false stay booleans; every other atom, nil included, is an Atom.
function atomValue(name) {
  if (name === 'true') return true;
  if (name === 'false') return false;
  return internAtom(name);
}

// An atom of Erlang: an Atom, or true and false as the booleans that stand for them.
function isAtom(value, name) {
  if (value instanceof Atom) return name === undefined || value.name === name;
  if (typeof value === 'boolean') return name === undefined || name === (value ? 'true' : 'false');
  return false;
}

// ---------------------------------------------------------------------------- tuples

// An Array, so that indexing, length and destructuring work. `new Tuple(n)` keeps the
// Array constructor's meaning (n empty slots), which Array methods rely on to make
// tuples of their own; `tuple(...)` and `Tuple.of(...)` make one of their elements.
class Tuple extends Array {}
defineKind(Tuple, KIND.TUPLE);

function tuple(...elements) {
  const made = new Tuple(elements.length);
  for (let i = 0; i < elements.length; i += 1) made[i] = elements[i];
  return made;
}

function isTuple(value, arity) {
  return value instanceof Tuple && (arity === undefined || value.length === arity);
}

// ---------------------------------------------------------------------------- improper lists

function isList(value) {
  return Array.isArray(value) && !(value instanceof Tuple);
}

// `[e1, …, en | tail]` where tail is no list; a list tail would make the list proper.
class ImproperList {
  constructor(elements, tail, trusted) {
    if (trusted !== TRUSTED) {
      if (!isList(elements) || elements.length === 0) throw termError(TypeError, 'An improper list needs a non-empty array of elements');
      if (isList(tail) || tail instanceof ImproperList) throw termError(TypeError, 'The tail of an improper list cannot be a list');
      elements = Array.from(elements);
    }
    this.elements = elements;
    this.tail = tail;
  }
}
defineKind(ImproperList, KIND.IMPROPER_LIST);

// ---------------------------------------------------------------------------- floats

// A float whose value JavaScript would take for an integer: 1.0, -0.0, 3.0e9.
class Float {
  constructor(value) {
    if (typeof value !== 'number') throw termError(TypeError, 'A float holds a number, not {value}', describe(value));
    this.value = value;
  }

  valueOf() {
    return this.value;
  }

  toJSON() {
    return this.value;
  }

  [INSPECT]() {
    return `float(${Object.is(this.value, -0) ? '-0' : this.value})`;
  }
}
defineKind(Float, KIND.FLOAT);

function float(value) {
  return new Float(value);
}

// How a float comes back: a plain number wherever that number encodes as a float again,
// that is unless it is a safe integer (or -0), which would encode as an integer.
function floatValue(value) {
  return Number.isSafeInteger(value) ? new Float(value) : value;
}

// How an integer comes back: a number where it is a safe integer, a bigint beyond, so
// that every number that encodes as an integer is one and nothing loses a digit.
function integerValue(value) {
  if (typeof value === 'bigint') return value >= -MAX_SAFE_BIGINT && value <= MAX_SAFE_BIGINT ? Number(value) : value;
  return Number.isSafeInteger(value) ? value + 0 : BigInt(value);
}

// ---------------------------------------------------------------------------- bit strings

// A bitstring whose length is no whole number of bytes: `bits` (1 to 7) of the last byte
// are used, from its most significant bit, and its other bits are zero.
class BitString {
  constructor(bytes, bits, trusted) {
    if (trusted !== TRUSTED) {
      if (!ArrayBuffer.isView(bytes) || bytes.byteLength === 0) throw termError(TypeError, 'A bit string needs at least one byte');
      if (!Number.isInteger(bits) || bits < 1 || bits > 7) throw termError(RangeError, 'A bit string uses 1 to 7 bits of its last byte; a whole number of bytes is a Buffer');
      bytes = Buffer.from(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength));
    }
    bytes[bytes.length - 1] &= (0xff << (8 - bits)) & 0xff;
    this.bytes = bytes;
    this.bits = bits;
  }

  get bitLength() {
    return (this.bytes.length - 1) * 8 + this.bits;
  }
}
defineKind(BitString, KIND.BIT_STRING);

// ---------------------------------------------------------------------------- identifiers

function isUint32(value) {
  return Number.isInteger(value) && value >= 0 && value <= 0xffffffff;
}

function checkUint32(value, what) {
  if (!isUint32(value)) throw termError(RangeError, '{field} is an integer from 0 to 4294967295, not {value}', what, describe(value));
  return value;
}

function nodeAtom(value, what) {
  if (value instanceof Atom) return value;
  if (typeof value === 'string') return atom(value);
  throw termError(TypeError, '{field} is an atom or its name, not {value}', what, describe(value));
}

class Pid {
  constructor(node, id, serial, creation, trusted) {
    if (trusted !== TRUSTED) {
      node = nodeAtom(node, 'A pid\'s node');
      checkUint32(id, 'A pid\'s id');
      checkUint32(serial, 'A pid\'s serial');
      checkUint32(creation, 'A pid\'s creation');
    }
    this.node = node;
    this.id = id;
    this.serial = serial;
    this.creation = creation;
  }
}
defineKind(Pid, KIND.PID);

// `id` is a number where it is a safe integer; V4_PORT_EXT ids beyond that are bigints.
class Port {
  constructor(node, id, creation, trusted) {
    if (trusted !== TRUSTED) {
      node = nodeAtom(node, 'A port\'s node');
      id = portId(id);
      checkUint32(creation, 'A port\'s creation');
    }
    this.node = node;
    this.id = id;
    this.creation = creation;
  }
}
defineKind(Port, KIND.PORT);

function portId(id) {
  if (typeof id === 'bigint' && id >= 0n && id < 2n ** 64n) return integerValue(id);
  if (Number.isSafeInteger(id) && id >= 0) return id;
  throw termError(RangeError, 'A port\'s id is an integer from 0 to 2^64 - 1, not {value}', describe(id));
}

// `id` holds the words as the term carries them, the least significant first.
class Reference {
  constructor(node, creation, id, trusted) {
    if (trusted !== TRUSTED) {
      node = nodeAtom(node, 'A reference\'s node');
      checkUint32(creation, 'A reference\'s creation');
      if (!Array.isArray(id) || id.length > MAX_REFERENCE_WORDS) throw termError(RangeError, 'A reference has 0 to 5 id words');
      id = id.map((word) => checkUint32(word, 'A reference id word'));
    }
    this.node = node;
    this.creation = creation;
    this.id = id;
  }
}
defineKind(Reference, KIND.REFERENCE);

// `fun mod:fun/arity`.
class ExternalFunction {
  constructor(mod, fun, arity, trusted) {
    if (trusted !== TRUSTED) {
      mod = nodeAtom(mod, 'A function\'s module');
      fun = nodeAtom(fun, 'A function\'s name');
      if (!Number.isInteger(arity) || arity < 0 || arity > 255) throw termError(RangeError, 'A function\'s arity is an integer from 0 to 255, not {value}', describe(arity));
    }
    this.mod = mod;
    this.fun = fun;
    this.arity = arity;
  }
}
defineKind(ExternalFunction, KIND.EXTERNAL_FUNCTION);

// ---------------------------------------------------------------------------- canonical keys

// Canonical keys: one JavaScript value per Erlang term, equal (===) exactly when the
// terms are =:=, under the encoding of `erlangTypes`:
// - a binary (string, Buffer, typed array) is the Latin-1 string of its bytes, so every
//   character is below 256;
// - an integer is a number where it is a safe integer, a bigint beyond;
// - a float is the number itself where that number is no safe integer;
// - an atom is its Atom (true, false, null and undefined: the atoms they encode as);
// - anything else, integral floats included, is a string that starts with U+E000 (which
//   no binary's key can hold) followed by a serialisation in which every part delimits
//   itself.
const STRUCTURED = '\uE000';
const STRUCTURED_CODE = 0xe000;
const NAN_KEY = `${STRUCTURED}fNaN;`;
const ASCII = /^[\x00-\x7f]*$/;

// Short texts are looked at in JavaScript: cheaper than a call into the runtime.
const SHORT_TEXT = 32;

function isAsciiText(text) {
  if (text.length > SHORT_TEXT) return ASCII.test(text);
  for (let i = 0; i < text.length; i += 1) if (text.charCodeAt(i) > 0x7f) return false;
  return true;
}

function stringBytesKey(text) {
  return isAsciiText(text) ? text : Buffer.from(text, 'utf8').latin1Slice();
}

function viewBytesKey(view) {
  const bytes = view instanceof Uint8Array ? view : new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  if (bytes.length <= SHORT_TEXT) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 1) text += String.fromCharCode(bytes[i]);
    return text;
  }
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).latin1Slice();
}

function numberKey(value) {
  // -0 + 0 is 0: the integer that -0 encodes as.
  if (Number.isSafeInteger(value)) return value + 0;
  return value === value ? value : NAN_KEY;
}

function termKey(term) {
  switch (typeof term) {
    case 'string': return stringBytesKey(term);
    case 'number': return numberKey(term);
    case 'bigint': return integerValue(term);
    case 'boolean': return term ? ATOM_TRUE : ATOM_FALSE;
    case 'undefined': return ATOM_NIL;
    case 'object':
      if (term === null) return ATOM_NIL;
      if (term instanceof Atom) return term;
      if (ArrayBuffer.isView(term)) return viewBytesKey(term);
      if (term instanceof Float && !Number.isSafeInteger(term.value)) return numberKey(term.value);
      return STRUCTURED + serialise(term, 0);
    default:
      return unencodable(term);
  }
}

function termEquals(a, b) {
  return termKey(a) === termKey(b);
}

function unencodable(term) {
  throw termError(TypeError, typeof term === 'symbol' ? 'Symbols are not supported' : 'Functions are not supported');
}

function floatText(value) {
  return Object.is(value, -0) ? '-0' : String(value);
}

function atomPart(name) {
  return `a${name.length}:${name}`;
}

function bytesPart(tag, latin1) {
  return `${tag}${latin1.length}:${latin1}`;
}

function elementsPart(items, depth) {
  let out = '';
  for (let i = 0; i < items.length; i += 1) out += serialise(items[i], depth);
  return out;
}

function mapPart(pairs, depth) {
  const parts = pairs.map(([key, value]) => serialise(key, depth) + serialise(value, depth));
  parts.sort();
  return `m${parts.length}:${parts.join('')}`;
}

// Canonical array indices become integers, as they do when an object is encoded.
const ARRAY_INDEX = /^(?:0|[1-9][0-9]{0,9})$/;

function objectPairs(object) {
  return Object.getOwnPropertyNames(object).map((name) => {
    const index = ARRAY_INDEX.test(name) ? Number(name) : -1;
    return [index >= 0 && index <= 4294967294 ? index : name, object[name]];
  });
}

// Erlang compares references as if padded with zero words: [1,2,3] =:= [1,2,3,0,0].
function significantWords(words) {
  let length = words.length;
  while (length > 0 && words[length - 1] === 0) length -= 1;
  return length === words.length ? words : words.slice(0, length);
}

function serialise(term, depth) {
  if (depth >= MAX_KEY_DEPTH) throw termError(RangeError, 'Reached nesting limit');
  const inner = depth + 1;
  switch (typeof term) {
    case 'string': return bytesPart('b', stringBytesKey(term));
    // -0 is written 0, the integer it encodes as.
    case 'number': return Number.isSafeInteger(term) ? `i${term};` : `f${term};`;
    case 'bigint': return `i${term};`;
    case 'boolean': return term ? 'a4:true' : 'a5:false';
    case 'undefined': return 'a3:nil';
    case 'object': break;
    default: return unencodable(term);
  }
  if (term === null) return 'a3:nil';
  switch (term[termKind]) {
    case KIND.ATOM:
      if (!isMadeAtom(term)) throw termError(Error, UNCONSTRUCTED);
      return atomPart(term.name);
    case KIND.TUPLE: return `t${term.length}:${elementsPart(term, inner)}`;
    case KIND.IMPROPER_LIST: return `l${term.elements.length}:${elementsPart(term.elements, inner)}|${serialise(term.tail, inner)}`;
    case KIND.FLOAT: return `f${floatText(term.value)};`;
    case KIND.BIT_STRING: return bytesPart(`B${term.bits}.`, viewBytesKey(term.bytes));
    case KIND.MAP:
      if (entriesOf(term) === undefined) throw termError(Error, UNCONSTRUCTED);
      return mapPart(Array.from(term), inner);
    case KIND.PID: return `p${serialise(term.node, inner)}${term.id}.${term.serial}.${term.creation};`;
    case KIND.PORT: return `o${serialise(term.node, inner)}${term.id}.${term.creation};`;
    case KIND.REFERENCE: return `r${serialise(term.node, inner)}${term.creation}.${significantWords(term.id).join('.')};`;
    case KIND.EXTERNAL_FUNCTION: return `e${serialise(term.mod, inner)}${serialise(term.fun, inner)}${term.arity};`;
    default: break;
  }
  if (Array.isArray(term)) return `l${term.length}:${elementsPart(term, inner)}]`;
  if (ArrayBuffer.isView(term)) return bytesPart('b', viewBytesKey(term));
  if (term instanceof Map) return mapPart(Array.from(term), inner);
  return mapPart(objectPairs(term), inner);
}

// ---------------------------------------------------------------------------- maps

// A slot left by a deleted entry; no key is ever this object.
const HOLE = Object.freeze({});

function isStructuredKey(key) {
  return typeof key === 'string' && key.charCodeAt(0) === STRUCTURED_CODE;
}

let adoptEntries;
let entriesOf;

// A map whose keys are terms, compared as Erlang compares them (=:=): `get('name')`,
// `get(Buffer.from('name'))` and `get(atom('name'))` find the binary, the binary and the
// atom key, and `get(tuple(1, 2))` finds the key {1,2}. Keys come back as the decoder
// makes them: binaries as Buffers (made on demand), atoms as Atoms or booleans, integers
// as numbers or bigints; any other key as it was given.
class TermMap {
  // Canonical keys and values, in insertion order; deleted entries leave holes.
  #canon;
  #values;
  // The original key of every structured canonical key.
  #structured = null;
  // canonical key -> slot, built once the map is large or looked up by index.
  #index = null;
  #holes = 0;
  // Whether the canonical keys are known to be distinct; a map adopted from the decoder
  // is checked on first need (Erlang refuses duplicate keys, hostile input need not).
  #distinct = true;

  // The decoder's maps adopt its arrays (see adoptEntries).
  constructor(entries, trusted = undefined, canon, values, structured) {
    if (trusted === TRUSTED) {
      this.#canon = canon;
      this.#values = values;
      this.#structured = structured;
      this.#distinct = canon.length < 2;
      return;
    }
    this.#canon = [];
    this.#values = [];
    if (entries !== undefined && entries !== null) {
      for (const entry of entries) {
        if (entry === null || typeof entry !== 'object') throw termError(TypeError, 'A map entry is a [key, value] pair, not {value}', describe(entry));
        this.set(entry[0], entry[1]);
      }
    }
  }

  get size() {
    this.#makeDistinct();
    return this.#canon.length - this.#holes;
  }

  get(key) {
    const slot = this.#slotOf(termKey(key));
    return slot < 0 ? undefined : this.#values[slot];
  }

  has(key) {
    return this.#slotOf(termKey(key)) >= 0;
  }

  set(key, value) {
    const canon = termKey(key);
    const slot = this.#slotOf(canon);
    if (slot >= 0) {
      this.#values[slot] = value;
    } else {
      if (this.#holes > LINEAR_LOOKUP_LIMIT && this.#holes > this.#canon.length - this.#holes) this.#compact();
      this.#append(canon, key, value);
    }
    return this;
  }

  delete(key) {
    this.#makeDistinct();
    const canon = termKey(key);
    const slot = this.#slotOf(canon);
    if (slot < 0) return false;
    this.#canon[slot] = HOLE;
    this.#values[slot] = undefined;
    this.#holes += 1;
    if (this.#index !== null) this.#index.delete(canon);
    if (this.#structured !== null) this.#structured.delete(canon);
    return true;
  }

  clear() {
    this.#canon = [];
    this.#values = [];
    this.#structured = null;
    this.#index = null;
    this.#holes = 0;
    this.#distinct = true;
  }

  * entries() {
    this.#makeDistinct();
    // Appends during the walk are seen, as a Map shows them; a compaction starts new
    // arrays, which this walk does not follow.
    const canon = this.#canon;
    const values = this.#values;
    for (let i = 0; i < canon.length; i += 1) {
      if (canon[i] !== HOLE) yield [this.#keyOf(canon[i]), values[i]];
    }
  }

  * keys() {
    for (const [key] of this.entries()) yield key;
  }

  * values() {
    for (const [, value] of this.entries()) yield value;
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  forEach(callback, thisArg) {
    for (const [key, value] of this.entries()) callback.call(thisArg, value, key, this);
  }

  get [Symbol.toStringTag]() {
    return 'TermMap';
  }

  [INSPECT](depth, options, inspect = util.inspect) {
    if (depth < 0) return `[TermMap(${this.size})]`;
    const shown = inspect(new Map(this.entries()), { ...options, depth: options.depth === null ? null : options.depth - 1 });
    return `TermMap${shown.slice(3)}`;
  }

  #keyOf(canon) {
    if (typeof canon === 'string') {
      return canon.charCodeAt(0) === STRUCTURED_CODE ? this.#structured.get(canon) : Buffer.from(canon, 'latin1');
    }
    if (canon === ATOM_TRUE) return true;
    if (canon === ATOM_FALSE) return false;
    return canon;
  }

  #append(canon, key, value) {
    const slot = this.#canon.length;
    this.#canon.push(canon);
    this.#values.push(value);
    if (isStructuredKey(canon)) {
      if (this.#structured === null) this.#structured = new Map();
      if (!this.#structured.has(canon)) this.#structured.set(canon, key);
    }
    if (this.#index !== null) this.#index.set(canon, slot);
  }

  #slotOf(canon) {
    if (this.#index === null) {
      const list = this.#canon;
      if (list.length <= LINEAR_LOOKUP_LIMIT) {
        // The last of duplicate keys wins, as it does once the index is built.
        for (let i = list.length - 1; i >= 0; i -= 1) if (list[i] === canon) return i;
        return -1;
      }
      this.#buildIndex();
    }
    const slot = this.#index.get(canon);
    return slot === undefined ? -1 : slot;
  }

  // Builds the index; of duplicate keys the first keeps its place, the last its value.
  #buildIndex() {
    const index = new Map();
    const canon = this.#canon;
    for (let i = 0; i < canon.length; i += 1) {
      const key = canon[i];
      if (key === HOLE) continue;
      const first = index.get(key);
      if (first === undefined) {
        index.set(key, i);
      } else {
        this.#values[first] = this.#values[i];
        canon[i] = HOLE;
        this.#values[i] = undefined;
        this.#holes += 1;
      }
    }
    this.#index = index;
    this.#distinct = true;
  }

  #makeDistinct() {
    if (this.#distinct) return;
    const canon = this.#canon;
    if (canon.length > 2 * LINEAR_LOOKUP_LIMIT) {
      this.#buildIndex();
      return;
    }
    for (let i = 1; i < canon.length; i += 1) {
      for (let j = 0; j < i; j += 1) {
        if (canon[j] === canon[i] && canon[i] !== HOLE) {
          this.#buildIndex();
          return;
        }
      }
    }
    this.#distinct = true;
  }

  #compact() {
    const canon = [];
    const values = [];
    for (let i = 0; i < this.#canon.length; i += 1) {
      if (this.#canon[i] === HOLE) continue;
      canon.push(this.#canon[i]);
      values.push(this.#values[i]);
    }
    this.#canon = canon;
    this.#values = values;
    this.#holes = 0;
    this.#index = null;
  }

  static {
    // The decoder's builder hands over its arrays of canonical keys and values, and the
    // structured keys by their canonical keys; nothing is checked or copied.
    adoptEntries = (canon, values, structured) => new TermMap(undefined, TRUSTED, canon, values, structured);
    // For the encoder's walk, which loops over them itself (a callback per entry would
    // cost stack frames on every level of nested keys): the canonical keys, with HOLE in
    // the slots of deleted entries and no duplicates, the values, and the original key of
    // every structured canonical key. undefined for an object made without the
    // constructor, which has none of these.
    entriesOf = (map) => {
      if (!(#canon in map)) return undefined;
      map.#makeDistinct();
      return { size: map.#canon.length - map.#holes, canon: map.#canon, values: map.#values, structured: map.#structured };
    };
  }
}
defineKind(TermMap, KIND.MAP);

// ---------------------------------------------------------------------------- factories

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'string') return `the string ${util.inspect(value.length > 40 ? `${value.slice(0, 40)}…` : value)}`;
  if (typeof value === 'object' || typeof value === 'function') return `${typeof value === 'function' ? 'a function' : `an object (${value.constructor?.name ?? 'no prototype'})`}`;
  return `${typeof value} ${String(value)}`;
}

// For the decoder's builder: fields as the grammar has read and checked them.
const trusted = Object.freeze({
  atom: internAtom,
  atomValue,
  floatValue,
  integerValue,
  newTuple: (arity) => new Tuple(arity),
  improperList: (elements, tail) => new ImproperList(elements, tail, TRUSTED),
  bitString: (bytes, bits) => new BitString(bytes, bits, TRUSTED),
  pid: (node, id, serial, creation) => new Pid(node, id, serial, creation, TRUSTED),
  port: (node, id, creation) => new Port(node, id, creation, TRUSTED),
  reference: (node, creation, id) => new Reference(node, creation, id, TRUSTED),
  externalFunction: (mod, fun, arity) => new ExternalFunction(mod, fun, arity, TRUSTED),
  termMap: (canon, values, structured) => adoptEntries(canon, values, structured),
});

// How many atoms the table holds at this moment, dead ones not yet reaped included.
function atomTableSize() {
  return atomTable.size;
}

module.exports = {
  Atom,
  Tuple,
  ImproperList,
  Float,
  BitString,
  TermMap,
  Pid,
  Port,
  Reference,
  ExternalFunction,
  atom,
  tuple,
  float,
  isAtom,
  isTuple,
  termEquals,
  // For the encoder, the decoder's builder and the tests.
  termKey,
  termKind,
  KIND,
  trusted,
  entriesOf: (map) => entriesOf(map),
  HOLE,
  atomTermBytes: (value) => termBytesOf(value),
  isStructuredKey,
  atomTableSize,
  useErrorCodes,
  UNCONSTRUCTED,
  PINNED_ATOMS,
  MAX_ATOM_CHARACTERS,
  MAX_REFERENCE_WORDS,
};
