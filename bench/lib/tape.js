'use strict';
// The op tape that the floor add-on (floor/floor.cc) replays. Each op is one 32-bit
// code followed by its operands, all little-endian 32-bit words. The codes must match
// `enum Op` in floor/floor.cc.

const Op = Object.freeze({
  // Call frame
  GET_INSTANCE_DATA: 1,       // napi_get_instance_data
  TYPEOF_OPTIONS: 2,          // napi_typeof(second argument)
  GET_INPUT_BUFFER_INFO: 3,   // napi_get_buffer_info(first argument)
  READ_BOOL_OPTION: 4,        // pool offset and length of the key: property key, get, typeof, bool
  // Decode: each maker pushes its value on the replay stack.
  CREATE_INT32: 10,           // value
  CREATE_DOUBLE: 11,          // low word, high word of the IEEE 754 bits
  CREATE_STRING_UTF8: 12,     // source (0 input, 1 inflated block), offset, length
  CREATE_STRING_LATIN1: 13,   // source, offset, length
  GET_BOOLEAN: 14,            // 0 or 1
  PUSH_NULL: 15,              // no host call: the decoder keeps null in its module state
  CREATE_ARRAY_WITH_LENGTH: 16, // length
  SET_ELEMENT: 17,            // index; pops the element, stores it into the new top
  CREATE_OBJECT: 18,
  SET_PROPERTY: 19,           // pops value and key, stores them into the new top
  CREATE_BIGINT_WORDS: 20,    // sign, word count, byte offset of the words in the pool
  COERCE_TO_STRING: 21,       // replaces the top with its string
  UNCOMPRESS: 22,             // inflated length, then inflates the input from offset (operand 2)
  CREATE_STRING_UTF16: 23,    // byte offset of the UTF-16 units in the pool, unit count
  REMEMBER: 24,               // slot; keeps the top (a map key made once per call)
  RECALL: 25,                 // slot; pushes what REMEMBER kept there, no host call
  // The tape decoder's own calls around its JavaScript builder (setTapeFunctions).
  GET_REFERENCE_VALUE: 26,    // 0 builder, 1 collector: held; 2 the shared tape buffer: pushed
  CREATE_ARRAYBUFFER: 27,     // byte length; pushes a new ArrayBuffer
  CREATE_STRING_LATIN1_POOL: 28, // byte offset in the pool, length
  CREATE_ARRAY: 29,           // pushes a new empty array
  CALL_BUILDER: 30,           // argument count; calls the builder with the top values, pushes the result
  KEEP_SIDE: 31,              // moves the top to the side values, no host call
  COLLECT: 32,                // first side value, count; calls the collector with them, pushes the array
  CREATE_PROPERTY_KEY_LATIN1: 33, // source, offset, length (node_api_create_property_key_latin1)
  CREATE_PROPERTY_KEY_UTF8: 34,   // source, offset, length (node_api_create_property_key_utf8)
  CREATE_PROPERTY_KEY_UTF16: 35,  // byte offset of the UTF-16 units in the pool, unit count
  PUSH_SIDE: 36,              // pushes every side value kept, as the builder's last arguments; no host call
  // Encode: each reader works on the top of the stack.
  TYPEOF: 40,
  GET_VALUE_BOOL: 41,
  GET_VALUE_DOUBLE: 42,
  GET_VALUE_STRING_UTF8: 43,  // length query, then the copy into a scratch block
  GET_VALUE_BIGINT_WORDS: 44, // word count query, then the copy
  IS_ARRAY: 45,
  GET_ARRAY_LENGTH: 46,
  GET_ELEMENT: 47,            // index; pushes the element of the top
  GET_ALL_PROPERTY_NAMES: 48, // pushes the names array of the top
  GET_PROPERTY: 49,           // depth of the object below the top; the top is the key; pushes the value
  POP: 50,                    // count
  COMPRESS: 51,               // plain length: compressBound, then compress of that many scratch bytes
  CREATE_BUFFER_COPY: 52,     // length
  GET_VALUE_STRING_BOUNDED: 53, // UTF-16 length query, then one UTF-8 copy into 3 bytes a unit
});

class TapeWriter {
  constructor() {
    this.words = new Uint32Array(1 << 12);
    this.length = 0;
    this.counts = new Map(); // host calls by name, for the report
  }

  emit(op, ...operands) {
    if (this.length + 1 + operands.length > this.words.length) {
      const grown = new Uint32Array(this.words.length * 2 + operands.length + 1);
      grown.set(this.words.subarray(0, this.length));
      this.words = grown;
    }
    this.words[this.length++] = op;
    for (const operand of operands) this.words[this.length++] = operand >>> 0;
  }

  count(call, times = 1) {
    this.counts.set(call, (this.counts.get(call) || 0) + times);
  }

  toBuffer() {
    return Buffer.from(this.words.buffer, 0, this.length * 4);
  }
}

module.exports = { Op, TapeWriter };
