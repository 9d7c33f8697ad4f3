'use strict';
// The model of etfcodec's host calls: which Node-API (and zlib) functions decode and
// encode call for a given input, in which order. The floor add-on replays the tapes
// recorded here, so the floor is exactly "these calls, and nothing else".
//
// This is the one place to update when the codec's call pattern changes. Each rule
// below names the codec source it mirrors:
//
//   decode frame        src/binding/call_frame.cpp (enterCall), src/decode/decode_entry.cpp
//   scalar terms        src/decode/scalar_terms.cpp (decodeAtomText: true/false via
//                       napi_get_boolean, nil/null from the module state, no call)
//   containers          src/decode/container_terms.cpp (arrays made with their final
//                       length, filled by napi_set_element; maps by napi_set_property)
//   big integers        src/decode/big_integer.cpp (floor(n/8)+1 words, then
//                       napi_coerce_to_string under bigintsAsStrings)
//   compressed envelope src/compress/compressed_envelope.cpp (one uncompress, then the
//                       reader moves to the inflated block)
//   encode frame/terms  src/encode/encode_entry.cpp, src/encode/term_encoder.cpp
//
// Switches for planned changes of the codec live in DEFAULT_MODEL; flip one (or pass
// an override to recordDecode/recordEncode) when the codec changes, and the floor
// follows.
const zlib = require('node:zlib');
const { Op, TapeWriter } = require('./tape');
const { ownKeys } = require('./term_writer');

const DEFAULT_MODEL = Object.freeze({
  // Binaries and atoms whose bytes are all ASCII made with napi_create_string_latin1
  // (a one-byte string) instead of napi_create_string_utf8.
  asciiStringsAsLatin1: true,
  // Well-formed non-ASCII UTF-8 transcoded by the codec and made with
  // napi_create_string_utf16; text that is not well-formed stays with the UTF-8 call.
  wellFormedUtf8AsUtf16: true,
  // ATOM_EXT and SMALL_ATOM_EXT text is Latin-1: always napi_create_string_latin1.
  latin1Atoms: true,
  // Binary and atom map keys of at most this many bytes made once per call
  // (src/decode/scalar_terms.cpp, makeKeyText); 0 turns the cache off.
  keyCacheMaxLength: 32,
  // Strings encoded with a UTF-16 length query and one UTF-8 write into room for three
  // bytes per unit (src/encode/term_encoder.cpp, encodeString).
  boundedStringEncode: true,
});

// Well-formed UTF-8 by the Unicode definition, as src/decode/utf8_text.h checks it.
function isWellFormedUtf8(bytes) {
  return Buffer.from(bytes.toString('utf8'), 'utf8').equals(bytes);
}

const SOURCE_INPUT = 0;
const SOURCE_INFLATED = 1;

class Pool {
  constructor() {
    this.chunks = [];
    this.length = 0;
  }

  // Appends bytes at an 8-byte aligned offset and returns that offset.
  add(bytes) {
    const padding = (8 - (this.length % 8)) % 8;
    if (padding) this.chunks.push(Buffer.alloc(padding));
    const offset = this.length + padding;
    this.chunks.push(bytes);
    this.length = offset + bytes.length;
    return offset;
  }

  toBuffer() {
    return Buffer.concat([...this.chunks, Buffer.alloc(8)]);
  }
}

function isAscii(bytes, offset, length) {
  for (let i = offset; i < offset + length; i += 1) if (bytes[i] > 127) return false;
  return true;
}

// ---------------------------------------------------------------------------------
// Decode

class DecodeRecorder {
  constructor(model, bigintsAsStrings) {
    this.model = model;
    this.bigintsAsStrings = bigintsAsStrings;
    this.tape = new TapeWriter();
    this.pool = new Pool();
    this.bytes = null;
    this.source = SOURCE_INPUT;
    this.position = 0;
    this.keys = new Map(); // key text (with its encoding) to its remembered slot
  }

  u8() { return this.bytes[this.position++]; }
  u16() { const v = this.bytes.readUInt16BE(this.position); this.position += 2; return v; }
  u32() { const v = this.bytes.readUInt32BE(this.position); this.position += 4; return v; }

  string(length, latin1Atom = false) {
    const { tape, model } = this;
    const bytes = this.bytes.subarray(this.position, this.position + length);
    if ((latin1Atom && model.latin1Atoms) || (model.asciiStringsAsLatin1 && isAscii(this.bytes, this.position, length))) {
      tape.emit(Op.CREATE_STRING_LATIN1, this.source, this.position, length);
      tape.count('napi_create_string_latin1');
    } else if (model.wellFormedUtf8AsUtf16 && isWellFormedUtf8(bytes)) {
      const units = Buffer.from(bytes.toString('utf8'), 'utf16le');
      tape.emit(Op.CREATE_STRING_UTF16, this.pool.add(units), units.length / 2);
      tape.count('napi_create_string_utf16');
    } else {
      tape.emit(Op.CREATE_STRING_UTF8, this.source, this.position, length);
      tape.count('napi_create_string_utf8');
    }
    this.position += length;
  }

  // A binary or atom key: made once per call, then the same string again.
  keyString(length, latin1Atom) {
    const { tape } = this;
    if (length > this.model.keyCacheMaxLength) { this.string(length, latin1Atom); return; }
    const id = `${latin1Atom ? 'l' : 'u'}${this.bytes.toString('latin1', this.position, this.position + length)}`;
    const slot = this.keys.get(id);
    if (slot !== undefined) {
      tape.emit(Op.RECALL, slot);
      this.position += length;
      return;
    }
    this.string(length, latin1Atom);
    this.keys.set(id, this.keys.size);
    tape.emit(Op.REMEMBER, this.keys.size - 1);
  }

  atomText(length, latin1Atom, asKey) {
    const text = this.bytes.toString('latin1', this.position, this.position + length);
    const { tape } = this;
    if (text === 'true' || text === 'false') {
      tape.emit(Op.GET_BOOLEAN, text === 'true' ? 1 : 0);
      tape.count('napi_get_boolean');
      this.position += length;
    } else if (text === 'nil' || text === 'null') {
      tape.emit(Op.PUSH_NULL);
      this.position += length;
    } else if (asKey) {
      this.keyString(length, latin1Atom);
    } else {
      this.string(length, latin1Atom);
    }
  }

  atom(length, latin1Atom = false) { this.atomText(length, latin1Atom, false); }

  // A map key: binaries and atoms through the key cache, anything else as a term.
  key() {
    const tag = this.bytes[this.position];
    if (!this.model.keyCacheMaxLength) { this.term(); return; }
    switch (tag) {
      case 109: this.position += 1; this.keyString(this.u32(), false); return;
      case 100: case 118: this.position += 1; this.atomText(this.u16(), tag === 100, true); return;
      case 115: case 119: this.position += 1; this.atomText(this.u8(), tag === 115, true); return;
      default: this.term();
    }
  }

  elements(count) {
    const { tape } = this;
    tape.emit(Op.CREATE_ARRAY_WITH_LENGTH, count);
    tape.count('napi_create_array_with_length');
    for (let i = 0; i < count; i += 1) {
      this.term();
      tape.emit(Op.SET_ELEMENT, i);
      tape.count('napi_set_element');
    }
  }

  bigInteger(count) {
    const { tape } = this;
    const sign = this.u8();
    const words = Math.floor(count / 8) + 1;
    const block = Buffer.alloc(words * 8);
    this.bytes.copy(block, 0, this.position, this.position + count);
    this.position += count;
    tape.emit(Op.CREATE_BIGINT_WORDS, sign !== 0 ? 1 : 0, words, this.pool.add(block));
    tape.count('napi_create_bigint_words');
    if (this.bigintsAsStrings) {
      tape.emit(Op.COERCE_TO_STRING);
      tape.count('napi_coerce_to_string');
    }
  }

  term() {
    const { tape } = this;
    const tag = this.u8();
    switch (tag) {
      case 97: tape.emit(Op.CREATE_INT32, this.u8()); tape.count('napi_create_int32'); break;
      case 98: tape.emit(Op.CREATE_INT32, this.u32()); tape.count('napi_create_int32'); break;
      case 70: {
        const high = this.u32();
        const low = this.u32();
        tape.emit(Op.CREATE_DOUBLE, low, high);
        tape.count('napi_create_double');
        break;
      }
      case 100: case 118: this.atom(this.u16(), tag === 100); break;
      case 115: case 119: this.atom(this.u8(), tag === 115); break;
      case 109: this.string(this.u32()); break;
      case 106: tape.emit(Op.CREATE_ARRAY_WITH_LENGTH, 0); tape.count('napi_create_array_with_length'); break;
      case 107: {
        const count = this.u16();
        tape.emit(Op.CREATE_ARRAY_WITH_LENGTH, count);
        tape.count('napi_create_array_with_length');
        for (let i = 0; i < count; i += 1) {
          tape.emit(Op.CREATE_INT32, this.u8());
          tape.emit(Op.SET_ELEMENT, i);
        }
        tape.count('napi_create_int32', count);
        tape.count('napi_set_element', count);
        break;
      }
      case 108: this.elements(this.u32()); this.position += 1; break; // the tail byte
      case 104: this.elements(this.u8()); break;
      case 105: this.elements(this.u32()); break;
      case 116: {
        tape.emit(Op.CREATE_OBJECT);
        tape.count('napi_create_object');
        const count = this.u32();
        for (let i = 0; i < count; i += 1) {
          this.key();
          this.term();
          tape.emit(Op.SET_PROPERTY);
          tape.count('napi_set_property');
        }
        break;
      }
      case 110: this.bigInteger(this.u8()); break;
      case 111: this.bigInteger(this.u32()); break;
      case 80: {
        const length = this.u32();
        tape.emit(Op.UNCOMPRESS, length, this.position);
        tape.count('uncompress');
        this.bytes = zlib.inflateSync(this.bytes.subarray(this.position));
        this.source = SOURCE_INFLATED;
        this.position = 0;
        this.term();
        break;
      }
      default:
        throw new Error(`the host call model has no rule for tag ${tag}; add one in bench/lib/host_calls.js`);
    }
  }
}

// The calls that `decode(bytes, options)` makes. `bytes` holds the version byte and one
// term. Returns { tape, pool, counts }.
function recordDecode(bytes, { bigintsAsStrings = false, model = DEFAULT_MODEL } = {}) {
  const recorder = new DecodeRecorder({ ...DEFAULT_MODEL, ...model }, bigintsAsStrings);
  const { tape } = recorder;
  tape.emit(Op.GET_INSTANCE_DATA);
  tape.count('napi_get_instance_data');
  tape.count('napi_get_cb_info');
  tape.emit(Op.TYPEOF_OPTIONS);
  tape.count('napi_typeof');
  tape.emit(Op.GET_INPUT_BUFFER_INFO);
  tape.count('napi_get_buffer_info');
  recorder.bytes = bytes;
  recorder.position = 1;
  recorder.term();
  return { tape: tape.toBuffer(), pool: recorder.pool.toBuffer(), counts: Object.fromEntries(tape.counts) };
}

// ---------------------------------------------------------------------------------
// Encode

function recordValue(tape, value, model = DEFAULT_MODEL) {
  tape.emit(Op.TYPEOF);
  tape.count('napi_typeof');
  switch (typeof value) {
    case 'undefined': return;
    case 'boolean': tape.emit(Op.GET_VALUE_BOOL); tape.count('napi_get_value_bool'); return;
    case 'number': tape.emit(Op.GET_VALUE_DOUBLE); tape.count('napi_get_value_double'); return;
    case 'string':
      if (model.boundedStringEncode) {
        tape.emit(Op.GET_VALUE_STRING_BOUNDED);
        tape.count('napi_get_value_string_utf16');
        tape.count('napi_get_value_string_utf8');
      } else {
        tape.emit(Op.GET_VALUE_STRING_UTF8);
        tape.count('napi_get_value_string_utf8', 2);
      }
      return;
    case 'bigint': tape.emit(Op.GET_VALUE_BIGINT_WORDS); tape.count('napi_get_value_bigint_words', 2); return;
    case 'object': break;
    default: throw new Error(`the host call model has no rule for a ${typeof value}`);
  }
  if (value === null) return; // napi_typeof says null; nothing else is asked
  tape.emit(Op.IS_ARRAY);
  tape.count('napi_is_array');
  if (Array.isArray(value)) {
    tape.emit(Op.GET_ARRAY_LENGTH);
    tape.count('napi_get_array_length');
    for (let i = 0; i < value.length; i += 1) {
      tape.emit(Op.GET_ELEMENT, i);
      tape.count('napi_get_element');
      recordValue(tape, value[i], model);
      tape.emit(Op.POP, 1);
    }
    return;
  }
  const keys = ownKeys(value);
  tape.emit(Op.GET_ALL_PROPERTY_NAMES);
  tape.count('napi_get_all_property_names');
  tape.emit(Op.GET_ARRAY_LENGTH);
  tape.count('napi_get_array_length');
  keys.forEach((key, i) => {
    tape.emit(Op.GET_ELEMENT, i);      // [object, names, key]
    tape.count('napi_get_element');
    recordValue(tape, key, model);
    tape.emit(Op.GET_PROPERTY, 2);     // [object, names, key, value]
    tape.count('napi_get_property');
    recordValue(tape, value[key], model);
    tape.emit(Op.POP, 2);
  });
  tape.emit(Op.POP, 1);
}

// The calls that `encode(value, options)` makes. `plain` is the uncompressed output
// (version byte and term), `output` what encode returns. Returns { tape, pool, counts }.
function recordEncode(value, plain, output, { compress = false, model: override = {} } = {}) {
  const model = { ...DEFAULT_MODEL, ...override };
  const tape = new TapeWriter();
  const pool = new Pool();
  tape.emit(Op.GET_INSTANCE_DATA);
  tape.count('napi_get_instance_data');
  tape.count('napi_get_cb_info');
  tape.emit(Op.TYPEOF_OPTIONS);
  tape.count('napi_typeof');
  if (compress) {
    // readOptionalBool: the key, the property, its type and its value.
    const key = Buffer.from('compress');
    tape.emit(Op.READ_BOOL_OPTION, pool.add(key), key.length);
    tape.count('node_api_create_property_key_utf8');
    tape.count('napi_get_property');
    tape.count('napi_typeof');
    tape.count('napi_get_value_bool');
  }
  recordValue(tape, value, model);
  if (compress) {
    tape.emit(Op.COMPRESS, pool.add(plain.subarray(1)), plain.length - 1);
    tape.count('compressBound');
    tape.count('compress');
  }
  tape.emit(Op.CREATE_BUFFER_COPY, output.length);
  tape.count('napi_create_buffer_copy');
  return { tape: tape.toBuffer(), pool: pool.toBuffer(), counts: Object.fromEntries(tape.counts) };
}

module.exports = { DEFAULT_MODEL, recordDecode, recordEncode };
