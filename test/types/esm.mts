// Compiled with `tsc --strict --noEmit -p test/types`: every line must type-check and every
// expected-error directive must meet a real error, so the declarations can neither loosen
// nor tighten unnoticed.
import etfcodec, { decode, unpack, encode, pack } from 'etfcodec';
import type { Term, Pid, Port, Reference, ExternalFunction, AtomText, Encodable } from 'etfcodec';

declare function expectType<T>(value: T): void;
type Equal<A, B> = (<X>() => X extends A ? 1 : 2) extends (<X>() => X extends B ? 1 : 2) ? true : false;
declare function assertTrue<T extends true>(): void;

const bytes = Buffer.from([131, 97, 1]);

// decode: the option picks how big integers come back.
const plain = decode(bytes);
const fromArray = decode(new Uint8Array(bytes));
const withFalse = decode(bytes, { bigintsAsStrings: false });
const withTrue = decode(bytes, { bigintsAsStrings: true });
declare const flag: boolean;
const withEither = decode(bytes, { bigintsAsStrings: flag });
assertTrue<Equal<typeof plain, Term>>;
assertTrue<Equal<typeof fromArray, Term>>;
assertTrue<Equal<typeof withFalse, Term>>;
assertTrue<Equal<ReturnType<typeof decode>, Term<bigint | string>>>;
assertTrue<Equal<typeof withTrue, Term<string>>>;
assertTrue<Equal<typeof withEither, Term<bigint | string>>>;
assertTrue<Equal<ReturnType<typeof encode>, Buffer>>;
expectType<Term>(decode(bytes, {}));
assertTrue<Equal<typeof unpack, typeof decode>>;
assertTrue<Equal<typeof etfcodec.decode, typeof decode>>;

// A BigInt cannot appear under bigintsAsStrings.
assertTrue<Equal<Extract<Term<string>, bigint>, never>>;
assertTrue<Equal<Extract<Term, bigint>, bigint>>;

// @ts-expect-error the option is a boolean
decode(bytes, { bigintsAsStrings: 1 });
// @ts-expect-error a string is not a buffer
decode('83 61 01');
// @ts-expect-error unknown option
decode(bytes, { compress: true });

// Narrowing a decoded value into the identifier shapes.
function describe(term: Term): string {
  if (typeof term === 'bigint') return term.toString();
  if (Array.isArray(term)) return `list of ${term.length}`;
  if (term !== null && typeof term === 'object') {
    if ('serial' in term) return `pid ${(term as Pid).id}.${(term as Pid).serial}`;
    if ('arity' in term) return `fun ${String((term as ExternalFunction).mod)}/${(term as ExternalFunction).arity}`;
  }
  return String(term);
}
describe(decode(bytes));

const pid: Pid = { node: 'nonode@nohost', id: 83, serial: 0, creation: 0 };
const port: Port = { node: null, id: 7, creation: 256 };
const ref: Reference = { node: true, creation: 1, id: [5, 4294967295] };
const fn: ExternalFunction = { mod: 'lists', fun: 'map', arity: 2 };
const atoms: AtomText[] = ['ok', true, false, null];
const terms: Term[] = [pid, port, ref, fn, 1, 'a', null, true, 5n, [1, [2]], { a: { b: [pid] } }];
// @ts-expect-error a Pid's id is a number
const badPid: Pid = { node: 'n', id: '1', serial: 0, creation: 0 };
// @ts-expect-error undefined never comes back from decode
const badTerm: Term = undefined;

// encode / pack: the values the encoder writes, interface-typed objects included.
interface Message { kind: string; body: { seq: number; tags: readonly string[] } }
const message: Message = { kind: 'ping', body: { seq: 1, tags: ['a'] } };
expectType<Buffer>(encode(message));
expectType<Buffer>(encode([undefined, null, true, 1.5, 'text', 2n ** 64n, new Date(), Buffer.from('x')]));
expectType<Buffer>(encode(decode(bytes)));
expectType<Buffer>(encode(terms, { compress: true }));
expectType<Buffer>(pack({ nested: { deeper: [1, 2, 3] } }, {}));
expectType<Buffer>(encode());
// Data fields named like Function's methods are plain data.
interface Invocation { call: string; apply: number; args: readonly number[] }
const invocation: Invocation = { call: 'sum', apply: 1, args: [1, 2] };
expectType<Buffer>(encode(invocation));
expectType<Buffer>(encode({ call: 'x', apply: 1 }));
expectType<Buffer>(encode([{ call: 'x' }]));
// An untyped value, as JSON.parse gives, still takes the options.
expectType<Buffer>(encode(JSON.parse('[1]'), { compress: true }));
const encodable: Encodable = message;
encode(encodable);
assertTrue<Equal<typeof pack, typeof encode>>;

// @ts-expect-error functions are refused
encode(() => 1);
declare const textOrCallback: string | (() => void);
// @ts-expect-error a value that may be a function is refused too
encode(textOrCallback);
// @ts-expect-error symbols are refused
encode(Symbol('s'));
// @ts-expect-error the option is a boolean
encode(1, { compress: 'yes' });

void [badPid, badTerm, atoms];
