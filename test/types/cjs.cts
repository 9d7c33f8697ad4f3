// The CommonJS view: `require('etfcodec')` has the same four functions and no default export.
import etfcodec = require('etfcodec');
import type { Term } from 'etfcodec';

const value: Term = etfcodec.decode(etfcodec.encode({ a: [1, 2n] }));
const asText: Term<string> = etfcodec.unpack(etfcodec.pack(1n), { bigintsAsStrings: true });
const same: typeof etfcodec.decode = etfcodec.unpack;
// @ts-expect-error there is no default export under require
etfcodec.default;

void [value, asText, same];
