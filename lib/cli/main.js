'use strict';
// The `etfcodec` command: decode, encode and inspect terms from files or standard input.
// Every failure ends as one line on standard error and a nonzero exit code.

const fs = require('node:fs');
const util = require('node:util');

const EXIT_FAILURE = 1;
const EXIT_USAGE = 2;

const HEX_FORMS = `--hex reads any of: hexadecimal digits (whitespace allowed), an xxd or
hexdump -C dump, 0x-prefixed bytes (0x83, 0x68 ... or a C array from xxd -i),
or Erlang's binary syntax <<131,104,...>>.`;

const HELP = {
  tool: `Usage: etfcodec <command> [options] [FILE|-]

Converts between the Erlang External Term Format and JavaScript values.
Reads FILE, or standard input when FILE is - or left out.

Commands:
  decode    show the JavaScript value of a term
  encode    write the term of a JSON value, or of Erlang text (--erlang)
  inspect   show a term in Erlang syntax, without the native module

Options:
  -h, --help     show help (also: etfcodec <command> --help)
  -v, --version  show the version

Examples:
  etfcodec decode reply.etf
  echo '{"ok":[1,2,3]}' | etfcodec encode --hex
  etfcodec inspect reply.etf | etfcodec encode --erlang > copy.etf
  etfcodec inspect --offsets --hex dump.txt`,

  decode: `Usage: etfcodec decode [options] [FILE|-]

Decodes the term of the input, or each of several back to back, and prints
the JavaScript value that decode() returns for it.

Options:
  --json                print JSON instead (big integers as strings)
  --bigints-as-strings  decode big integers as decimal strings
  --hex                 read bytes written as text (see below)
  -h, --help            show this help

${HEX_FORMS}`,

  encode: `Usage: etfcodec encode [options] [FILE|-]

Reads one JSON value and writes the bytes of its term to standard output.

Options:
  --erlang    read a term in Erlang syntax instead, as inspect prints it:
              {ok,[1|2]}, 'quoted atom', <<"text">>, #{k => v}, 16#ff, 1.0,
              <node@host.85.0>, #Ref<node@host.3.2.1>, fun m:f/1 (pids, ports
              and references get creation 0: inspect does not show it)
  --compress  write the zlib-compressed envelope
  --hex       write hexadecimal text instead of bytes
  -h, --help  show this help`,

  inspect: `Usage: etfcodec inspect [options] [FILE|-]

Prints the term of the input, or each of several back to back, in Erlang
syntax: tuples, atoms, improper lists, binaries, pids,
references, ports and funs, as the Erlang shell shows them (a pid's node is
shown in place of the shell's node number). Compressed terms are opened.

Options:
  --offsets   list every term with its byte offset and tag name
  --hex       read bytes written as text (see below)
  -h, --help  show this help

${HEX_FORMS}`,
};

const COMMAND_OPTIONS = {
  decode: {
    json: { type: 'boolean' },
    'bigints-as-strings': { type: 'boolean' },
    hex: { type: 'boolean' },
  },
  encode: {
    erlang: { type: 'boolean' },
    compress: { type: 'boolean' },
    hex: { type: 'boolean' },
  },
  inspect: {
    offsets: { type: 'boolean' },
    hex: { type: 'boolean' },
  },
};

const HELP_OPTION = { help: { type: 'boolean', short: 'h' } };

// A failure the user caused: shown as one line, never with a stack trace.
class CliError extends Error {
  constructor(message, exitCode = EXIT_FAILURE) {
    super(message);
    this.exitCode = exitCode;
  }
}

function usageError(message, command) {
  const hint = command ? `etfcodec ${command} --help` : 'etfcodec --help';
  return new CliError(`${message} (see '${hint}')`, EXIT_USAGE);
}

function parseCommandLine(command, args) {
  try {
    return util.parseArgs({ args, options: { ...COMMAND_OPTIONS[command], ...HELP_OPTION }, allowPositionals: true, strict: true });
  } catch (error) {
    const option = /'([^']+)'/.exec(error.message);
    if (error.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION') throw usageError(`unknown option '${option ? option[1] : ''}'`, command);
    throw usageError(error.message.split('\n')[0], command);
  }
}

async function readInput(source, io) {
  if (source === undefined || source === '-') {
    if (io.stdin.isTTY) throw usageError('no input: give a FILE or pipe data to standard input');
    return readStream(io.stdin);
  }
  return readFile(source, `'${source}'`);
}

// Standard input as a stream: a synchronous read of a non-blocking pipe can fail with EAGAIN.
async function readStream(stream) {
  const chunks = [];
  try {
    for await (const chunk of stream) chunks.push(chunk);
  } catch (error) {
    throw new CliError(`cannot read standard input: ${error.message}`);
  }
  return Buffer.concat(chunks);
}

function readFile(pathOrDescriptor, name) {
  try {
    return fs.readFileSync(pathOrDescriptor);
  } catch (error) {
    const reasons = { ENOENT: 'no such file', EISDIR: 'is a directory', EACCES: 'permission denied' };
    throw new CliError(`cannot read ${name}: ${reasons[error.code] || error.message}`);
  }
}

function parseHex(bytes) {
  const { parseByteText, ByteTextError } = require('./byte-text');
  try {
    return parseByteText(bytes);
  } catch (error) {
    if (error instanceof ByteTextError) throw new CliError(error.message);
    throw error;
  }
}

function loadCodec() {
  try {
    return require('../index.js');
  } catch (error) {
    throw new CliError(error.message.replace(/\s*\n\s*/g, ' '));
  }
}

// A decode failure says where, as inspect does: its offset, and inside a compressed term
// the offset in the inflated bytes.
function callCodec(operation) {
  try {
    return operation();
  } catch (error) {
    if (typeof error.offset !== 'number') throw new CliError(error.message);
    const inside = error.inflatedOffset === undefined ? '' : ` (inflated offset ${error.inflatedOffset})`;
    throw new CliError(`offset ${error.offset}${inside}: ${error.message}`);
  }
}

function bigintsAsText(key, value) {
  return typeof value === 'bigint' ? value.toString() : value;
}

async function runDecode(values, positionals, io) {
  const codec = loadCodec();
  const input = await readInput(positionals[0], io);
  const bytes = values.hex ? parseHex(input) : input;
  const options = values['bigints-as-strings'] ? { bigintsAsStrings: true } : undefined;
  // Terms back to back print one after the other; an empty input is still an error.
  const terms = callCodec(() => (bytes.length === 0 ? [codec.decode(bytes, options)] : codec.decodeMultiple(bytes, options)));
  const colors = Boolean(io.stdout.isTTY) && !('NO_COLOR' in process.env);
  for (const value of terms) {
    if (values.json) {
      io.write(`${JSON.stringify(value, bigintsAsText, 2) ?? 'null'}\n`);
    } else {
      io.write(`${util.inspect(value, { depth: Infinity, maxArrayLength: Infinity, maxStringLength: Infinity, breakLength: 80, colors })}\n`);
    }
  }
}

async function runEncode(values, positionals, io) {
  const codec = loadCodec();
  const input = (await readInput(positionals[0], io)).toString('utf8').replace(/^\uFEFF/, '');
  const term = values.erlang ? encodeErlangText(codec, input, values.compress) : encodeJson(codec, input, values.compress);
  if (values.hex) {
    io.write(`${term.toString('hex')}\n`);
  } else if (io.stdout.isTTY) {
    throw new CliError('refusing to write binary data to a terminal: redirect the output or use --hex');
  } else {
    io.write(term);
  }
}

function encodeJson(codec, input, compress) {
  let value;
  try {
    value = JSON.parse(input);
  } catch (error) {
    throw new CliError(`invalid JSON: ${error.message}`);
  }
  return callCodec(() => codec.encode(value, compress ? { compress: true } : undefined));
}

function encodeErlangText(codec, input, compress) {
  const { parseErlangTerm, ErlangSyntaxError } = require('./erlang-parse');
  let term;
  try {
    term = parseErlangTerm(input);
  } catch (error) {
    if (error instanceof ErlangSyntaxError) throw new CliError(`invalid Erlang term: ${error.message}`);
    throw error;
  }
  return callCodec(() => codec.encode(term, compress ? { erlangTypes: true, compress: true } : { erlangTypes: true }));
}

async function runInspect(values, positionals, io) {
  const { walkTerms, TermError } = require('./term-walker');
  const { erlangText, offsetLines } = require('./erlang-text');
  const input = await readInput(positionals[0], io);
  const bytes = values.hex ? parseHex(input) : input;
  let terms;
  try {
    terms = walkTerms(bytes);
  } catch (error) {
    if (error instanceof TermError) throw new CliError(`${error.location}: ${error.message}`);
    throw error;
  }
  for (const { start, term } of terms) {
    io.write(`${values.offsets ? offsetLines(term, start).join('\n') : erlangText(term)}\n`);
  }
}

const COMMANDS = { decode: runDecode, encode: runEncode, inspect: runInspect };

function version() {
  return require('../../package.json').version;
}

async function dispatch(args, io) {
  const [first, ...rest] = args;
  if (first === undefined) throw usageError('missing command');
  if (first === '-h' || first === '--help' || first === 'help') {
    const topic = first === 'help' && COMMANDS[rest[0]] ? rest[0] : 'tool';
    io.write(`${HELP[topic]}\n`);
    return;
  }
  if (first === '-v' || first === '--version') {
    io.write(`${version()}\n`);
    return;
  }
  if (!COMMANDS[first]) throw usageError(first.startsWith('-') ? `unknown option '${first}'` : `unknown command '${first}'`);
  const { values, positionals } = parseCommandLine(first, rest);
  if (values.help) {
    io.write(`${HELP[first]}\n`);
    return;
  }
  if (positionals.length > 1) throw usageError('expected at most one FILE', first);
  await COMMANDS[first](values, positionals, io);
}

// Runs the tool; resolves to the exit code. Output is left to drain: nothing calls process.exit.
async function main(args, io = processIo()) {
  try {
    await dispatch(args, io);
    return 0;
  } catch (error) {
    // Even a fault of the tool itself ends as one line, not a stack trace. Messages of
    // the package that name it already are not prefixed twice.
    io.stderr.write(`etfcodec: ${String(error.message).replace(/^etfcodec: /, '')}\n`);
    return error instanceof CliError ? error.exitCode : EXIT_FAILURE;
  }
}

function processIo() {
  process.stdout.on('error', (error) => {
    // A closed pipe (`etfcodec ... | head`) is no failure of ours.
    if (error.code === 'EPIPE') return;
    process.stderr.write(`etfcodec: cannot write the output: ${error.message}\n`);
    process.exitCode = EXIT_FAILURE;
  });
  return {
    stdin: process.stdin,
    stdout: process.stdout,
    stderr: process.stderr,
    write: (chunk) => process.stdout.write(chunk),
  };
}

module.exports = { main, HELP };
