'use strict';
// decode, decodeFirst and decodeMultiple read their options in JavaScript; the add-on's
// own functions read them natively. Both must read the same properties in the same
// order, stop at the same fault with the same error, and decode alike.
const test = require('node:test');
const assert = require('node:assert/strict');
const etf = require('..');

const { native } = etf;
const ENTRIES = ['decode', 'decodeFirst', 'decodeMultiple'];
// A small big integer (2^64), a list of three, and a zlib envelope of 64 bytes: what the
// options change.
const BIG = Buffer.from([131, 110, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]);
const LIST = Buffer.from([131, 108, 0, 0, 0, 3, 97, 1, 97, 2, 97, 3, 106]);
const PACKED = etf.encode('x'.repeat(64), { compress: true });
const INPUTS = [BIG, LIST, PACKED, Buffer.alloc(0), Buffer.from([131, 116, 0, 0, 0, 1])];

// The options, made afresh for each reader, with a log of what is read from them.
const OPTIONS = {
  undefined: () => undefined,
  empty: () => ({}),
  'bigints as strings': () => ({ bigintsAsStrings: true }),
  'bigints as bigints': () => ({ bigintsAsStrings: false }),
  'erlang types': () => ({ erlangTypes: true }),
  'all set': () => ({ bigintsAsStrings: true, erlangTypes: false, maxInflatedLength: 100, maxElements: 2 }),
  'limits at zero': () => ({ maxInflatedLength: 0, maxElements: -0 }),
  'limits unbounded': () => ({ maxInflatedLength: Infinity, maxElements: 2 ** 70 }),
  'element limit only': () => ({ maxElements: 3 }),
  'flag not boolean': () => ({ bigintsAsStrings: 1, maxElements: -1 }),
  'boxed boolean': () => ({ erlangTypes: new Boolean(true) }), // eslint-disable-line no-new-wrappers
  'null flag': () => ({ bigintsAsStrings: null }),
  'limit a string': () => ({ maxInflatedLength: '5', maxElements: 'x' }),
  'limit a bigint': () => ({ maxElements: 3n }),
  'limit negative': () => ({ maxInflatedLength: -1 }),
  'limit fractional': () => ({ maxInflatedLength: 4, maxElements: 1.5 }),
  'limit NaN': () => ({ maxElements: NaN }),
  'limit -Infinity': () => ({ maxElements: -Infinity }),
  'inherited': () => Object.create({ bigintsAsStrings: true, maxElements: 1 }),
  'null prototype': () => Object.assign(Object.create(null), { maxElements: 1 }),
  'a function': () => Object.assign(() => {}, { bigintsAsStrings: true }),
  'an array': () => [],
  null: () => null,
  'a number': () => 5,
  'a string': () => 'bigintsAsStrings',
  'a boolean': () => true,
};

function logged(make, log) {
  const options = make();
  if (options === null || (typeof options !== 'object' && typeof options !== 'function')) return options;
  return new Proxy(options, {
    get(target, key, receiver) {
      log.push(String(key));
      return Reflect.get(target, key, receiver);
    },
  });
}

function outcome(run) {
  try {
    return { value: run() };
  } catch (error) {
    return { error: { kind: error.constructor.name, message: error.message, code: error.code, offset: error.offset } };
  }
}

test('decode entries read options as the add-on does: same reads, same result or error', () => {
  for (const entry of ENTRIES) {
    for (const input of INPUTS) {
      for (const [name, make] of Object.entries(OPTIONS)) {
        const here = [];
        const there = [];
        const got = outcome(() => etf[entry](input, logged(make, here)));
        const want = outcome(() => native[entry](input, logged(make, there)));
        const label = `${entry}(${input.toString('hex').slice(0, 16)}, ${name})`;
        assert.deepEqual(here, there, `reads of ${label}`);
        assert.deepEqual(got, want, label);
      }
    }
  }
});

test('a getter that throws, or decodes again, is met as in the add-on', () => {
  const own = new SyntaxError('from the getter');
  const throwing = () => ({ bigintsAsStrings: true, get maxElements() { throw own; } });
  assert.throws(() => etf.decode(LIST, throwing()), (error) => error === own);
  // An inner decode with other limits, from the last getter read, leaves the outer
  // call's own limits in force.
  const reentrant = () => ({
    maxInflatedLength: 1000,
    get maxElements() {
      assert.deepEqual(etf.decode(LIST, { maxInflatedLength: 5, maxElements: 9 }), [1, 2, 3]);
      return 2;
    },
  });
  for (const entry of ENTRIES) {
    assert.deepEqual(outcome(() => etf[entry](LIST, reentrant())), outcome(() => native[entry](LIST, reentrant())));
  }
  assert.throws(() => etf.decode(LIST, reentrant()), { message: 'Term exceeds maxElements' });
  assert.equal(etf.decode(PACKED, reentrant()), 'x'.repeat(64));
});

test('unpack reads options as decode does', () => {
  assert.deepEqual(outcome(() => etf.unpack(BIG, { bigintsAsStrings: true })), { value: '18446744073709551616' });
  assert.deepEqual(outcome(() => etf.unpack(LIST, { maxElements: 1.5 })), outcome(() => native.unpack(LIST, { maxElements: 1.5 })));
});
