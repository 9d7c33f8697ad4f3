// The JavaScript half of the tape decoder, compiled once per environment. It turns the
// tape the native pass wrote into values with plain stores, which cost a few nanoseconds
// each where a host call per property costs hundreds.
//
// Arrays are filled by index assignment, as napi_set_element stores. Everything it
// uses from the global object is taken when it is compiled, so that a
// program replacing String.prototype.slice or Object.defineProperty later cannot change
// what decode returns. The op codes are TapeOp in tape_writer.h.
#pragma once

namespace etf {

// Holds two JavaScript sources: a builder that turns a tape into a value by recursion, and a
// collector that packs side values into the arrays the builder indexes. next() reads an op word
// whose low 5 bits pick the case and whose upper bits may carry a small integer, length, count or
// name index: 74 is 2 * 32 + 10, an array of two. Texts, slots and side values are taken through
// advancing cursors, so the tape must store them in the order next() meets them. Ops 16 and 17
// work only where buildObject expects a key; elsewhere next() throws.
inline constexpr char kTapeBuilderSource[] = R"js('use strict';
(function makeTapeBuilder() {
  const defineProperty = Object.defineProperty;
  const toText = String;
  const sliceText = Function.prototype.call.bind(String.prototype.slice);
  const Int32View = Int32Array;
  const Float64View = Float64Array;
  const BigUint64View = BigUint64Array;

  // The tape being read. Kept outside the builder and put back after each run, because
  // a key's toString or a setter on Object.prototype may decode again half way.
  let ops = null;
  let doubles = null;
  let magnitudes = null;
  let latin1 = '';
  let utf16 = '';
  let side = null;
  let names = null;
  let at = 0;
  let slotAt = 0;
  let latin1At = 0;
  let utf16At = 0;
  let sideAt = 0;

  function defineOwn(object, key, value) {
    defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  }

  function latin1Text(length) {
    if (length === 0) return '';  // an empty pool comes as null
    const start = latin1At;
    latin1At += length;
    return sliceText(latin1, start, latin1At);
  }

  function utf16Text(length) {
    if (length === 0) return '';  // an empty pool comes as null
    const start = utf16At;
    utf16At += length;
    return sliceText(utf16, start, utf16At);
  }

  // The side values come in arrays of 4096, as the native pass gathers them.
  function sideValue() {
    const value = side[sideAt >>> 12][sideAt & 4095];
    sideAt += 1;
    return value;
  }

  function addName(name) {
    names[names.length] = name;
    return name;
  }

  // Sized up front: the count was checked against the input by the native pass, and an
  // array grown one element at a time costs several times as much.
  function buildArray(count) {
    const array = new Array(count);
    for (let i = 0; i < count; i += 1) array[i] = next();
    return array;
  }

  function buildObject(count) {
    const object = {};
    for (let i = 0; i < count; i += 1) {
      const op = ops[at] & 31;
      if (op === 16) {
        at += 1;
        defineOwn(object, '__proto__', next());
      } else if (op === 17) {
        at += 1;
        const term = next();
        const value = next();
        const key = toText(term);
        if (key === '__proto__') defineOwn(object, key, value);
        else object[key] = value;
      } else {
        const key = next();
        const value = next();
        object[key] = value;
      }
    }
    return object;
  }

  function buildIdWords(count) {
    const words = [];
    for (let i = 0; i < count; i += 1) words[i] = ops[at++] >>> 0;
    return words;
  }

  function buildIdentifier(op) {
    const identifier = {};
    identifier.node = next();
    if (op === 18) {
      identifier.id = ops[at++] >>> 0;
      identifier.serial = ops[at++] >>> 0;
      identifier.creation = ops[at++] >>> 0;
    } else if (op === 19) {
      identifier.id = ops[at++] >>> 0;
      identifier.creation = ops[at++] >>> 0;
    } else if (op === 20) {
      identifier.id = buildIdWords(1);
      identifier.creation = ops[at++] >>> 0;
    } else {
      identifier.creation = ops[at++] >>> 0;
      identifier.id = buildIdWords(ops[at++]);
    }
    return identifier;
  }

  function buildExport() {
    const exported = {};
    exported.mod = next();
    exported.fun = next();
    exported.arity = next();
    return exported;
  }

  function next() {
    const word = ops[at++];
    switch (word & 31) {
      case 1: return word >> 5;
      case 2: return ops[at++];
      case 3: return doubles[slotAt++];
      case 4: return latin1Text(word >>> 5);
      case 5: return utf16Text(word >>> 5);
      case 6: return sideValue();
      case 7: return true;
      case 8: return false;
      case 9: return null;
      case 10: return buildArray(word >>> 5);
      case 11: return buildObject(word >>> 5);
      case 12: return addName(latin1Text(word >>> 5));
      case 13: return addName(utf16Text(word >>> 5));
      case 14: return addName(sideValue());
      case 15: return names[word >>> 5];
      case 18: case 19: case 20: case 21: return buildIdentifier(word & 31);
      case 22: return buildExport();
      case 23: return magnitudes[slotAt++];
      case 24: return -magnitudes[slotAt++];
      default: throw new Error('Unknown tape op');
    }
  }

  // Views of the last buffer: the module hands the same small buffer over again and
  // again, and views cost more to make than a short decode.
  let viewedBuffer = null;
  let viewedInts = null;
  let viewedDoubles = null;
  let viewedMagnitudes = null;

  function view(buffer) {
    if (buffer !== viewedBuffer) {
      viewedInts = new Int32View(buffer);
      viewedDoubles = new Float64View(buffer);
      viewedMagnitudes = new BigUint64View(buffer);
      viewedBuffer = buffer;
    }
    ops = viewedInts;
    doubles = viewedDoubles;
    magnitudes = viewedMagnitudes;
  }

  // The buffer's first word counts the eight-byte slots (doubles and magnitudes) that
  // start at byte 8; the op words follow them.
  return function buildFromTape(buffer, latin1Pool, utf16Pool, sideValues) {
    const outer = {
      ops, doubles, magnitudes, latin1, utf16, side, names, at, slotAt, latin1At, utf16At, sideAt,
    };
    view(buffer);
    const slotCount = ops[0];
    latin1 = latin1Pool;
    utf16 = utf16Pool;
    side = sideValues;
    names = [];
    at = 2 + slotCount * 2;
    slotAt = 1;
    latin1At = 0;
    utf16At = 0;
    sideAt = 0;
    try {
      return next();
    } finally {
      ops = outer.ops;
      doubles = outer.doubles;
      magnitudes = outer.magnitudes;
      latin1 = outer.latin1;
      utf16 = outer.utf16;
      side = outer.side;
      names = outer.names;
      at = outer.at;
      slotAt = outer.slotAt;
      latin1At = outer.latin1At;
      utf16At = outer.utf16At;
      sideAt = outer.sideAt;
    }
  };
})())js";

// Called with up to kSideChunkLength side values as its arguments; gives them as an array.
inline constexpr char kTapeCollectorSource[] =
    "'use strict'; (function collectSideValues(...values) { return values; })";
// Each side value travels as one argument of a collector call, so this also bounds how many
// arguments a call receives. It must stay a power of two and change together with the shift and
// the mask, which split a running index into chunk and place: side value 5000 is found in chunk 1
// at place 904, as 5000 - 4096 = 904. Every chunk but the last has to be full, because a short one
// in the middle would make sideValue read undefined at its end and then shift which value each
// later op receives.
inline constexpr unsigned kSideChunkLength = 4096;  // the builder's `>>> 12` and `& 4095`

}  // namespace etf
