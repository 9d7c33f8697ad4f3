'use strict';
// The codecs compared, each prepared for one payload: its own bytes of the payload
// (decode input) and the value it encodes. JSON has no BigInt, so for JSON the big
// integers travel as decimal strings; every other codec gets the payload as it is.
const v8 = require('node:v8');
const zlib = require('node:zlib');
const { recordDecode, recordTapeDecode, recordEncode } = require('./host_calls');
const { termToBinary } = require('./term_writer');

function jsonSafe(value) {
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return value.map(jsonSafe);
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value)) out[key] = jsonSafe(value[key]);
    return out;
  }
  return value;
}

// Peers of the compressed envelope get the same zlib level (6) on their own bytes.
function withZlib(payload, encode, decode) {
  if (!payload.compressed) return { encode, decode };
  return {
    encode: (value) => zlib.deflateSync(encode(value)),
    decode: (bytes) => decode(zlib.inflateSync(bytes)),
  };
}

function generic(name, payload, value, encodeRaw, decodeRaw) {
  const { encode, decode } = withZlib(payload, encodeRaw, decodeRaw);
  // A copy: msgpackr may hand out a view of its reusable output buffer.
  const bytes = Buffer.from(encode(value));
  return { name, bytes, encode: () => encode(value), decode: () => decode(bytes) };
}

function loadMsgpackr() {
  try {
    const { Packr } = require('msgpackr');
    return new Packr({ useRecords: false });
  } catch {
    console.error('msgpackr not installed (npm install --prefix bench); its rows are left out');
    return null;
  }
}

function createCodecs({ etfcodec, floor }) {
  const packr = loadMsgpackr();
  const list = [];

  list.push({
    name: 'etfcodec',
    prepare(payload) {
      const options = payload.compressed ? { compress: true } : undefined;
      return {
        bytes: payload.etf,
        encode: () => etfcodec.encode(payload.value, options),
        decode: () => etfcodec.decode(payload.etf),
      };
    },
  });

  // The add-on's own encoder, which the package's encode replaced and keeps as the
  // reference: encode only, since both decode through the same function.
  if (etfcodec.native) {
    list.push({
      name: 'native',
      prepare(payload) {
        const options = payload.compressed ? { compress: true } : undefined;
        return { bytes: payload.etf, encode: () => etfcodec.native.encode(payload.value, options) };
      },
    });
  }

  if (floor) {
    // The tape decoder's calls need its collector, and a builder: one that does nothing,
    // since building is the codec's own work, not the host's. The collector is the
    // bench's own, doing what the builder's does: a second builder made in this process
    // would slow the package's own (the engine specialises a builder's code while its
    // functions have one closure each, as they have in a program that only decodes).
    floor.setTapeFunctions(() => null, (...values) => values, new ArrayBuffer(8));
    list.push({
      name: 'floor',
      prepare(payload) {
        // Every payload is long enough for the tape, the package's default decode.
        const decodeTape = payload.etf.length >= 48 ? recordTapeDecode(payload.etf) : recordDecode(payload.etf);
        const plain = termToBinary(payload.value);
        const options = payload.compressed ? { compress: true } : undefined;
        const encodeTape = recordEncode(payload.value, plain, payload.etf, { compress: payload.compressed });
        return {
          bytes: payload.etf,
          hostCalls: { decode: decodeTape.counts, encode: encodeTape.counts },
          encode: () => floor.replay(payload.value, encodeTape.tape, encodeTape.pool, options),
          decode: () => floor.replay(payload.etf, decodeTape.tape, decodeTape.pool, undefined),
        };
      },
    });
  }

  list.push({
    name: 'JSON',
    prepare: (payload) => generic('JSON', payload, jsonSafe(payload.value),
      (v) => Buffer.from(JSON.stringify(v)), (b) => JSON.parse(b.toString())),
  });
  list.push({
    name: 'v8',
    prepare: (payload) => generic('v8', payload, payload.value, v8.serialize, v8.deserialize),
  });
  if (packr) {
    list.push({
      name: 'msgpackr',
      prepare: (payload) => generic('msgpackr', payload, payload.value,
        (v) => packr.pack(v), (b) => packr.unpack(b)),
    });
  }
  return list;
}

module.exports = { createCodecs, jsonSafe };
