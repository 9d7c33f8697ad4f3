// The framed streams and the port helper, as TypeScript sees them.
import { PacketDecoder, PacketEncoder, ErlangPort, erlangPort } from 'etfcodec';
import type { Term, PacketError } from 'etfcodec';

import { pipeline } from 'node:stream/promises';
import * as net from 'node:net';

declare function expectType<T>(value: T): void;

const socket = net.connect(4000);
const decoder = new PacketDecoder({ packet: 2, maxPacket: 1 << 20, bigintsAsStrings: true });
const encoder = new PacketEncoder({ packet: 4, compress: true });
await pipeline(socket, decoder, encoder, socket);
for await (const value of new PacketDecoder()) expectType<Term | undefined>(value);
new PacketDecoder({ erlangTypes: true, maxElements: 1000 }).pipe(new PacketEncoder({ erlangTypes: true }));
erlangPort({ decode: { erlangTypes: true }, encode: { erlangTypes: true, compress: true } });
const NIL: unique symbol = Symbol('nil');
new PacketDecoder({ nullValue: NIL });

const port = erlangPort({ nouseStdio: true, decode: { bigintsAsStrings: true }, encode: { compress: true } });
expectType<ErlangPort>(port);
for await (const request of port) port.write({ reply: request });
port.on('error', (error: PacketError) => expectType<string>(error.code));

// @ts-expect-error there is no {packet, 3}
new PacketDecoder({ packet: 3 });
// @ts-expect-error the port's codec options are grouped
erlangPort({ compress: true });
