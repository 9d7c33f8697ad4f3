'use strict';
// What a thrown Error tells the caller besides its message: a stable `code` for every
// message, from the one table the module exports, and for decode, the `offset` of the
// fault in the input (with `inflatedOffset` inside a compressed term).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { deflateSync } = require('node:zlib');
const etf = require('..');

const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
const errorsSection = readme.slice(readme.indexOf('## Errors'), readme.indexOf('\n## ', readme.indexOf('## Errors') + 1));
const pascal = (name) => name.split('_').map((word) => word[0].toUpperCase() + word.slice(1)).join('');

test("the README's Errors table gives each message the code the module throws with it", () => {
  const { errorCodes } = etf.native;
  const rows = [...errorsSection.matchAll(/^\| "([^"]+)" \| \w+ \|.*\| `(\w+)` \|$/gm)];
  assert.ok(rows.length >= 20, `only ${rows.length} rows with a code`);
  for (const [, message, code] of rows) assert.equal(errorCodes[message], code, message);
  // The host's own status names, listed in one row, take "Napi" and the name in Pascal case.
  const statusRow = errorsSection.split('\n').find((line) => line.startsWith('| other Node-API status names |'));
  const statuses = [...statusRow.matchAll(/"(\w+)"/g)].map((match) => match[1]);
  assert.ok(statuses.includes('generic_failure'));
  for (const status of statuses) assert.equal(errorCodes[status], `Napi${pascal(status)}`, status);
  // One code per message, and no two meanings under one code: only the two texts of an
  // allocation that failed share theirs, the refusals of the limit options theirs, and
  // the term model's refusals of an atom name and of any other field theirs.
  const shared = ['OutOfMemory', 'InvalidOption', 'InvalidAtomName', 'InvalidTermField'];
  const byCode = new Map();
  for (const [message, code] of Object.entries(errorCodes)) byCode.set(code, [...(byCode.get(code) ?? []), message]);
  for (const [code, messages] of byCode) {
    if (!shared.includes(code)) assert.equal(messages.length, 1, `${code}: ${messages}`);
  }
  // Every sentence of the table is in the README, the term model's as their templates.
  const listed = new Set(rows.map(([, message]) => message));
  const unlisted = Object.keys(errorCodes).filter((message) => message.includes(' ') && !listed.has(message));
  assert.deepEqual(unlisted, []);
  assert.deepEqual(byCode.get('OutOfMemory').sort(), ['Out of memory', 'OutOfMemory']);
  assert.ok(byCode.get('InvalidOption').every((message) => message.endsWith('must be a non-negative integer or Infinity')));
});

const whole = (...bytes) => Buffer.from([131, ...bytes]);

// One input for each way decode can fail on its own bytes or arguments.
const DECODE_FAULTS = [
  ['empty buffer', Buffer.alloc(0), 'Buffer is empty', 'BufferEmpty'],
  ['wrong version byte', Buffer.from([130, 97, 1]), 'WrongFormatVersion', 'WrongFormatVersion'],
  ['cut off', whole(98, 0, 0), 'BufferSizeMismatch', 'BufferSizeMismatch'],
  ['bytes after the term', whole(97, 1, 0), 'BufferSizeMismatch: Items leftover.', 'ItemsLeftover'],
  ['unknown tag', whole(117, 0, 0, 0, 0), 'Unknown tag', 'UnknownTag'],
  ['improper list', whole(108, 0, 0, 0, 1, 97, 1, 97, 2), 'Invalid tail', 'InvalidTail'],
  ['distribution header', whole(68), 'Distribution header is not supported', 'DistributionHeaderUnsupported'],
  ['bit binary', whole(77, 0, 0, 0, 1, 3, 255), 'Bit binary is not supported', 'BitBinaryUnsupported'],
  ['atom cache ref', whole(82, 0), 'Atom cache ref is not supported', 'AtomCacheRefUnsupported'],
  ['pid with an integer node', whole(103, 97, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0), 'WrongTag', 'WrongTag'],
  ['pid creation too wide', whole(103, 115, 1, 110, 0, 0, 0, 1, 0, 0, 0, 0, 4), 'SignificantBitError', 'SignificantBitError'],
  ['six new_reference words', whole(114, 0, 6), 'Invalid length for new_reference id', 'NewReferenceIdLength'],
  ['six newer_reference words', whole(90, 0, 6), 'Invalid length for newer_reference id', 'NewerReferenceIdLength'],
  ['old float of no number', whole(99, ...Buffer.alloc(31, 120)), 'Failed to parse old float', 'OldFloatUnparsable'],
  ['envelope without a stream', whole(80, 0, 0, 0, 9), 'Failed to uncompress', 'UncompressFailed'],
  ['not a buffer', 'text', 'invalid_arg', 'NapiInvalidArg'],
];

test('each decode failure carries the code of its message', () => {
  for (const [name, input, message, code] of DECODE_FAULTS) {
    assert.throws(() => etf.decode(input), (error) => {
      assert.ok(error instanceof Error, name);
      assert.equal(error.message, message, name);
      assert.equal(error.code, code, name);
      return true;
    });
  }
  assert.throws(() => etf.decode(whole(97, 1), { bigintsAsStrings: 1 }), { message: 'boolean_expected', code: 'NapiBooleanExpected' });
  const nested = Buffer.concat([Buffer.from([131]), Buffer.alloc(1100 * 5, Buffer.from([108, 0, 0, 0, 1]))]);
  assert.throws(() => etf.decode(nested), { message: 'Reached nesting limit', code: 'NestingLimit' });
});

test("the native encoder's refusals carry codes", () => {
  const encode = etf.native.encode;
  assert.throws(() => encode(Symbol('s')), { message: 'Symbols are not supported', code: 'SymbolUnsupported' });
  assert.throws(() => encode([() => 1]), { message: 'Functions are not supported', code: 'FunctionUnsupported' });
  assert.throws(() => encode(1, { compress: 'yes' }), { message: 'boolean_expected', code: 'NapiBooleanExpected' });
  let deep = 1;
  for (let i = 0; i < 300; i += 1) deep = [deep];
  assert.throws(() => encode(deep), { message: 'Reached nesting limit', code: 'NestingLimit' });
});

test("the term model's refusals keep their class and carry the code of their message", () => {
  const { atom, tuple, Atom, TermMap, Tuple, Pid, Port, Reference, ExternalFunction, ImproperList, BitString, float } = etf;
  const cases = [
    // [make, class, code, message]
    [() => atom('a'.repeat(256)), RangeError, 'InvalidAtomName', 'An atom has at most 255 characters, not 256'],
    [() => new Atom(7), TypeError, 'InvalidAtomName', 'An atom name is a string, not number 7'],
    [() => atom('\uD800'), RangeError, 'InvalidAtomName', 'An atom name cannot hold a lone surrogate'],
    [() => new Pid(atom('a'), 2 ** 32, 0, 0), RangeError, 'InvalidTermField', "A pid's id is an integer from 0 to 4294967295, not number 4294967296"],
    [() => new Reference(atom('a'), 1, [1, 2, 3, 4, 5, -1]), RangeError, 'InvalidTermField', 'A reference has 0 to 5 id words'],
    [() => new Reference(atom('a'), 1, [2 ** 32]), RangeError, 'InvalidTermField', 'A reference id word is an integer from 0 to 4294967295, not number 4294967296'],
    [() => new Port(null, 1, 0), TypeError, 'InvalidTermField', "A port's node is an atom or its name, not null"],
    [() => new Port('n', -1, 0), RangeError, 'InvalidTermField', "A port's id is an integer from 0 to 2^64 - 1, not number -1"],
    [() => new ExternalFunction(atom('m'), atom('f'), 256), RangeError, 'InvalidTermField', "A function's arity is an integer from 0 to 255, not number 256"],
    [() => new ImproperList([], 2), TypeError, 'InvalidTermField', 'An improper list needs a non-empty array of elements'],
    [() => new ImproperList([1], [2]), TypeError, 'InvalidTermField', 'The tail of an improper list cannot be a list'],
    [() => float('1'), TypeError, 'InvalidTermField', "A float holds a number, not the string '1'"],
    [() => new BitString(Buffer.alloc(0), 1), TypeError, 'InvalidTermField', 'A bit string needs at least one byte'],
    [() => new BitString(Buffer.from([255]), 9), RangeError, 'InvalidTermField', 'A bit string uses 1 to 7 bits of its last byte; a whole number of bytes is a Buffer'],
    [() => new TermMap([1]), TypeError, 'InvalidTermField', 'A map entry is a [key, value] pair, not number 1'],
    [() => new TermMap().set(Symbol('k'), 1), TypeError, 'SymbolUnsupported', 'Symbols are not supported'],
    [() => new TermMap().get(tuple(() => 1)), TypeError, 'FunctionUnsupported', 'Functions are not supported'],
    // An object with a term class's prototype that its constructor never made.
    [() => new TermMap().set(tuple(Object.create(Atom.prototype)), 1), Error, 'UnconstructedTerm', 'An instance of a term class must be made by its constructor'],
    [() => new TermMap().set(Object.create(TermMap.prototype), 1), Error, 'UnconstructedTerm', 'An instance of a term class must be made by its constructor'],
  ];
  for (const [make, Kind, code, message] of cases) {
    assert.throws(make, (error) => {
      assert.equal(error.constructor, Kind, message);
      assert.equal(error.message, message);
      assert.equal(error.code, code, message);
      return true;
    });
  }
  // encode refuses such objects with the same error, and their path; an empty Tuple has
  // no private state, and is the empty tuple.
  for (const prototype of [Atom.prototype, TermMap.prototype]) {
    for (const options of [undefined, { erlangTypes: true }]) {
      assert.throws(() => etf.encode({ p: [Object.create(prototype)] }, options),
        { message: 'An instance of a term class must be made by its constructor', code: 'UnconstructedTerm', path: 'p[0]' });
    }
  }
  assert.deepEqual([...etf.encode(Object.create(Tuple.prototype))], [131, 104, 0]);
});

const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const envelope = (inner) => [80, ...u32(inner.length), ...deflateSync(Buffer.from(inner))];

test('a decode fault is reported at the byte where the refused item starts', () => {
  const deep = [];
  for (let i = 0; i < 1100; i += 1) deep.push(108, 0, 0, 0, 1);
  const cases = [
    // [name, bytes after the version byte, message, offset, inflatedOffset]
    ['unknown tag', [117], 'Unknown tag', 1],
    ['unknown tag in a tuple', [104, 2, 97, 1, 117], 'Unknown tag', 5],
    ['improper list: its tail', [108, 0, 0, 0, 1, 97, 1, 97, 2], 'Invalid tail', 8],
    ['bytes after the term', [97, 1, 0, 0], 'BufferSizeMismatch: Items leftover.', 3],
    ['integer cut off: the field', [98, 0, 0], 'BufferSizeMismatch', 2],
    ['binary cut off: its bytes', [109, 0, 0, 0, 9, 65], 'BufferSizeMismatch', 6],
    ['pid with an integer node: that tag', [103, 97, 1], 'WrongTag', 2],
    ['reference id too wide: the id', [101, 115, 1, 110, 0, 4, 0, 0, 0], 'SignificantBitError', 5],
    ['pid creation too wide', [103, 115, 1, 110, 0, 0, 0, 1, 0, 0, 0, 1, 9], 'SignificantBitError', 13],
    ['reference of six words: the count', [114, 0, 6], 'Invalid length for new_reference id', 2],
    ['old float of no number', [99, ...Buffer.alloc(31, 120)], 'Failed to parse old float', 2],
    ['nesting past the bound: the deepest tag', deep, 'Reached nesting limit', 1 + 1024 * 5],
    ['envelope without a stream', [80, 0, 0, 0, 9], 'Failed to uncompress', 6],
    ['envelope that inflates short', [80, 0, 0, 0, 9, ...deflateSync(Buffer.from([97, 1]))], 'BufferSizeMismatch', 6],
    ['inside an envelope', envelope([108, 0, 0, 0, 1, 117, 106]), 'Unknown tag', 1, 5],
    ['in an envelope in a list', [108, 0, 0, 0, 1, ...envelope([104, 1, 97])], 'BufferSizeMismatch', 6, 3],
    ['after an envelope, in its bytes', envelope([97, 1, 0]), 'BufferSizeMismatch: Items leftover.', 1, 2],
  ];
  for (const [name, bytes, message, offset, inflatedOffset] of cases) {
    assert.throws(() => etf.decode(Buffer.from([131, ...bytes])), (error) => {
      assert.equal(error.message, message, name);
      assert.equal(error.offset, offset, name);
      assert.equal(error.inflatedOffset, inflatedOffset, name);
      return true;
    });
  }
  // Faults of the arguments and options are about no byte of the input.
  assert.equal(caught(() => etf.decode('x')).offset, undefined);
  assert.equal(caught(() => etf.decode(Buffer.from([131, 97, 1]), { bigintsAsStrings: 0 })).offset, undefined);
  assert.equal(caught(() => etf.decode(Buffer.from([130]))).offset, 0);
});

function caught(call) {
  try {
    call();
  } catch (error) {
    return error;
  }
  assert.fail('no error thrown');
}

// One grammar drives both paths, so they cannot disagree on what fails where; this holds
// them to it over hostile input, each path forced in its own process.
test('the tape and the direct path give every hostile input the same code and offset', () => {
  const run = (decodePath) => {
    const result = spawnSync(process.execPath, [path.join(__dirname, 'support', 'decode_outcomes.js')], {
      env: { ...process.env, ETFCODEC_DECODE_PATH: decodePath }, encoding: 'utf8', maxBuffer: 1 << 28,
    });
    assert.equal(result.status, 0, result.stderr);
    return JSON.parse(result.stdout);
  };
  const tape = run('tape');
  const direct = run('direct');
  assert.ok(tape.count >= 50 && tape.outcomes.length > 10000, `${tape.count} seeds, ${tape.outcomes.length} inputs`);
  const faults = tape.outcomes.filter(Array.isArray);
  assert.ok(faults.some(([, , , inflated]) => inflated !== undefined), 'no fault inside an envelope');
  assert.ok(faults.every(([, code, offset]) => typeof code === 'string' && Number.isInteger(offset)));
  for (let i = 0; i < tape.outcomes.length; i += 1) {
    assert.deepEqual(tape.outcomes[i], direct.outcomes[i], `input ${i}`);
  }
});
