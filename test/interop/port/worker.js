'use strict';
// A Node.js worker that Erlang runs as a port with {packet, 4}: it reads
// {request, Ref, #{op => Op, ...}} and answers {reply, Ref, {ok, Result}} or
// {reply, Ref, {error, Reason}}, written against the erlangTypes term model.

const { decode, encode, atom, tuple, isTuple } = require('../../..');

const OPTIONS = { erlangTypes: true };
const REQUEST = atom('request');
const REPLY = atom('reply');
const OK = atom('ok');
const ERROR = atom('error');
const OPS = {
  sum: (args) => args.get(atom('args')).reduce((total, n) => total + n, 0),
  echo: (args) => args.get(atom('value')),
  greet: (args) => Buffer.from(`hello, ${args.get('name').toString()}`),
};

function answer(request) {
  if (!isTuple(request, 3) || request[0] !== REQUEST) return tuple(ERROR, tuple(atom('bad_request'), request));
  const [, ref, args] = request;
  const op = args.get(atom('op'));
  const handler = op && Object.hasOwn(OPS, op.name) ? OPS[op.name] : undefined;
  const body = handler ? tuple(OK, handler(args)) : tuple(ERROR, tuple(atom('unknown_op'), op ?? atom('undefined')));
  return tuple(REPLY, ref, body);
}

function send(term) {
  const body = encode(term, OPTIONS);
  const header = Buffer.alloc(4);
  header.writeUInt32BE(body.length);
  process.stdout.write(Buffer.concat([header, body]));
}

// Frames may arrive split or several in one chunk.
let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
  while (pending.length >= 4 && pending.length >= 4 + pending.readUInt32BE(0)) {
    const length = pending.readUInt32BE(0);
    const frame = pending.subarray(4, 4 + length);
    pending = pending.subarray(4 + length);
    send(answer(decode(frame, OPTIONS)));
  }
});
