/// <reference types="node" />

/**
 * The text of a decoded atom. Atoms become strings, except the four texts
 * `true`, `false` (booleans) and `nil`, `null` (null) — in identifier fields too.
 */
export type AtomText = string | boolean | null;

/**
 * A process identifier (PID_EXT, NEW_PID_EXT). `Pid` is the plain object of the default
 * mapping; `Pid<Atom>` is an instance of the class `Pid` (see "Erlang types" below).
 */
export interface Pid<Node = AtomText> {
  node: Node;
  id: number;
  serial: number;
  creation: number;
}

/**
 * A port (PORT_EXT, NEW_PORT_EXT, V4_PORT_EXT). Unlike a Pid it has no `serial`. A
 * V4_PORT_EXT id beyond 2^53 - 1 is a `bigint`.
 */
export interface Port<Node = AtomText, Id extends number | bigint = number> {
  node: Node;
  id: Id;
  creation: number;
}

/** A reference (REFERENCE_EXT, NEW_REFERENCE_EXT, NEWER_REFERENCE_EXT): `id` holds its 0 to 5 words. */
export interface Reference<Node = AtomText> {
  node: Node;
  creation: number;
  id: number[];
}

/** An external function, `fun Mod:Fun/Arity` (EXPORT_EXT). */
export interface ExternalFunction<Name = AtomText> {
  mod: Name;
  fun: Name;
  arity: number;
}

/**
 * A value that `decode` returns. `Big` is how big integers come back: `bigint` by
 * default, `string` (decimal text) under `{ bigintsAsStrings: true }`.
 *
 * - integers and floats: `number`; big integers: `Big`
 * - atoms: `string`, or `true` / `false` / `null` for true, false, nil and null
 * - binaries: `string` (UTF-8)
 * - lists, tuples, byte strings and `[]`: arrays (byte strings as arrays of numbers 0..255)
 * - maps: plain objects (keys become property names)
 * - pids, ports, references and external functions: the objects above
 */
export type Term<Big extends bigint | string = bigint> =
  | number
  | string
  | boolean
  | null
  | Big
  | Pid
  | Port<AtomText, number | bigint>
  | Reference
  | ExternalFunction
  | Term<Big>[]
  | { [key: string]: Term<Big> };

/** A `Term` whose big integers came back as decimal strings. */
export type TermWithBigintsAsStrings = Term<string>;

/**
 * Bounds for input from peers you do not control. Each applies to one term (to each term
 * of `decodeMultiple`); left out or `undefined`, or `Infinity`, it sets no bound.
 * @throws RangeError (code "InvalidOption") for a negative or fractional number, and
 * "number_expected" for a value that is no number.
 */
export interface DecodeLimits {
  /**
   * The bytes that the compressed envelopes of the term may declare together, as zlib's
   * `maxOutputLength` bounds what it inflates. An envelope past it fails with "Compressed
   * term exceeds maxInflatedLength" before anything is allocated or inflated.
   */
  maxInflatedLength?: number | undefined;
  /**
   * The elements of all lists, tuples and byte strings and the pairs of all maps of the
   * term, counted as their lengths are read. One past it fails with "Term exceeds
   * maxElements" before anything is reserved for them.
   */
  maxElements?: number | undefined;
}

export interface DecodeOptions extends DecodeLimits {
  /** Return big integers as decimal strings (`"-5"`) instead of `BigInt` values. */
  bigintsAsStrings?: boolean | undefined;
  /** The default mapping; `true` is `ErlangDecodeOptions`. */
  erlangTypes?: false | undefined;
}

export interface EncodeOptions {
  /** Wrap the term in the zlib-compressed envelope (tag 80). */
  compress?: boolean | undefined;
  /** The default mapping; `true` is `ErlangEncodeOptions`. */
  erlangTypes?: false | undefined;
}

/** `decode`'s options where `erlangTypes` is known only when the program runs. */
export interface AnyDecodeOptions extends DecodeLimits {
  bigintsAsStrings?: boolean | undefined;
  erlangTypes?: boolean | undefined;
}

/** `encode`'s options where `erlangTypes` is known only when the program runs. */
export interface AnyEncodeOptions {
  compress?: boolean | undefined;
  erlangTypes?: boolean | undefined;
}

/**
 * What `encode` accepts. Objects other than arrays are written as maps of their own
 * string-keyed properties (a Buffer, Date or class instance included). Symbols and
 * functions are refused at run time, and so is any value inside 255 nested arrays or
 * objects (255 nested empty arrays still encode).
 */
export type Encodable =
  | undefined
  | null
  | boolean
  | number
  | string
  | bigint
  | readonly Encodable[]
  | EncodableObject;

/**
 * Any object, interface-typed objects included. Property values are not checked by the
 * compiler (interfaces carry no index signature to check them against); a function or
 * symbol among them is refused at run time. `encode` itself refuses a function given
 * as the value.
 */
export interface EncodableObject {
  readonly [key: string]: any;
}

/**
 * What follows `encode`'s value: the options, or, when the value's type may be a
 * function, a parameter no argument can fill, so that such a call does not compile.
 * Checking the value's type here rather than in `Encodable` keeps objects whose data
 * properties are named `call` or `apply` encodable.
 */
export type EncodeArguments<T, Options extends unknown[] = [options?: EncodeOptions]> = 0 extends 1 & T
  ? Options
  : [Extract<T, (...args: any[]) => any>] extends [never]
    ? Options
    : [functionsAreNotSupported: never];

// Under `erlangTypes` (the term model, declared at the end of this file).
export declare function decode(buffer: Uint8Array, options: ErlangDecodeOptions & { bigintsAsStrings: true }): ErlangTerm<string>;
export declare function decode(buffer: Uint8Array, options: ErlangDecodeOptions & { bigintsAsStrings?: false | undefined }): ErlangTerm;
export declare function decode(buffer: Uint8Array, options: ErlangDecodeOptions): ErlangTerm<bigint | string>;
export declare function encode<T extends ErlangEncodable>(value: T, ...options: EncodeArguments<T, [options: ErlangEncodeOptions]>): Buffer;

/**
 * Decodes one term behind the version byte 131, plain or compressed.
 * @throws Error with a message such as "WrongFormatVersion" or "Unknown tag".
 */
export declare function decode(buffer: Uint8Array, options: DecodeOptions & { bigintsAsStrings: true }): Term<string>;
export declare function decode(buffer: Uint8Array, options?: DecodeOptions & { bigintsAsStrings?: false | undefined }): Term;
/** Either mapping, as `erlangTypes` turns out when the program runs. */
export declare function decode<O extends AnyDecodeOptions & { erlangTypes: boolean }>(buffer: Uint8Array, options: O): DecodeResult<O>;
export declare function decode(buffer: Uint8Array, options?: DecodeOptions): Term<bigint | string>;

/** `decode` under another name (a distinct function that behaves the same). */
export declare const unpack: typeof decode;

/**
 * What `decode`, `decodeFirst` and `decodeMultiple` throw. Every Error of this package
 * has `code`, the stable name of its message (the README's Errors table lists them).
 */
export interface DecodeError extends Error {
  code: string;
  /**
   * Where in the input the fault was found: the byte it starts at (a tag, a length
   * field, a byte past the term), or where the input ran out. For a fault inside a
   * compressed term, the offset of that term's envelope (tag 80).
   */
  offset?: number;
  /** For a fault inside a compressed term: its offset in the inflated bytes. */
  inflatedOffset?: number;
}

/** How big integers come back for options of type `O`, as `decode`'s overloads say. */
export type BigintsFor<O> = 'bigintsAsStrings' extends keyof O
  ? O[keyof O & 'bigintsAsStrings'] extends true
    ? string
    : O[keyof O & 'bigintsAsStrings'] extends false | undefined
      ? bigint
      : bigint | string
  : bigint;

/** What `decode` returns for options of type `O`. */
export type DecodeResult<O> = O extends { erlangTypes: true } ? ErlangTerm<BigintsFor<O>>
  : 'erlangTypes' extends keyof O
    ? O[keyof O & 'erlangTypes'] extends false | undefined
      ? Term<BigintsFor<O>>
      : Term<BigintsFor<O>> | ErlangTerm<BigintsFor<O>>
    : Term<BigintsFor<O>>;

/** The term at the front of a buffer, and how many bytes of the buffer it took. */
export interface FirstTerm<T> {
  value: T;
  /** The term's bytes, its version byte included: where the next term would start. */
  used: number;
}

/**
 * Decodes the one term at the front of `buffer`, which may go on with anything, as
 * Erlang's `binary_to_term(Binary, [used])` does. A compressed term ends with its zlib
 * stream. Fails as `decode` fails, except that bytes behind the term are not looked at.
 */
export declare function decodeFirst<O extends AnyDecodeOptions = {}>(
  buffer: Uint8Array, options?: O): FirstTerm<DecodeResult<O>>;

/**
 * Decodes every term of `buffer`, back to back, each behind its own version byte (an
 * empty buffer holds none). The first fault fails the call; its `offset` counts from the
 * start of `buffer`.
 */
export declare function decodeMultiple<O extends AnyDecodeOptions = {}>(
  buffer: Uint8Array, options?: O): DecodeResult<O>[];

/**
 * What `encode` throws: `code` is the stable name of the message (the README's Errors
 * table lists them); a refusal of a value adds `path`, where that value is in the one
 * given, as JavaScript would reach it (`user.roles[2]`, `get(atom('k'))[0]`; `''` for
 * the value itself).
 */
export interface EncodeError extends Error {
  code: string;
  path?: string;
}

/**
 * Encodes one value as a term behind the version byte 131.
 * @throws EncodeError "Symbols are not supported", "Functions are not supported",
 * "Externals are not supported", "Reached nesting limit", "boolean_expected" (an option
 * that is not a boolean), "OutOfMemory" or "Failed to compress"; "WrongTag" or
 * "SignificantBitError" for an instance of a term class whose field was changed to one
 * its term cannot hold; "An instance of a term class must be made by its constructor"
 * (code "UnconstructedTerm") for an object made from such a class's prototype alone;
 * "The atom is too long to encode: {length} bytes of UTF-8" (code "InvalidAtomName",
 * {length} the number) for an atom name of more than 65535 bytes of UTF-8; a `null`
 * options argument throws the host's TypeError
 * "Cannot convert undefined or null to object".
 */
export declare function encode<T extends Encodable>(value?: T, ...options: EncodeArguments<T>): Buffer;
/** Either mapping, as `erlangTypes` turns out when the program runs. */
export declare function encode<T extends ErlangEncodable>(value: T, ...options: EncodeArguments<T, [options: AnyEncodeOptions]>): Buffer;

/** `encode` under another name (a distinct function that behaves the same). */
export declare const pack: typeof encode;

// ---------------------------------------------------------------------------------------
// Erlang types: the term model of the `erlangTypes` option.

/**
 * An atom. There is one `Atom` per name while it is in use, so `===` compares atoms:
 * `new Atom('ok') === atom('ok')`. Under `erlangTypes`, true and false stay booleans.
 */
export declare class Atom {
  /** @throws TypeError for a name that is no string; RangeError beyond 255 characters or for a lone surrogate (code "InvalidAtomName"). */
  constructor(name: string);
  readonly name: string;
  toString(): string;
  toJSON(): string;
}

/** A tuple: an Array, so indexing and destructuring work. Make one with `tuple(...)` or `Tuple.of(...)`. */
export declare class Tuple<T = ErlangTerm> extends Array<T> {}

/** `[e1, …, en | tail]`: a list whose tail is no list. */
export declare class ImproperList<T = ErlangTerm> {
  /** @throws TypeError when `elements` is empty or `tail` is a list (code "InvalidTermField"). */
  constructor(elements: readonly T[], tail: T);
  elements: T[];
  tail: T;
}

/** A float that JavaScript would take for an integer (1.0, -0.0); other floats are plain numbers. */
export declare class Float {
  constructor(value: number);
  value: number;
  valueOf(): number;
  toJSON(): number;
}

/** A bitstring: `bits` (1 to 7) of the last byte used, from its most significant bit. */
export declare class BitString {
  constructor(bytes: Uint8Array, bits: number);
  readonly bytes: Buffer;
  readonly bits: number;
  /** The number of bits: 8 × (bytes − 1) + bits. */
  readonly bitLength: number;
}

/** What a `TermMap` takes as a key: any term, with JavaScript values as `encode` maps them. */
export type TermKey = ErlangEncodable;

/**
 * A map whose keys are terms, compared as Erlang compares them (`=:=`): `get('name')` and
 * `get(Buffer.from('name'))` find the binary key, `get(atom('name'))` the atom key,
 * `get(tuple(1, 2))` the key `{1,2}`. Keys come back as `decode` makes them under
 * `erlangTypes`: binaries as Buffers, atoms as Atoms or booleans; other keys as given.
 */
export declare class TermMap<V = ErlangTerm> implements Iterable<[ErlangTerm, V]> {
  constructor(entries?: Iterable<readonly [TermKey, V]> | null);
  readonly size: number;
  get(key: TermKey): V | undefined;
  has(key: TermKey): boolean;
  set(key: TermKey, value: V): this;
  delete(key: TermKey): boolean;
  clear(): void;
  entries(): IterableIterator<[ErlangTerm, V]>;
  keys(): IterableIterator<ErlangTerm>;
  values(): IterableIterator<V>;
  forEach(callback: (value: V, key: ErlangTerm, map: TermMap<V>) => void, thisArg?: unknown): void;
  [Symbol.iterator](): IterableIterator<[ErlangTerm, V]>;
}

/** The class of `Pid<Atom>`: `new Pid(node, id, serial, creation)`, fields 0..2^32 − 1. */
export declare const Pid: {
  new (node: Atom | string, id: number, serial: number, creation: number): Pid<Atom>;
  readonly prototype: Pid<Atom>;
};

/** The class of `Port<Atom, number | bigint>`: the id is a number where safe, else a bigint. */
export declare const Port: {
  new (node: Atom | string, id: number | bigint, creation: number): Port<Atom, number | bigint>;
  readonly prototype: Port<Atom, number | bigint>;
};

/**
 * The class of `Reference<Atom>`: 0 to 5 id words, least significant first (0 as decode
 * gives a reference of no words).
 * @throws RangeError or TypeError (code "InvalidTermField") for a field its term cannot hold.
 */
export declare const Reference: {
  new (node: Atom | string, creation: number, id: readonly number[]): Reference<Atom>;
  readonly prototype: Reference<Atom>;
};

/** The class of `ExternalFunction<Atom>`: `fun mod:fun/arity`. */
export declare const ExternalFunction: {
  new (mod: Atom | string, fun: Atom | string, arity: number): ExternalFunction<Atom>;
  readonly prototype: ExternalFunction<Atom>;
};

/**
 * A value that `decode` returns under `{ erlangTypes: true }`; `Big` as for `Term`.
 *
 * - integers: `number` where they are safe integers, `Big` beyond; floats: `number`, or `Float`
 *   where the number would be taken for an integer (1.0, -0.0)
 * - atoms: `Atom`, true and false as booleans
 * - binaries: `Buffer`; bitstrings: `BitString`
 * - lists and byte strings: arrays; improper lists: `ImproperList`; tuples: `Tuple`
 * - maps: `TermMap`; pids, ports, references, external functions: their classes
 */
export type ErlangTerm<Big extends bigint | string = bigint> =
  | number
  | Big
  | boolean
  | Float
  | Atom
  | Buffer
  | BitString
  | ErlangTerm<Big>[]
  | Tuple<ErlangTerm<Big>>
  | ImproperList<ErlangTerm<Big>>
  | TermMap<ErlangTerm<Big>>
  | Pid<Atom>
  | Port<Atom, number | bigint>
  | Reference<Atom>
  | ExternalFunction<Atom>;

/** What `encode` takes under `{ erlangTypes: true }`: the model, and what `Encodable` takes. */
export type ErlangEncodable =
  | Encodable
  | ErlangTerm
  | ArrayBufferView
  | ReadonlyMap<unknown, unknown>
  | readonly ErlangEncodable[];

export interface ErlangDecodeOptions extends DecodeLimits {
  /** Decode into the term model: atoms, tuples, Buffers, TermMaps and the identifier classes. */
  erlangTypes: true;
  bigintsAsStrings?: boolean | undefined;
}

export interface ErlangEncodeOptions {
  /** Buffers and typed arrays encode as binaries, Maps as maps with any keys, safe integers as integers. */
  erlangTypes: true;
  compress?: boolean | undefined;
}


/** The atom of this name: the same object for the same name while it is in use. */
export declare function atom(name: string | Atom): Atom;
/** A tuple of the elements: `tuple(atom('ok'), 1)` is `{ok, 1}`. */
export declare function tuple<T extends unknown[]>(...elements: T): Tuple<T[number]>;
/** A float of this value, also where the number is integral: `float(1)` is `1.0`. */
export declare function float(value: number): Float;
/** Whether the value is an atom (booleans are the atoms true and false), and of this name if given. */
export declare function isAtom(value: unknown, name?: string): value is Atom | boolean;
/** Whether the value is a tuple, and of this arity if given. */
export declare function isTuple(value: unknown, arity?: number): value is Tuple;
/** Whether two values are the same term, as Erlang's `=:=` says, under the `erlangTypes` encoding. */
export declare function termEquals(a: TermKey, b: TermKey): boolean;
// ---- Framed streams and the Erlang port helper ----

import type { Duplex, Transform, TransformOptions, DuplexOptions } from 'node:stream';

/** The length header of Erlang's `{packet, N}` option: 1, 2 or 4 big-endian bytes. */
export type PacketSize = 1 | 2 | 4;

/** Options of both packet streams that are the stream's own. */
export interface PacketStreamOptions<Carrier> extends Pick<TransformOptions, 'highWaterMark' | 'readableHighWaterMark' | 'writableHighWaterMark' | 'signal'> {
  /** The length header's size in bytes (default 4). */
  packet?: PacketSize | undefined;
  /**
   * The longest term in bytes. PacketDecoder's default is 64 MiB; `Infinity` lifts it
   * (a {packet, 1} or {packet, 2} header still bounds the length).
   */
  maxPacket?: number | undefined;
  /**
   * What stands for a term that decodes to `null` (the atoms nil and null), which an
   * object-mode stream cannot carry. Default `undefined`. PacketEncoder writes it as nil.
   */
  nullValue?: Carrier;
}

/** A failure of the framing: `code` "PacketTooLarge" or "PacketTruncated". */
export interface PacketError extends Error {
  code: 'PacketTooLarge' | 'PacketTruncated';
  /** The number of the frame, counting from 0 (PacketDecoder and ErlangPort only). */
  packetIndex?: number;
  /** The offset of the frame's length header in the byte stream. */
  packetOffset?: number;
}

/**
 * A decode failure of one frame: the `decode` error itself, with where the frame was and
 * its bytes.
 */
export interface PacketDecodeError extends Error {
  packetIndex: number;
  packetOffset: number;
  packet: Buffer;
}

/**
 * Bytes in, terms out: a Transform whose readable side is in object mode (its values are
 * `Term`s, with `nullValue` in place of null). Its other options are those of `decode`. It fails with a `PacketError` or a `PacketDecodeError`
 * only once every value before the fault has been read.
 */
export declare class PacketDecoder<Carrier = undefined> extends Transform {
  constructor(options?: PacketStreamOptions<Carrier> & AnyDecodeOptions);
}

/** Values in (object mode), `{packet, N}` framed terms out. Its other options are those of `encode`. */
export declare class PacketEncoder<Carrier = undefined> extends Transform {
  constructor(options?: PacketStreamOptions<Carrier> & AnyEncodeOptions);
}

export interface ErlangPortOptions<Carrier> extends Pick<DuplexOptions, 'highWaterMark'> {
  packet?: PacketSize | undefined;
  /** The longest term read, in bytes (default 64 MiB). */
  maxPacket?: number | undefined;
  nullValue?: Carrier;
  /** Read from file descriptor 3 and write to 4, as `open_port(…, [nouse_stdio])` sets up. */
  nouseStdio?: boolean | undefined;
  /**
   * When the port runs on standard input and output, console output and `process.stdout`
   * are moved to standard error (default true).
   */
  redirectConsole?: boolean | undefined;
  /**
   * Keep the writable side open when Erlang's side has ended (default false: it ends once
   * every request has been read, and later replies are dropped).
   */
  allowHalfOpen?: boolean | undefined;
  /** Streams to use instead of standard input and output (both or neither). */
  input?: NodeJS.ReadableStream | undefined;
  output?: NodeJS.WritableStream | undefined;
  /** Options for each `decode` of a term read. */
  decode?: AnyDecodeOptions | undefined;
  /** Options for each `encode` of a value written. */
  encode?: AnyEncodeOptions | undefined;
}

/**
 * The Node.js side of an Erlang port: an object-mode Duplex. Reading gives the terms
 * Erlang sends; writing sends a term back. It ends when Erlang closes the port.
 */
export declare class ErlangPort<Carrier = undefined> extends Duplex {
  constructor(options?: ErlangPortOptions<Carrier>);
}

/** `new ErlangPort(options)`. */
export declare function erlangPort<Carrier = undefined>(options?: ErlangPortOptions<Carrier>): ErlangPort<Carrier>;
