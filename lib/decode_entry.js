'use strict';
// The package's decode, decodeFirst and decodeMultiple. An options object is read here,
// where a property read costs nanoseconds, and handed to the add-on as a few numbers:
// the add-on's own reader spends a host call or three per option, which is a good part
// of a short decode. The reading is the add-on's, step for step: the same properties in
// the same order (so getters and proxies see what they saw), each checked as it is read,
// with the same errors. Anything but an object or function is left to the add-on, which
// reads it as it always has.

// The flags of the add-on's decodeWithFlags (src/decode/decode_entry.cpp).
const BIGINTS_AS_STRINGS_FALSE = 1;
const BIGINTS_AS_STRINGS_TRUE = 2;
const ERLANG_TYPES = 4;
const LIMITS = 8;
const FRONT = 16;
const EVERY = 32;

const MAX_INFLATED_MESSAGE = 'maxInflatedLength must be a non-negative integer or Infinity';
const MAX_ELEMENTS_MESSAGE = 'maxElements must be a non-negative integer or Infinity';
const NOT_BOOLEAN = 'boolean_expected';
const NOT_NUMBER = 'number_expected';
const floor = Math.floor;
const defineProperty = Object.defineProperty;
const NativeError = Error;
const NativeRangeError = RangeError;

// `termFactoryInstalled`: erlangTypes can be served, so that its check, which the add-on
// makes between the flags and the limits, cannot fail.
function createDecodeEntries(native, termFactoryInstalled) {
  const codes = native.errorCodes;
  const decodeWithFlags = native.decodeWithFlags;
  if (typeof decodeWithFlags !== 'function' || !termFactoryInstalled) {
    const { decode, unpack, decodeFirst, decodeMultiple } = native;
    return { decode, unpack, decodeFirst, decodeMultiple };
  }

  // As the add-on throws them: an Error (a RangeError for a limit) with the message's code.
  function fail(Kind, message) {
    const error = new Kind(message);
    error.code = codes[message];
    throw error;
  }

  function booleanFlags(value, falseFlag, trueFlag) {
    if (value === undefined) return 0;
    if (value === true) return trueFlag;
    if (value === false) return falseFlag;
    return fail(NativeError, NOT_BOOLEAN);
  }

  // -1 for no bound.
  function limit(value, message) {
    if (value === undefined) return -1;
    if (typeof value !== 'number') return fail(NativeError, NOT_NUMBER);
    if (value === Infinity) return -1;
    if (!(value >= 0) || floor(value) !== value) return fail(NativeRangeError, message);
    return value;
  }

  // `mode` says which of the three; `fallback` takes options that are no object.
  function decodeWithOptions(buffer, options, mode, fallback) {
    const type = typeof options;
    if ((type !== 'object' && type !== 'function') || options === null) return fallback(buffer, options);
    let flags = mode | booleanFlags(options.bigintsAsStrings, BIGINTS_AS_STRINGS_FALSE, BIGINTS_AS_STRINGS_TRUE);
    flags |= booleanFlags(options.erlangTypes, 0, ERLANG_TYPES);
    const maxInflatedLength = limit(options.maxInflatedLength, MAX_INFLATED_MESSAGE);
    const maxElements = limit(options.maxElements, MAX_ELEMENTS_MESSAGE);
    if (maxInflatedLength >= 0 || maxElements >= 0) flags |= LIMITS;
    return decodeWithFlags(buffer, flags, maxInflatedLength, maxElements);
  }

  const nativeDecode = native.decode;
  const nativeDecodeFirst = native.decodeFirst;
  const nativeDecodeMultiple = native.decodeMultiple;

  // Unnamed and of length 0 like the functions the add-on makes; decode and unpack are
  // two functions, as the add-on's are. Each its own code, so that the call in it sees
  // one target.
  const unnamed = (fn) => {
    defineProperty(fn, 'name', { value: '' });
    defineProperty(fn, 'length', { value: 0 });
    return fn;
  };
  return {
    decode: unnamed(function (buffer, options) {
      if (options === undefined) return nativeDecode(buffer);
      return decodeWithOptions(buffer, options, 0, nativeDecode);
    }),
    unpack: unnamed(function (buffer, options) {
      if (options === undefined) return nativeDecode(buffer);
      return decodeWithOptions(buffer, options, 0, nativeDecode);
    }),
    decodeFirst: unnamed(function (buffer, options) {
      if (options === undefined) return nativeDecodeFirst(buffer);
      return decodeWithOptions(buffer, options, FRONT, nativeDecodeFirst);
    }),
    decodeMultiple: unnamed(function (buffer, options) {
      if (options === undefined) return nativeDecodeMultiple(buffer);
      return decodeWithOptions(buffer, options, EVERY, nativeDecodeMultiple);
    }),
  };
}

module.exports = { createDecodeEntries };
