// decodeFirst and decodeMultiple take decode's options and give its types.
import { decodeFirst, decodeMultiple } from 'etfcodec';
import type { Term, ErlangTerm, FirstTerm, DecodeError, DecodeResult, DecodeOptions } from 'etfcodec';

type Equal<A, B> = (<X>() => X extends A ? 1 : 2) extends (<X>() => X extends B ? 1 : 2) ? true : false;
declare function assertTrue<T extends true>(): void;

const bytes = Buffer.from([131, 97, 1, 131, 97, 2]);

const first = decodeFirst(bytes);
assertTrue<Equal<typeof first, FirstTerm<Term>>>;
const used: number = first.used;

const asStrings = decodeMultiple(bytes, { bigintsAsStrings: true, maxElements: 1000 });
assertTrue<Equal<typeof asStrings, Term<string>[]>>;
const bounded = decodeMultiple(bytes, { maxInflatedLength: 1 << 20 });
assertTrue<Equal<typeof bounded, Term[]>>;
const model = decodeFirst(bytes, { erlangTypes: true, maxInflatedLength: Infinity });
assertTrue<Equal<typeof model.value, ErlangTerm>>;

// Options typed as DecodeOptions, or with a flag only known at run time, may give either.
assertTrue<Equal<DecodeResult<DecodeOptions>, Term<bigint | string>>>;
assertTrue<Equal<DecodeResult<{ bigintsAsStrings: boolean }>, Term<bigint | string>>>;
assertTrue<Equal<DecodeResult<{ bigintsAsStrings: false }>, Term>>;

// @ts-expect-error a limit is a number
decodeMultiple(bytes, { maxElements: '10' });

try {
  decodeMultiple(bytes);
} catch (error) {
  const fault = error as DecodeError;
  const where: number | undefined = fault.offset;
  const code: string = fault.code;
  void where, code;
}
void used;
