// The ES module face of the package. It re-exports the CommonJS entry so that `import`
// and `require` hand out the very same function objects and load the native module once.
import etfcodec from './index.js';

export const { decode, unpack, encode, pack } = etfcodec;
// Several terms back to back.
export const { decodeFirst, decodeMultiple } = etfcodec;
export default etfcodec;

// The Erlang term model of the `erlangTypes` option.
export const {
  Atom, Tuple, ImproperList, Float, BitString, TermMap, Pid, Port, Reference, ExternalFunction,
  atom, tuple, float, isAtom, isTuple, termEquals,
} = etfcodec;
// Framed streams and the Erlang port helper.
export const { PacketDecoder, PacketEncoder, ErlangPort, erlangPort } = etfcodec;
