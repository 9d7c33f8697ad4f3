'use strict';
// The two value mappings, written independently of the module:
//  - expectedDecode: the JavaScript value etfcodec must make of an Erlang term, given
//    the typed description erlang_peer.escript wrote for it;
//  - describeAsErlang: the Erlang term (in the same description form) that encoding a
//    JavaScript value must give.

const INT32_MIN = -(2 ** 31);
const INT32_MAX = 2 ** 31 - 1;
const UINT32_MAX = 2 ** 32 - 1;

class ExpectedFailure {
  constructor(message) {
    this.message = message;
  }
}

function fail(message) {
  throw new ExpectedFailure(message);
}

function doubleFromHex(hex) {
  return Buffer.from(hex, 'hex').readDoubleBE(0);
}

function hexFromDouble(x) {
  const bytes = Buffer.alloc(8);
  bytes.writeDoubleBE(x);
  return bytes.toString('hex');
}

// Atoms decode to their Erlang text whichever form carries them: ATOM_EXT holds
// Latin-1 (what OTP writes below minor version 2), ATOM_UTF8_EXT holds UTF-8.
function atomValue(codePoints) {
  const text = String.fromCodePoint(...codePoints);
  switch (text) {
    case 'true': return true;
    case 'false': return false;
    case 'nil':
    case 'null': return null;
    default: return text;
  }
}

// Map keys become own data properties as JSON.parse makes them, so a key
// "__proto__" is a property like any other and never replaces the prototype.
function setOwnProperty(object, key, value) {
  Object.defineProperty(object, key, { value, enumerable: true, writable: true, configurable: true });
}

function decodedValue(desc) {
  const [type, ...fields] = desc;
  const recurse = (d) => decodedValue(d);
  switch (type) {
    case 'int': {
      const n = BigInt(fields[0]);
      return n >= INT32_MIN && n <= INT32_MAX ? Number(n) : n;
    }
    case 'float': return doubleFromHex(fields[0]);
    case 'atom': return atomValue(fields[0]);
    case 'bin': return Buffer.from(fields[0], 'base64').toString('utf8');
    case 'list':
    case 'tuple': return fields[0].map(recurse);
    case 'map': {
      // Pairs are in encoding order; each key becomes a property name, so of keys
      // naming one property the last pair wins.
      const object = {};
      for (const [key, value] of fields[0]) setOwnProperty(object, recurse(key), recurse(value));
      return object;
    }
    case 'pid': {
      const [node, id, serial, creation] = fields;
      return { node: recurse(node), id, serial, creation };
    }
    case 'port': {
      const [node, id, creation] = fields;
      return { node: recurse(node), id, creation };
    }
    case 'ref': {
      const [node, words, creation] = fields;
      return { node: recurse(node), creation, id: words };
    }
    case 'export': {
      const [mod, fun, arity] = fields;
      return { mod: recurse(mod), fun: recurse(fun), arity };
    }
    case 'improper': return fail('Invalid tail');
    case 'bits': return fail('Bit binary is not supported');
    case 'localfun': return fail('Unknown tag');
    default: throw new Error(`unknown description ${JSON.stringify(desc).slice(0, 80)}`);
  }
}

// { value } or { error: message }.
function expectedDecode(desc) {
  try {
    return { value: decodedValue(desc) };
  } catch (error) {
    if (error instanceof ExpectedFailure) return { error: error.message };
    throw error;
  }
}

function atomDescription(text) {
  return ['atom', Array.from(text, (c) => c.codePointAt(0))];
}

function binaryDescription(bytes) {
  return ['bin', Buffer.from(bytes).toString('base64')];
}

// Property names that the host hands over as numbers: array indices.
function isArrayIndex(key) {
  return /^(0|[1-9][0-9]*)$/.test(key) && Number(key) < UINT32_MAX;
}

function numberDescription(x) {
  if (!Number.isFinite(x)) fail('badarg');
  if (Number.isInteger(x) && x >= INT32_MIN && x <= UINT32_MAX) return ['int', String(x)];
  return ['float', hexFromDouble(x)];
}

function describeValue(v) {
  if (v === undefined || v === null) return atomDescription('nil');
  switch (typeof v) {
    case 'boolean': return atomDescription(String(v));
    case 'number': return numberDescription(v);
    case 'bigint': return ['int', v.toString()];
    case 'string': return binaryDescription(Buffer.from(v, 'utf8'));
    default: break;
  }
  if (Array.isArray(v)) {
    const elements = [];
    for (let i = 0; i < v.length; i += 1) elements.push(describeValue(v[i]));
    return ['list', elements];
  }
  const pairs = Object.getOwnPropertyNames(v).map((key) => [
    isArrayIndex(key) ? ['int', key] : binaryDescription(Buffer.from(key, 'utf8')),
    describeValue(v[key]),
  ]);
  return ['map', pairs];
}

// The description of the term Erlang must read from encode(v); a float Erlang
// cannot hold (NaN, infinities) makes the whole term unreadable.
function describeAsErlang(v) {
  try {
    return canonical(describeValue(v));
  } catch (error) {
    if (error instanceof ExpectedFailure) return ['error', error.message];
    throw error;
  }
}

// Map pairs sorted, so that descriptions compare whatever order a map was listed in.
function canonical(desc) {
  const [type, ...fields] = desc;
  if (type === 'list' || type === 'tuple') return [type, fields[0].map(canonical)];
  if (type === 'map') {
    const pairs = fields[0].map(([k, v]) => [canonical(k), canonical(v)]);
    pairs.sort((a, b) => (JSON.stringify(a[0]) < JSON.stringify(b[0]) ? -1 : 1));
    return [type, pairs];
  }
  return desc;
}

module.exports = {
  expectedDecode,
  setOwnProperty,
  describeAsErlang,
  canonical,
  hexFromDouble,
  isArrayIndex,
  INT32_MIN,
  INT32_MAX,
  UINT32_MAX,
};
