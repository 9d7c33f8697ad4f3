'use strict';
// The model of etfcodec's host calls: which Node-API (and zlib) functions decode and
// encode call for a given input, in which order. The floor add-on replays the tapes
// recorded here, so the floor is exactly "these calls, and nothing else".
//
// This is the one place to update when the codec's call pattern changes. Each rule
// below names the codec source it mirrors:
//
//   decode frame        src/binding/call_frame.cpp (enterCall), src/decode/decode_entry.cpp
//   direct decode       src/decode/direct_sink.cpp, the module loaded without its builder:
//                       true/false via napi_get_boolean, nil/null from the module state;
//                       arrays made with their final length, filled by napi_set_element;
//                       maps by napi_set_property; big integers as floor(n/8)+1 words,
//                       then napi_coerce_to_string under bigintsAsStrings
//   tape decode         src/decode/tape_sink.cpp and tape_decoder.cpp, the package's
//                       default (recordTapeDecode): pooled short text, side values made
//                       by the host, names kept across calls, the keys of maps of more
//                       than 256 pairs made as property keys, one call of the builder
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
  // (src/decode/direct_sink.cpp, makeKeyText); 0 turns the cache off.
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

// What both decode recorders read a term with: its bytes, where they come from, and the
// tape and pool they record into.
class TermCursor {
  constructor() {
    this.tape = new TapeWriter();
    this.pool = new Pool();
    this.bytes = null;
    this.source = SOURCE_INPUT;
    this.position = 0;
  }

  u8() { return this.bytes[this.position++]; }
  u16() { const v = this.bytes.readUInt16BE(this.position); this.position += 2; return v; }
  u32() { const v = this.bytes.readUInt32BE(this.position); this.position += 4; return v; }

  // Tag 80, as src/compress/compressed_envelope.cpp reads it: one uncompress, then the
  // term inside from the inflated block.
  envelope() {
    const length = this.u32();
    this.tape.emit(Op.UNCOMPRESS, length, this.position);
    this.tape.count('uncompress');
    this.bytes = zlib.inflateSync(this.bytes.subarray(this.position));
    this.source = SOURCE_INFLATED;
    this.position = 0;
    this.term();
  }
}

class DecodeRecorder extends TermCursor {
  constructor(model, bigintsAsStrings) {
    super();
    this.model = model;
    this.bigintsAsStrings = bigintsAsStrings;
    this.keys = new Map(); // key text (with its encoding) to its remembered slot
  }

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
      case 80: this.envelope(); break;
      default:
        throw new Error(`the host call model has no rule for tag ${tag}; add one in bench/lib/host_calls.js`);
    }
  }
}

// The frame every callback enters (src/binding/call_frame.cpp, enterCall): its state,
// its arguments and the type of its options.
function recordCallFrame(tape) {
  tape.emit(Op.GET_INSTANCE_DATA);
  tape.count('napi_get_instance_data');
  tape.count('napi_get_cb_info');
  tape.emit(Op.TYPEOF_OPTIONS);
  tape.count('napi_typeof');
}

// A decode's frame, then the input's bytes.
function recordDecodeFrame(tape) {
  recordCallFrame(tape);
  tape.emit(Op.GET_INPUT_BUFFER_INFO);
  tape.count('napi_get_buffer_info');
}

// The calls that `decode(bytes, options)` makes. `bytes` holds the version byte and one
// term. Returns { tape, pool, counts }.
function recordDecode(bytes, { bigintsAsStrings = false, model = DEFAULT_MODEL } = {}) {
  const recorder = new DecodeRecorder({ ...DEFAULT_MODEL, ...model }, bigintsAsStrings);
  const { tape } = recorder;
  recordDecodeFrame(tape);
  recorder.bytes = bytes;
  recorder.position = 1;
  recorder.term();
  return { tape: tape.toBuffer(), pool: recorder.pool.toBuffer(), counts: Object.fromEntries(tape.counts) };
}

// ---------------------------------------------------------------------------------
// Decode through the tape: the native pass makes only what JavaScript cannot make from
// the tape (src/decode/tape_sink.cpp), then the builder is called once.

const TAPE = Object.freeze({
  maxPooledUnits: 12,      // longer text is a side value made by the host
  maxNameLength: 32,       // atoms and keys up to this many bytes are names
  maxNames: 2048,          // per generation; a full table starts a new one
  maxNamedMapPairs: 256,   // keys of larger maps are property keys made by the host
  maxTapeDigits: 8,        // big integers beyond 64 bits are side values
  sideChunk: 4096,         // side values per call of the collector
  inlineSide: 64,          // up to this many go to the builder as arguments, uncollected
  maxSharedBuffer: 2 * 1024 * 1024,
});

class TapeDecodeRecorder extends TermCursor {
  constructor(names, bigintsAsStrings) {
    super();
    this.names = names;    // kept across calls, as the module keeps its name table
    this.bigintsAsStrings = bigintsAsStrings;
    this.latin1 = [];
    this.utf16 = [];
    this.sideCount = 0;
    this.words = 0;
    this.slots = 0;
  }

  side(op, ...operands) {
    const { tape } = this;
    tape.emit(op, ...operands);
    tape.emit(Op.KEEP_SIDE);
    this.sideCount += 1;
  }

  hostText(bytes, latin1) {
    const { tape } = this;
    if (latin1 || isAscii(bytes, 0, bytes.length)) {
      this.side(Op.CREATE_STRING_LATIN1, this.source, bytes.byteOffset - this.bytes.byteOffset, bytes.length);
      tape.count('napi_create_string_latin1');
    } else if (isWellFormedUtf8(bytes)) {
      const units = Buffer.from(bytes.toString('utf8'), 'utf16le');
      this.side(Op.CREATE_STRING_UTF16, this.pool.add(units), units.length / 2);
      tape.count('napi_create_string_utf16');
    } else {
      this.side(Op.CREATE_STRING_UTF8, this.source, bytes.byteOffset - this.bytes.byteOffset, bytes.length);
      tape.count('napi_create_string_utf8');
    }
  }

  newText(bytes, latin1) {
    this.words += 1;
    if (bytes.length > TAPE.maxPooledUnits * 3) { this.hostText(bytes, latin1); return; }
    if (!latin1 && !isAscii(bytes, 0, bytes.length)) {
      const units = isWellFormedUtf8(bytes) ? Buffer.from(bytes.toString('utf8'), 'utf16le') : null;
      if (units === null || units.length / 2 > TAPE.maxPooledUnits) this.hostText(bytes, latin1);
      else this.utf16.push(units);
      return;
    }
    if (bytes.length > TAPE.maxPooledUnits) this.hostText(bytes, latin1);
    else this.latin1.push(bytes);
  }

  text(length, latin1, named) {
    const bytes = this.bytes.subarray(this.position, this.position + length);
    this.position += length;
    if (!named || length > TAPE.maxNameLength) { this.newText(bytes, latin1); return; }
    const id = `${latin1 ? 'l' : 'u'}${bytes.toString('latin1')}`;
    if (this.names.has(id)) { this.words += 1; return; }
    if (this.names.size < TAPE.maxNames) this.names.add(id);
    this.newText(bytes, latin1);
  }

  atom(length, latin1) {
    const text = this.bytes.toString('latin1', this.position, this.position + length);
    if (['true', 'false', 'nil', 'null'].includes(text)) { this.position += length; this.words += 1; return; }
    this.text(length, latin1, true);
  }

  // A key of a map too large for names: one property key, made by the call its bytes
  // call for, as a side value.
  propertyKey(length, latin1) {
    const bytes = this.bytes.subarray(this.position, this.position + length);
    this.position += length;
    this.words += 1;
    const { tape } = this;
    if (latin1 || isAscii(bytes, 0, bytes.length)) {
      this.side(Op.CREATE_PROPERTY_KEY_LATIN1, this.source, bytes.byteOffset - this.bytes.byteOffset, bytes.length);
      tape.count('node_api_create_property_key_latin1');
    } else if (isWellFormedUtf8(bytes)) {
      const units = Buffer.from(bytes.toString('utf8'), 'utf16le');
      this.side(Op.CREATE_PROPERTY_KEY_UTF16, this.pool.add(units), units.length / 2);
      tape.count('node_api_create_property_key_utf16');
    } else {
      this.side(Op.CREATE_PROPERTY_KEY_UTF8, this.source, bytes.byteOffset - this.bytes.byteOffset, bytes.length);
      tape.count('node_api_create_property_key_utf8');
    }
  }

  key(wide) {
    const tag = this.u8();
    if (wide && tag === 109) { this.propertyKey(this.u32(), false); return; }
    if (wide && (tag === 100 || tag === 118 || tag === 115 || tag === 119)) {
      const length = tag === 100 || tag === 118 ? this.u16() : this.u8();
      const text = this.bytes.toString('latin1', this.position, this.position + length);
      if (['true', 'false', 'nil', 'null'].includes(text)) { this.position += length; this.words += 1; return; }
      this.propertyKey(length, tag === 100 || tag === 115);
      return;
    }
    switch (tag) {
      case 109: this.text(this.u32(), false, true); return;
      case 100: case 118: this.atom(this.u16(), tag === 100); return;
      case 115: case 119: this.atom(this.u8(), tag === 115); return;
      default: this.position -= 1; this.term();
    }
  }

  bigInteger(count) {
    const sign = this.u8();
    if (count <= TAPE.maxTapeDigits) {
      let magnitude = 0n;
      for (let i = count - 1; i >= 0; i -= 1) magnitude = (magnitude << 8n) | BigInt(this.bytes[this.position + i]);
      this.position += count;
      if (this.bigintsAsStrings) this.newText(Buffer.from(String(sign && magnitude ? -magnitude : magnitude)), true);
      else { this.words += 1; this.slots += 1; }
      return;
    }
    const words = Math.floor(count / 8) + 1;
    const block = Buffer.alloc(words * 8);
    this.bytes.copy(block, 0, this.position, this.position + count);
    this.position += count;
    const { tape } = this;
    tape.emit(Op.CREATE_BIGINT_WORDS, sign !== 0 ? 1 : 0, words, this.pool.add(block));
    tape.count('napi_create_bigint_words');
    if (this.bigintsAsStrings) {
      tape.emit(Op.COERCE_TO_STRING);
      tape.count('napi_coerce_to_string');
    }
    tape.emit(Op.KEEP_SIDE);
    this.sideCount += 1;
  }

  term() {
    const tag = this.u8();
    switch (tag) {
      case 97: this.position += 1; this.words += 1; break;
      case 98: this.position += 4; this.words += 2; break;
      case 70: this.position += 8; this.words += 1; this.slots += 1; break;
      case 100: case 118: this.atom(this.u16(), tag === 100); break;
      case 115: case 119: this.atom(this.u8(), tag === 115); break;
      case 109: this.text(this.u32(), false, false); break;
      case 106: this.words += 1; break;
      case 107: { const count = this.u16(); this.position += count; this.words += 1 + count; break; }
      case 108: { const count = this.u32(); this.words += 1; for (let i = 0; i < count; i += 1) this.term(); this.position += 1; break; }
      case 104: { const count = this.u8(); this.words += 1; for (let i = 0; i < count; i += 1) this.term(); break; }
      case 105: { const count = this.u32(); this.words += 1; for (let i = 0; i < count; i += 1) this.term(); break; }
      case 116: {
        const count = this.u32();
        this.words += 1;
        const wide = count > TAPE.maxNamedMapPairs;
        for (let i = 0; i < count; i += 1) { this.key(wide); this.term(); }
        break;
      }
      case 110: this.bigInteger(this.u8()); break;
      case 111: this.bigInteger(this.u32()); break;
      case 80: this.envelope(); break;
      default:
        throw new Error(`the tape host call model has no rule for tag ${tag}; add one in bench/lib/host_calls.js`);
    }
  }

  // After the pass: the tape buffer, the two pools, the side values in chunks, the
  // generation, and the call of the builder.
  handOver() {
    const { tape } = this;
    const tapeBytes = 8 + this.slots * 8 + this.words * 4;
    if (tapeBytes <= TAPE.maxSharedBuffer) {
      tape.emit(Op.GET_REFERENCE_VALUE, 2);
      tape.count('napi_get_reference_value');
    } else {
      tape.emit(Op.CREATE_ARRAYBUFFER, tapeBytes);
      tape.count('napi_create_arraybuffer');
    }
    if (this.latin1.length) {
      const pool = Buffer.concat(this.latin1);
      tape.emit(Op.CREATE_STRING_LATIN1_POOL, this.pool.add(pool), pool.length);
      tape.count('napi_create_string_latin1');
    } else {
      tape.emit(Op.PUSH_NULL);
    }
    if (this.utf16.length) {
      const pool = Buffer.concat(this.utf16);
      tape.emit(Op.CREATE_STRING_UTF16, this.pool.add(pool), pool.length / 2);
      tape.count('napi_create_string_utf16');
    } else {
      tape.emit(Op.PUSH_NULL);
    }
    const inline = this.sideCount <= TAPE.inlineSide;
    if (this.sideCount && !inline) {
      tape.emit(Op.GET_REFERENCE_VALUE, 1);
      tape.count('napi_get_reference_value');
      tape.emit(Op.CREATE_ARRAY);
      tape.count('napi_create_array');
      for (let first = 0, chunk = 0; first < this.sideCount; first += TAPE.sideChunk, chunk += 1) {
        tape.emit(Op.COLLECT, first, Math.min(TAPE.sideChunk, this.sideCount - first));
        tape.count('napi_call_function');
        tape.emit(Op.SET_ELEMENT, chunk);
        tape.count('napi_set_element');
      }
    } else {
      tape.emit(Op.PUSH_NULL);
    }
    tape.emit(Op.CREATE_INT32, 1);
    tape.count('napi_create_int32');
    if (inline && this.sideCount) tape.emit(Op.PUSH_SIDE);
    tape.emit(Op.CALL_BUILDER, 5 + (inline ? this.sideCount : 0));
    tape.count('napi_call_function');
  }
}

// The host calls of a decode through the tape, in the steady state of repeated decodes of
// the same input: names met in an earlier call are not made again. The floor replays
// them with the builder's collector and a builder that does nothing.
function recordTapeDecode(bytes, { bigintsAsStrings = false } = {}) {
  const names = new Set();
  let recorder;
  for (let call = 0; call < 2; call += 1) {
    if (names.size >= TAPE.maxNames) names.clear();
    recorder = new TapeDecodeRecorder(names, bigintsAsStrings);
    const { tape } = recorder;
    recordDecodeFrame(tape);
    tape.emit(Op.GET_REFERENCE_VALUE, 0);
    tape.count('napi_get_reference_value');
    recorder.bytes = bytes;
    recorder.position = 1;
    recorder.term();
    recorder.handOver();
  }
  return { tape: recorder.tape.toBuffer(), pool: recorder.pool.toBuffer(), counts: Object.fromEntries(recorder.tape.counts) };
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
  recordCallFrame(tape);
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

module.exports = { DEFAULT_MODEL, TAPE, recordDecode, recordTapeDecode, recordEncode };
