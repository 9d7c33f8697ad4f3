// The term model's declarations, compiled with `tsc --strict --noEmit -p test/types`.
import {
  decode, encode, Atom, Tuple, ImproperList, Float, BitString, TermMap, Pid, Port, Reference,
  ExternalFunction, atom, tuple, float, isAtom, isTuple, termEquals,
} from 'etfcodec';
import type { EncodeError, ErlangTerm, Term } from 'etfcodec';

type Equal<A, B> = (<X>() => X extends A ? 1 : 2) extends (<X>() => X extends B ? 1 : 2) ? true : false;
declare function assertTrue<T extends true>(): void;
declare function expectType<T>(value: T): void;

const bytes = Buffer.from([131, 97, 1]);

// decode: the option picks the model, and bigintsAsStrings still picks how big integers come back.
assertTrue<Equal<ReturnType<typeof decode>, Term<bigint | string>>>;
const model = decode(bytes, { erlangTypes: true });
assertTrue<Equal<typeof model, ErlangTerm>>;
const modelText = decode(bytes, { erlangTypes: true, bigintsAsStrings: true });
assertTrue<Equal<typeof modelText, ErlangTerm<string>>>;
assertTrue<Equal<typeof decode extends (b: Uint8Array) => infer R ? R : never, Term<bigint | string>>>;
expectType<Term>(decode(bytes));
// The option as a value known only at run time.
declare const flag: boolean;
const decoded = decode(bytes, { erlangTypes: false });
assertTrue<Equal<typeof decoded, Term>>;
const either = decode(bytes, { erlangTypes: flag, maxElements: 10 });
assertTrue<Equal<typeof either, Term | ErlangTerm>>;
const eitherText = decode(bytes, { erlangTypes: flag, bigintsAsStrings: flag });
assertTrue<Equal<typeof eitherText, Term<bigint | string> | ErlangTerm<bigint | string>>>;
expectType<Buffer>(encode({ a: 1 }, { erlangTypes: false }));
expectType<Buffer>(encode(tuple(1), { erlangTypes: flag, compress: true }));

// Matching {reply, Ref, {ok, Result}}.
const myRef = new Reference('a@b', 1, [1, 2, 3]);
function resultOf(reply: ErlangTerm): ErlangTerm | undefined {
  if (!isTuple(reply, 3)) return undefined;
  const [tag, ref, body] = reply;
  if (tag !== atom('reply') || !termEquals(ref as Reference<Atom>, myRef)) return undefined;
  if (isTuple(body, 2) && isAtom(body[0], 'ok')) return body[1];
  return undefined;
}
resultOf(model);

// encode under the option takes the model, Buffers and Maps.
const map = new TermMap<number>([[atom('a'), 1], [tuple(1, 2), 2], ['k', 3]]);
expectType<number | undefined>(map.get(Buffer.from('k')));
expectType<Buffer>(encode(tuple(atom('reply'), myRef, tuple(atom('ok'), map)), { erlangTypes: true }));
expectType<Buffer>(encode(new Map<unknown, unknown>([[tuple(1), new Uint8Array(2)]]), { erlangTypes: true, compress: true }));
expectType<Buffer>(encode([float(1), new ImproperList([1], 2), new BitString(Buffer.from([1]), 3)], { erlangTypes: true }));
// The classes are objects, so the default mapping takes them too.
expectType<Buffer>(encode(tuple(1, 2)));
// A refusal says where the value was.
try {
  encode({ roles: [Symbol('x')] });
} catch (error) {
  const { code, path } = error as EncodeError;
  expectType<string>(code);
  expectType<string | undefined>(path);
}

const pid = new Pid('a@b', 1, 0, 0);
expectType<Atom>(pid.node);
const port = new Port(atom('a@b'), 2n ** 60n, 1);
expectType<number | bigint>(port.id);
const fn = new ExternalFunction('lists', 'map', 2);
expectType<Atom>(fn.fun);
const t: Tuple<number> = tuple(1, 2);
const [first, second] = t;
expectType<number | undefined>(first);
expectType<number>(new Float(1).value);
expectType<Atom>(new Atom('x'));
expectType<string>(atom('x').name);
// The plain objects of the default mapping keep their types.
const plainPid: Pid = { node: 'nonode@nohost', id: 1, serial: 0, creation: 0 };
if (pid instanceof Pid) expectType<Pid<Atom>>(pid);

// @ts-expect-error an atom name is a string
atom(1);
// @ts-expect-error the erlangTypes option is true or left out
decode(bytes, { erlangTypes: 1 });
// @ts-expect-error a function is no term, under the option too
encode(() => 1, { erlangTypes: true });
// @ts-expect-error a Pid's id is a number
new Pid('a@b', '1', 0, 0);

void [second, plainPid];
