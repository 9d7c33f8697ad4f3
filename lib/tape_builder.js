'use strict';
// The JavaScript half of the tape decoder. The native pass (src/decode/tape_sink.h)
// reads and checks the whole term and writes a tape of 32-bit words; this turns the tape
// into values with plain stores, which cost a few nanoseconds each where a host call per
// property costs hundreds. The op codes are those of tape_ops.json, which the native
// pass is built from.
//
// Everything taken from the global object is taken when this file is loaded, so that a
// program replacing String.prototype.slice or Object.defineProperty later cannot change
// what decode returns.

const { opBits, ops: OP } = require('./tape_ops.json');
const terms = require('./terms');

const OP_MASK = (1 << opBits) - 1;
const SMALL_INT = OP.SMALL_INT;
const INT = OP.INT;
const DOUBLE = OP.DOUBLE;
const LATIN1_TEXT = OP.LATIN1_TEXT;
const UTF16_TEXT = OP.UTF16_TEXT;
const SIDE_VALUE = OP.SIDE_VALUE;
const TRUE = OP.TRUE;
const FALSE = OP.FALSE;
const NULL = OP.NULL;
const ARRAY = OP.ARRAY;
const OBJECT = OP.OBJECT;
const LATIN1_NAME = OP.LATIN1_NAME;
const UTF16_NAME = OP.UTF16_NAME;
const SIDE_NAME = OP.SIDE_NAME;
const NAME = OP.NAME;
const PROTO_PAIR = OP.PROTO_PAIR;
const CONVERTED_PAIR = OP.CONVERTED_PAIR;
const PID = OP.PID;
const PORT = OP.PORT;
const OLD_REFERENCE = OP.OLD_REFERENCE;
const REFERENCE = OP.REFERENCE;
const EXPORT = OP.EXPORT;
const BIG64 = OP.BIG64;
const NEGATIVE_BIG64 = OP.NEGATIVE_BIG64;
const SHAPE_OBJECT = OP.SHAPE_OBJECT;
const SHAPED_OBJECT = OP.SHAPED_OBJECT;
const SMALL_INT_ARRAY = OP.SMALL_INT_ARRAY;
const DOUBLE_ARRAY = OP.DOUBLE_ARRAY;
const ATOM = OP.ATOM;
const TUPLE = OP.TUPLE;
const BINARY = OP.BINARY;

// A shape gets its constructor when it is met again after it was made; no call compiles
// more than this many, so that input of ever new shapes costs little compiling.
const COMPILES_PER_CALL = 8;
// Maps of more pairs than this are built by a loop of their own (buildWideObject).
const WIDE_OBJECT = 256;
// The atoms a generation keeps with their names (see buildAtom).
const NAME_ATOMS = 256;
// The names a generation holds at most, as the native pass bounds them.
const MAX_NAMES = 2048;

// The side values come in arrays of 2^12, as the native pass gathers them.
const SIDE_CHUNK_BITS = 12;
const SIDE_CHUNK_MASK = (1 << SIDE_CHUNK_BITS) - 1;

const defineProperty = Object.defineProperty;
const objectPrototype = Object.prototype;
const toText = String;
const sliceText = Function.prototype.call.bind(String.prototype.slice);
const Int32View = Int32Array;
const Uint16View = Uint16Array;
const Float64View = Float64Array;
const BigUint64View = BigUint64Array;
const quoteKey = JSON.stringify;
const makeFunction = Function;
const makeBigInt = BigInt;
const allocateBytes = Buffer.allocUnsafe;
const allocateBlock = Buffer.allocUnsafeSlow;
const viewBytes = Buffer.from;
const copyBytes = Function.prototype.call.bind(Buffer.prototype.copy);
const {
  atom: internAtom, floatValue, newTuple, improperList, bitString, pid: makePid,
  port: makePort, reference: makeReference, externalFunction: makeExternalFunction, termMap,
} = terms.trusted;
const { termKey, isStructuredKey } = terms;
const TWO_TO_32 = 2 ** 32;
const MAX_SAFE_MAGNITUDE = BigInt(Number.MAX_SAFE_INTEGER);
const toNumber = Number;
// A V4_PORT_EXT id whose high word is below this is a safe integer.
const SAFE_HIGH_WORD = 2 ** 21;
// The binaries of a call are views of blocks of at most this many bytes, each a copy of
// a run of the call's byte pool that nothing else holds: a binary pins at most one
// block, as a Buffer from Node's own pool pins its 8 KiB. The native pass pools only
// binaries of up to half a block, so every binary fits in a block that starts with it.
const BINARY_BLOCK = 8192;

// The integer of a BIG64 (NEGATIVE_BIG64) magnitude under erlangTypes: a number where it
// is a safe integer, the bigint beyond.
function safeMagnitude(magnitude) {
  return magnitude <= MAX_SAFE_MAGNITUDE ? toNumber(magnitude) : magnitude;
}

function negativeMagnitude(magnitude) {
  return magnitude <= MAX_SAFE_MAGNITUDE ? 0 - toNumber(magnitude) : -magnitude;
}

function portId(low, high) {
  return high < SAFE_HIGH_WORD ? high * TWO_TO_32 + low : (makeBigInt(high) << 32n) | makeBigInt(low);
}

// The term map's key of a decoded key. A string is a binary key's bytes, one Latin-1
// character each (or a big integer's text under bigintsAsStrings), which is already the
// key the term map compares; nothing else decodes to a string under erlangTypes.
function mapKeyOf(key) {
  return typeof key === 'string' ? key : termKey(key);
}

// The key's own value, kept for the keys that the term map cannot make again from theirs.
function keepStructuredKey(structured, canon, key) {
  if (!isStructuredKey(canon)) return structured;
  const kept = structured ?? new Map();
  if (!kept.has(canon)) kept.set(canon, key);
  return kept;
}

// Makes one builder: the functions that the native module calls. Each environment (each
// worker) loads this file and hands its own builder over.
function createTapeBuilder() {
  // The tape being read. Kept outside the builder and put back after each run, because
  // a key's toString or a setter on Object.prototype may decode again half way.
  let ops = null;
  let doubles = null;
  let magnitudes = null;
  let latin1 = '';
  let utf16 = '';
  let side = null;
  let names = null;
  // The Atoms kept with names (see buildAtom), made at the first: per name, 1 + the
  // index of its Atom in nameAtoms, or 0.
  let nameAtoms = null;
  let nameAtomIndex = null;
  let shapes = null;
  let compileBudget = 0;
  let at = 0;
  let slotAt = 0;
  let latin1At = 0;
  let utf16At = 0;
  let sideAt = 0;
  let bytePool = null;
  let bytesAt = 0;
  // The ArrayBuffer the binaries are carved from: it holds the pool's bytes up to
  // blockEnd, byte i of the pool at i - blockStart.
  let block = null;
  let blockStart = 0;
  let blockEnd = -1;

  // The names and shapes of the module's current generation, kept across calls.
  let keptGeneration = 0;
  let keptNames = null;
  let keptNameAtoms = null;
  let keptNameAtomIndex = null;
  let keptShapes = null;
  // Some hosts forbid making functions from text; shapes are then built by plain stores.
  let canCompile = true;
  // Whether a build is under way, so that one started within it keeps its place.
  let building = false;

  function defineOwn(object, key, value) {
    defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  }

  // Every pair is a data property of the map's own object, as JSON.parse makes it. A key
  // that Object.prototype holds (an accessor a program put there, or any key of a frozen
  // prototype) is defined, since a store would run the accessor or fail; a store makes
  // every other key the same property, faster.
  function storePair(object, key, value) {
    if (key in objectPrototype) defineOwn(object, key, value);
    else object[key] = value;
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

  function sideValue() {
    const value = side[sideAt >>> SIDE_CHUNK_BITS][sideAt & SIDE_CHUNK_MASK];
    sideAt += 1;
    return value;
  }

  // A name lives as long as its generation, across calls: the engine turns it into its
  // property-key string at its first use as a key and finds it at once after that.
  function addName(name) {
    names[names.length] = name;
    return name;
  }

  // Sized up front: the count was checked against the input by the native pass, and an
  // array grown one element at a time costs several times as much.
  // Numbers, which fill long lists, are read in the loop itself.
  function buildArray(count) {
    const array = new Array(count);
    for (let i = 0; i < count; i += 1) {
      const word = ops[at];
      const op = word & OP_MASK;
      if (op === SMALL_INT) {
        at += 1;
        array[i] = word >> opBits;
      } else if (op === DOUBLE) {
        at += 1;
        array[i] = doubles[slotAt++];
      } else {
        array[i] = next();
      }
    }
    return array;
  }

  // The view and the place in locals: the loop then reads neither from the builder's
  // context at each element.
  function buildSmallIntArray(count) {
    const array = new Array(count);
    const words = ops;
    const first = at;
    for (let i = 0; i < count; i += 1) array[i] = words[first + i] >> opBits;
    at = first + count;
    return array;
  }

  function buildDoubleArray(count) {
    const array = new Array(count);
    const slots = doubles;
    const first = slotAt;
    for (let i = 0; i < count; i += 1) array[i] = slots[first + i];
    slotAt = first + count;
    return array;
  }

  // A pair of op PROTO_PAIR or CONVERTED_PAIR, at that op.
  function buildKeptPair(object, op) {
    at += 1;
    if (op === PROTO_PAIR) {
      defineOwn(object, '__proto__', next());
      return;
    }
    const term = next();
    const value = next();
    const key = toText(term);
    if (key === '__proto__') defineOwn(object, key, value);
    else storePair(object, key, value);
  }

  function buildObject(count) {
    if (count > WIDE_OBJECT) return buildWideObject(count);
    const object = {};
    for (let i = 0; i < count; i += 1) {
      const op = ops[at] & OP_MASK;
      if (op === PROTO_PAIR || op === CONVERTED_PAIR) {
        buildKeptPair(object, op);
      } else {
        const key = next();
        storePair(object, key, next());
      }
    }
    return object;
  }

  // A map of many pairs, as buildObject builds it: the native pass makes the keys of such
  // a map by the host, as side values, and its values are mostly numbers and short text,
  // so those are read here rather than through next().
  //
  // An object of this many properties ends in dictionary mode; it starts there (deleting
  // a property other than the last puts an object in it), so that its first keys do not
  // walk a chain of fast-mode maps. Such a chain exists wherever other code built objects
  // of the same first keys one by one (v8.deserialize makes it up to a thousand keys
  // long), and following it copies the growing property array at every key.
  function buildWideObject(count) {
    const object = { a: undefined, b: undefined };
    delete object.a;
    delete object.b;
    for (let i = 0; i < count; i += 1) {
      let word = ops[at];
      let op = word & OP_MASK;
      let key;
      if (op === SIDE_VALUE) {
        at += 1;
        key = side[sideAt >>> SIDE_CHUNK_BITS][sideAt & SIDE_CHUNK_MASK];
        sideAt += 1;
      } else if (op === PROTO_PAIR || op === CONVERTED_PAIR) {
        buildKeptPair(object, op);
        continue;
      } else {
        key = next();
      }
      word = ops[at];
      op = word & OP_MASK;
      if (op === SMALL_INT) {
        at += 1;
        storePair(object, key, word >> opBits);
      } else if (op === SIDE_VALUE) {
        at += 1;
        storePair(object, key, side[sideAt >>> SIDE_CHUNK_BITS][sideAt & SIDE_CHUNK_MASK]);
        sideAt += 1;
      } else if (op === LATIN1_TEXT) {
        at += 1;
        storePair(object, key, latin1Text(word >>> opBits));
      } else {
        storePair(object, key, next());
      }
    }
    return object;
  }

  // The first map of a shape: built as any map, and its keys kept as the shape once its
  // values are built, so that shapes are numbered as the native pass numbers them, in
  // the order the maps finish.
  function buildShapeObject(count) {
    const object = {};
    const keys = new Array(count);
    for (let i = 0; i < count; i += 1) {
      const key = next();
      keys[i] = key;
      storePair(object, key, next());
    }
    shapes[shapes.length] = { keys, uses: 0, make: null };
    return object;
  }

  // The value of a shaped map's pair: its key is a NAME word the shape already knows.
  function pairValue() {
    at += 1;
    return next();
  }

  // A function that makes the shape's object as one literal of its keys, in order: its
  // properties are the object's own data properties, as storePair makes them, and each
  // value is read in the order of the tape. The keys are never "__proto__" (such a key is
  // a pair of its own on the tape; in a literal it would name the prototype).
  function compileShape(keys) {
    let body = 'return {\n';
    for (let i = 0; i < keys.length; i += 1) {
      if (keys[i] === '__proto__') return null;
      body += `  ${quoteKey(keys[i])}: value(),\n`;
    }
    try {
      return makeFunction('value', `${body}};`);
    } catch {
      canCompile = false;
      return null;
    }
  }

  function buildShapedObject(shape) {
    if (shape.make !== null) return shape.make(pairValue);
    if (shape.uses > 0 && canCompile && compileBudget > 0) {
      compileBudget -= 1;
      shape.make = compileShape(shape.keys);
      if (shape.make !== null) return shape.make(pairValue);
    }
    shape.uses += 1;
    const keys = shape.keys;
    const object = {};
    for (let i = 0; i < keys.length; i += 1) {
      at += 1;
      storePair(object, keys[i], next());
    }
    return object;
  }

  function buildIdWords() {
    const count = ops[at++];
    const words = new Array(count);
    for (let i = 0; i < count; i += 1) words[i] = ops[at++] >>> 0;
    return words;
  }

  function buildPid() {
    const pid = {};
    pid.node = next();
    pid.id = ops[at++] >>> 0;
    pid.serial = ops[at++] >>> 0;
    pid.creation = ops[at++] >>> 0;
    return pid;
  }

  // wide: the id takes two words, the low one first.
  function buildPort(wide) {
    const port = {};
    port.node = next();
    const id = ops[at++] >>> 0;
    port.id = wide ? portId(id, ops[at++] >>> 0) : id;
    port.creation = ops[at++] >>> 0;
    return port;
  }

  function buildOldReference() {
    const reference = {};
    reference.node = next();
    reference.id = buildIdWords();
    reference.creation = ops[at++] >>> 0;
    return reference;
  }

  function buildReference() {
    const reference = {};
    reference.node = next();
    reference.creation = ops[at++] >>> 0;
    reference.id = buildIdWords();
    return reference;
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
    switch (word & OP_MASK) {
      case SMALL_INT: return word >> opBits;
      case INT: return ops[at++];
      case DOUBLE: return doubles[slotAt++];
      case LATIN1_TEXT: return latin1Text(word >>> opBits);
      case UTF16_TEXT: return utf16Text(word >>> opBits);
      case SIDE_VALUE: return sideValue();
      case TRUE: return true;
      case FALSE: return false;
      case NULL: return null;
      case ARRAY: return buildArray(word >>> opBits);
      case OBJECT: return buildObject(word >>> opBits);
      case LATIN1_NAME: return addName(latin1Text(word >>> opBits));
      case UTF16_NAME: return addName(utf16Text(word >>> opBits));
      case SIDE_NAME: return addName(sideValue());
      case NAME: return names[word >>> opBits];
      case PID: return buildPid();
      case PORT: return buildPort(word >>> opBits);
      case OLD_REFERENCE: return buildOldReference();
      case REFERENCE: return buildReference();
      case EXPORT: return buildExport();
      case BIG64: return magnitudes[slotAt++];
      case NEGATIVE_BIG64: return -magnitudes[slotAt++];
      case SHAPE_OBJECT: return buildShapeObject(word >>> opBits);
      case SHAPED_OBJECT: return buildShapedObject(shapes[word >>> opBits]);
      case SMALL_INT_ARRAY: return buildSmallIntArray(word >>> opBits);
      case DOUBLE_ARRAY: return buildDoubleArray(word >>> opBits);
      default: throw new Error('Unknown tape op');
    }
  }

  // erlangTypes: the values of the term model (lib/terms.js), read by a dispatch of their
  // own, so that the default mapping's pays nothing for them.

  function buildTermArray(count) {
    const array = new Array(count);
    for (let i = 0; i < count; i += 1) {
      const word = ops[at];
      if ((word & OP_MASK) === SMALL_INT) {
        at += 1;
        array[i] = word >> opBits;
      } else {
        array[i] = nextTerm();
      }
    }
    return array;
  }

  function buildFloatArray(count) {
    const array = new Array(count);
    for (let i = 0; i < count; i += 1) array[i] = floatValue(doubles[slotAt + i]);
    slotAt += count;
    return array;
  }

  function buildTuple(count) {
    const made = newTuple(count);
    for (let i = 0; i < count; i += 1) made[i] = nextTerm();
    return made;
  }

  // The Atom of a name of the generation is kept with the name, for the first
  // NAME_ATOMS atoms of a generation: a later atom of that name is an array load, not a
  // lookup in the atom table. Those few are held strongly until the generation ends.
  function keepNameAtom(index, made) {
    if (nameAtomIndex === null) {
      nameAtoms = [];
      nameAtomIndex = new Uint16View(MAX_NAMES);
      if (names === keptNames) {
        keptNameAtoms = nameAtoms;
        keptNameAtomIndex = nameAtomIndex;
      }
    }
    if (nameAtoms.length < NAME_ATOMS) {
      nameAtoms[nameAtoms.length] = made;
      nameAtomIndex[index] = nameAtoms.length;
    }
    return made;
  }

  function buildAtom() {
    const word = ops[at];
    const op = word & OP_MASK;
    if (op === NAME) {
      at += 1;
      const index = word >>> opBits;
      const kept = nameAtomIndex === null ? 0 : nameAtomIndex[index];
      if (kept > 0) return nameAtoms[kept - 1];
      return keepNameAtom(index, internAtom(names[index]));
    }
    const made = internAtom(nextTerm());
    if (op === LATIN1_NAME || op === UTF16_NAME || op === SIDE_NAME) return keepNameAtom(names.length - 1, made);
    return made;
  }

  // ATOM's operand: 0 for an atom, else the element count of an improper list.
  function buildAtomOrImproperList(count) {
    if (count === 0) return buildAtom();
    const elements = buildTermArray(count);
    return improperList(elements, nextTerm());
  }

  // A pool no larger than a block is a block itself: the native pass made it for this
  // call alone.
  function takeBlock(start) {
    const poolLength = bytePool.length;
    if (poolLength <= BINARY_BLOCK) {
      block = bytePool.buffer;
      blockStart = -bytePool.byteOffset;
      blockEnd = poolLength;
      return;
    }
    const end = start + BINARY_BLOCK < poolLength ? start + BINARY_BLOCK : poolLength;
    const made = allocateBlock(end - start);
    copyBytes(bytePool, made, 0, start, end);
    block = made.buffer;
    blockStart = start - made.byteOffset;
    blockEnd = end;
  }

  function buildBinary(length) {
    if (length === 0) return allocateBytes(0);  // an empty pool comes as null
    const start = bytesAt;
    bytesAt += length;
    if (bytesAt > blockEnd) takeBlock(start);
    return viewBytes(block, start - blockStart, length);
  }

  function buildTermMap(count) {
    const canon = new Array(count);
    const values = new Array(count);
    let structured = null;
    for (let i = 0; i < count; i += 1) {
      const word = ops[at];
      // A key met before, the common case, is read here.
      const key = (word & OP_MASK) === NAME ? names[(at += 1, word >>> opBits)] : nextTerm();
      if (typeof key === 'string') {
        canon[i] = key;  // a binary key's bytes, already its key in the term map
      } else {
        const keyOf = termKey(key);
        structured = keepStructuredKey(structured, keyOf, key);
        canon[i] = keyOf;
      }
      const valueWord = ops[at];
      const valueOp = valueWord & OP_MASK;
      if (valueOp === BINARY) {
        at += 1;
        values[i] = buildBinary(valueWord >>> opBits);
      } else if (valueOp === SMALL_INT) {
        at += 1;
        values[i] = valueWord >> opBits;
      } else if (valueOp === BIG64) {
        at += 1;
        values[i] = safeMagnitude(magnitudes[slotAt++]);
      } else {
        values[i] = nextTerm();
      }
    }
    return termMap(canon, values, structured);
  }

  function buildTermPid() {
    const node = nextTerm();
    const id = ops[at++] >>> 0;
    const serial = ops[at++] >>> 0;
    return makePid(node, id, serial, ops[at++] >>> 0);
  }

  function buildTermPort(wide) {
    const node = nextTerm();
    let id = ops[at++] >>> 0;
    if (wide) id = portId(id, ops[at++] >>> 0);
    return makePort(node, id, ops[at++] >>> 0);
  }

  function buildTermOldReference() {
    const node = nextTerm();
    const id = buildIdWords();
    return makeReference(node, ops[at++] >>> 0, id);
  }

  function buildTermReference() {
    const node = nextTerm();
    const creation = ops[at++] >>> 0;
    return makeReference(node, creation, buildIdWords());
  }

  function buildTermExport() {
    const mod = nextTerm();
    const fun = nextTerm();
    return makeExternalFunction(mod, fun, nextTerm());
  }

  function nextTerm() {
    const word = ops[at++];
    switch (word & OP_MASK) {
      case SMALL_INT: return word >> opBits;
      case INT: return ops[at++];
      case DOUBLE: return floatValue(doubles[slotAt++]);
      case LATIN1_TEXT: return latin1Text(word >>> opBits);
      case UTF16_TEXT: return utf16Text(word >>> opBits);
      case SIDE_VALUE: return sideValue();
      case TRUE: return true;
      case FALSE: return false;
      case ARRAY: return buildTermArray(word >>> opBits);
      case OBJECT: return buildTermMap(word >>> opBits);
      case LATIN1_NAME: return addName(latin1Text(word >>> opBits));
      case UTF16_NAME: return addName(utf16Text(word >>> opBits));
      case SIDE_NAME: return addName(sideValue());
      case NAME: return names[word >>> opBits];
      case PID: return buildTermPid();
      case PORT: return buildTermPort(word >>> opBits);
      case OLD_REFERENCE: return buildTermOldReference();
      case REFERENCE: return buildTermReference();
      case EXPORT: return buildTermExport();
      case BIG64: return safeMagnitude(magnitudes[slotAt++]);
      case NEGATIVE_BIG64: return negativeMagnitude(magnitudes[slotAt++]);
      case SMALL_INT_ARRAY: return buildSmallIntArray(word >>> opBits);
      case DOUBLE_ARRAY: return buildFloatArray(word >>> opBits);
      case ATOM: return buildAtomOrImproperList(word >>> opBits);
      case TUPLE: return buildTuple(word >>> opBits);
      case BINARY: return buildBinary(word >>> opBits);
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

  // The names and shapes a call may use: those kept for `generation`, or new ones. A
  // call of generation 0 keeps what it makes to itself.
  function takeGeneration(generation) {
    if (generation === 0) {
      names = [];
      nameAtoms = null;
      nameAtomIndex = null;
      shapes = [];
      return;
    }
    if (generation !== keptGeneration) {
      keptGeneration = generation;
      keptNames = [];
      keptNameAtoms = null;
      keptNameAtomIndex = null;
      keptShapes = [];
    }
    names = keptNames;
    nameAtoms = keptNameAtoms;
    nameAtomIndex = keptNameAtomIndex;
    shapes = keptShapes;
  }

  // The buffer's first word counts the eight-byte slots (doubles and magnitudes) that
  // start at byte 8; the op words follow them. `bytes` holds the binaries of the BINARY
  // ops, and `erlangTypes` says which values to make. The side values come as arrays
  // made by `collect`, or, when there are few and `sideValues` is null, as the last
  // arguments.
  function build(buffer, latin1Pool, utf16Pool, sideValues, generation, bytes, erlangTypes, ...inlineSide) {
    if (building) {
      return buildWithin(buffer, latin1Pool, utf16Pool, sideValues === null ? [inlineSide] : sideValues,
        generation, bytes, erlangTypes);
    }
    building = true;
    try {
      return run(buffer, latin1Pool, utf16Pool, sideValues === null ? [inlineSide] : sideValues,
        generation, bytes, erlangTypes);
    } finally {
      building = false;
      // Nothing of the call stays reachable from here once it is over.
      ops = null;
      doubles = null;
      magnitudes = null;
      latin1 = '';
      utf16 = '';
      side = null;
      names = null;
      nameAtoms = null;
      nameAtomIndex = null;
      shapes = null;
      bytePool = null;
      block = null;
    }
  }

  // A build started inside another (by a key's toString, a setter on Object.prototype):
  // the outer one's place is kept and put back.
  function buildWithin(buffer, latin1Pool, utf16Pool, sideChunks, generation, bytes, erlangTypes) {
    const outer = {
      ops, doubles, magnitudes, latin1, utf16, side, names, nameAtoms, nameAtomIndex, shapes,
      compileBudget,
      at, slotAt, latin1At, utf16At, sideAt, bytePool, bytesAt, block, blockStart, blockEnd,
    };
    try {
      return run(buffer, latin1Pool, utf16Pool, sideChunks, generation, bytes, erlangTypes);
    } finally {
      ops = outer.ops;
      doubles = outer.doubles;
      magnitudes = outer.magnitudes;
      latin1 = outer.latin1;
      utf16 = outer.utf16;
      side = outer.side;
      names = outer.names;
      nameAtoms = outer.nameAtoms;
      nameAtomIndex = outer.nameAtomIndex;
      shapes = outer.shapes;
      compileBudget = outer.compileBudget;
      at = outer.at;
      slotAt = outer.slotAt;
      latin1At = outer.latin1At;
      utf16At = outer.utf16At;
      sideAt = outer.sideAt;
      bytePool = outer.bytePool;
      bytesAt = outer.bytesAt;
      block = outer.block;
      blockStart = outer.blockStart;
      blockEnd = outer.blockEnd;
    }
  }

  function run(buffer, latin1Pool, utf16Pool, sideChunks, generation, bytes, erlangTypes) {
    view(buffer);
    const slotCount = ops[0];
    latin1 = latin1Pool;
    utf16 = utf16Pool;
    side = sideChunks;
    takeGeneration(generation);
    compileBudget = COMPILES_PER_CALL;
    at = 2 + slotCount * 2;
    slotAt = 1;
    latin1At = 0;
    utf16At = 0;
    sideAt = 0;
    bytePool = bytes;
    bytesAt = 0;
    block = null;
    blockStart = 0;
    blockEnd = -1;
    return erlangTypes === true ? nextTerm() : next();
  }

  // Called with up to 2^12 side values as its arguments; gives them as an array.
  function collect(...values) {
    return values;
  }

  return { build, collect };
}

// The maker of term-model values for the direct sink (src/decode/model_values.h says
// what each kind is given).
function makeTerm(kind, parts, extra) {
  switch (kind) {
    case ATOM: return internAtom(parts);
    case TUPLE: {
      const made = newTuple(parts.length);
      for (let i = 0; i < parts.length; i += 1) made[i] = parts[i];
      return made;
    }
    case ARRAY: return improperList(parts, extra);
    case DOUBLE: return floatValue(parts);
    case BINARY: return bitString(parts, extra);
    case OBJECT: {
      const count = parts.length >>> 1;
      const canon = new Array(count);
      const values = new Array(count);
      let structured = null;
      for (let i = 0; i < count; i += 1) {
        const key = parts[2 * i];
        const keyOf = mapKeyOf(key);
        structured = keepStructuredKey(structured, keyOf, key);
        canon[i] = keyOf;
        values[i] = parts[2 * i + 1];
      }
      return termMap(canon, values, structured);
    }
    case PID: return makePid(parts.node, parts.id, parts.serial, parts.creation);
    case PORT: return makePort(parts.node, parts.id, parts.creation);
    case OLD_REFERENCE:
    case REFERENCE: return makeReference(parts.node, parts.creation, parts.id);
    case EXPORT: return makeExternalFunction(parts.mod, parts.fun, parts.arity);
    default: throw new Error('Unknown term kind');
  }
}

module.exports = { createTapeBuilder, makeTerm, SIDE_CHUNK_BITS };
