/// <reference types="node" />

/**
 * The text of a decoded atom. Atoms become strings, except the four texts
 * `true`, `false` (booleans) and `nil`, `null` (null) — in identifier fields too.
 */
export type AtomText = string | boolean | null;

/** A process identifier (PID_EXT, NEW_PID_EXT). */
export interface Pid {
  node: AtomText;
  id: number;
  serial: number;
  creation: number;
}

/** A port (PORT_EXT, NEW_PORT_EXT). Unlike a Pid it has no `serial`. */
export interface Port {
  node: AtomText;
  id: number;
  creation: number;
}

/** A reference (REFERENCE_EXT, NEW_REFERENCE_EXT, NEWER_REFERENCE_EXT): `id` holds 0 to 3 words. */
export interface Reference {
  node: AtomText;
  creation: number;
  id: number[];
}

/** An external function, `fun Mod:Fun/Arity` (EXPORT_EXT). */
export interface ExternalFunction {
  mod: AtomText;
  fun: AtomText;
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
  | Port
  | Reference
  | ExternalFunction
  | Term<Big>[]
  | { [key: string]: Term<Big> };

/** A `Term` whose big integers came back as decimal strings. */
export type TermWithBigintsAsStrings = Term<string>;

export interface DecodeOptions {
  /** Return big integers as decimal strings (`"-5"`) instead of `BigInt` values. */
  bigintsAsStrings?: boolean | undefined;
}

export interface EncodeOptions {
  /** Wrap the term in the zlib-compressed envelope (tag 80). */
  compress?: boolean | undefined;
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
export type EncodeArguments<T> = 0 extends 1 & T
  ? [options?: EncodeOptions]
  : [Extract<T, (...args: any[]) => any>] extends [never]
    ? [options?: EncodeOptions]
    : [functionsAreNotSupported: never];

/**
 * Decodes one term behind the version byte 131, plain or compressed.
 * @throws Error with a message such as "WrongFormatVersion" or "Unknown tag".
 */
export declare function decode(buffer: Uint8Array, options: DecodeOptions & { bigintsAsStrings: true }): Term<string>;
export declare function decode(buffer: Uint8Array, options?: DecodeOptions & { bigintsAsStrings?: false | undefined }): Term;
export declare function decode(buffer: Uint8Array, options?: DecodeOptions): Term<bigint | string>;

/** The same function as `decode`. */
export declare const unpack: typeof decode;

/**
 * Encodes one value as a term behind the version byte 131.
 * @throws Error "Symbols are not supported", "Functions are not supported",
 * "Externals are not supported", "Reached nesting limit", "boolean_expected" (an option
 * that is not a boolean), "OutOfMemory" or "Failed to compress"; a `null` options
 * argument throws the host's TypeError "Cannot convert undefined or null to object".
 */
export declare function encode<T extends Encodable>(value?: T, ...options: EncodeArguments<T>): Buffer;

/** The same function as `encode`. */
export declare const pack: typeof encode;
