'use strict';
// The command-line tool, run as a child process on term files written by Erlang
// (test/fixtures/cli, made by make-fixtures.escript) and on small hand-made inputs.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { runNodeSync } = require('./support/node_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const bin = path.join(__dirname, '..', 'bin', 'etfcodec.js');
const fixtures = path.join(__dirname, 'fixtures', 'cli');
const fixture = (name) => path.join(fixtures, name);
const hasErlang = spawnSync('erl', ['-version']).status === 0;

// A failing script must not leave a crash dump behind.
function runErlang(script) {
  return spawnSync('erl', ['-noshell', '-eval', script], {
    encoding: 'utf8', cwd: os.tmpdir(), env: { ...process.env, ERL_CRASH_DUMP_SECONDS: '0' },
  });
}

function run(args, input) {
  const result = runNodeSync([bin, ...args], { input: input ?? '', env: process.env, maxBuffer: 64 * 1024 * 1024 });
  return { status: result.status, stdout: result.stdout, out: result.stdout.toString(), err: result.stderr.toString() };
}

// A failure is exactly one line on standard error, never a stack trace, and no output.
function assertFails(result, line, status = 1) {
  assert.equal(result.err, `${line}\n`);
  assert.equal(result.status, status);
  assert.equal(result.out, '');
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// What Erlang's `~tp` shows for each term (hexadecimal term bytes, version byte included).
function erlangShows(terms, t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'terms.txt');
  fs.writeFileSync(file, terms.join('\n'));
  const result = runErlang(`
    io:setopts([{encoding, unicode}]),
    {ok, Text} = file:read_file("${file}"),
    Show = fun(Hex) -> io:put_chars(unicode:characters_to_binary(io_lib:format("~tp~n", [binary_to_term(binary:decode_hex(Hex))]))) end,
    lists:foreach(Show, binary:split(Text, <<"\\n">>, [global])),
    halt().`);
  assert.equal(result.stderr, '');
  return result.stdout.split('\n').slice(0, -1);
}

// Inspects a list of the given terms (hexadecimal, no version byte) in one run, with the
// atom '~' between them; gives the text of each.
function inspectElements(terms) {
  const separated = terms.flatMap((term, i) => (i === 0 ? [term] : ['77017e', term]));
  const list = `836c${separated.length.toString(16).padStart(8, '0')}${separated.join('')}6a`;
  const result = run(['inspect', '--hex'], list);
  assert.equal(result.err, '');
  return result.out.trim().replace(/,\n */g, ',').slice(1, -1).split(",'~',");
}

const floatTerm = (value) => {
  const bytes = Buffer.alloc(9, 70);
  bytes.writeDoubleBE(value, 1);
  return bytes.toString('hex');
};

// FLOAT_EXT: the text in a field of 31 bytes, padded with zero bytes.
const oldFloatTerm = (text) => `63${Buffer.from(text.padEnd(31, '\0'), 'latin1').toString('hex')}`;

// A small deterministic generator, so that a failing sample can be reproduced.
function seededRandom(seed) {
  let state = seed;
  return () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state / 2 ** 32;
  };
}

const readFloat = (text) => ({ inf: Infinity, '-inf': -Infinity, nan: NaN })[text] ?? Number(text);

describe('help and usage', () => {
  test('help for the tool and each command', () => {
    for (const [args, first] of [
      [['--help'], 'Usage: etfcodec <command> [options] [FILE|-]'],
      [['help'], 'Usage: etfcodec <command> [options] [FILE|-]'],
      [['decode', '--help'], 'Usage: etfcodec decode [options] [FILE|-]'],
      [['encode', '-h'], 'Usage: etfcodec encode [options] [FILE|-]'],
      [['help', 'inspect'], 'Usage: etfcodec inspect [options] [FILE|-]'],
    ]) {
      const result = run(args);
      assert.equal(result.status, 0, args.join(' '));
      assert.equal(result.out.split('\n')[0], first);
      assert.equal(result.err, '');
    }
  });

  test('version', () => {
    assert.equal(run(['--version']).out, `${require('../package.json').version}\n`);
  });

  test('usage errors exit with 2 and point to the help', () => {
    for (const [args, line] of [
      [[], "etfcodec: missing command (see 'etfcodec --help')"],
      [['frob'], "etfcodec: unknown command 'frob' (see 'etfcodec --help')"],
      [['--frob'], "etfcodec: unknown option '--frob' (see 'etfcodec --help')"],
      [['decode', '--frob'], "etfcodec: unknown option '--frob' (see 'etfcodec decode --help')"],
      [['inspect', '--json'], "etfcodec: unknown option '--json' (see 'etfcodec inspect --help')"],
      [['inspect', 'a', 'b'], "etfcodec: expected at most one FILE (see 'etfcodec inspect --help')"],
    ]) {
      assertFails(run(args), line, 2);
    }
  });

  test('an unreadable file is named', () => {
    assertFails(run(['inspect', 'no-such.etf']), "etfcodec: cannot read 'no-such.etf': no such file");
    assertFails(run(['decode', fixtures]), `etfcodec: cannot read '${fixtures}': is a directory`);
  });
});

describe('inspect', () => {
  test('shows terms written by Erlang in Erlang syntax', () => {
    for (const [name, text] of [
      ['scalars.etf', "{ok,255,-7,3000000000,123456789012345678901234567890,-1.5,'hello world','Caps',\n true,nil,[]}"],
      ['text.etf', '#{bytes => <<1,2,3>>,\n  improper => [1|2],\n  list => "abc",\n  nested => [{a,[]}],\n  <<"name">> => <<"héllo"/utf8>>}'],
      ['ids.etf', '{<nonode@nohost.9.0>,#Ref<nonode@nohost.1242096646.1942224898.259107>,\n #Port<nonode@nohost.0>,fun lists:map/2}'],
      ['old_float.etf', '0.1'],
      ['bits.etf', '<<1,2,5:3>>'],
      ['local_fun.etf', "#Fun<'make-fixtures_escript__escript__1797__803925__80554__3'.0.127646869>"],
      ['big.etf', `${-(1n << 2100n)}`],
    ]) {
      const result = run(['inspect', fixture(name)]);
      assert.equal(result.err, '', name);
      assert.equal(result.out, `${text}\n`, name);
    }
    // Erlang writes an arity above 255 as an INTEGER_EXT.
    assert.equal(run(['inspect', '--hex'], '837177016d7701666200000100').out, 'fun m:f/256\n');
  });

  test('opens a compressed term and fills lines with plain items', () => {
    const lines = run(['inspect', fixture('compressed.etf')]).out.trimEnd().split('\n');
    assert.equal(lines[0], `[${Array(7).fill('<<"abc">>').join(',')},`);
    assert.equal(lines.at(-1), ' <<"abc">>,<<"abc">>]');
    assert.equal(lines.join('').split('<<"abc">>').length - 1, 100);
  });

  test('reads hexadecimal text from standard input', () => {
    const result = run(['inspect', '--hex', '-'], ' 83 68 03\n6a 6b00026869\t77 04 74727565 \n');
    assert.equal(result.out, '{[],"hi",true}\n');
  });

  test('reads a large input from a pipe whole', () => {
    const input = `836c00030d40${'6103'.repeat(200000)}6a`;
    const lines = run(['inspect', '--hex', '--offsets'], input).out.trimEnd().split('\n');
    assert.equal(lines.length, 200002);
    assert.equal(lines.at(-1), '  400004    SMALL_INTEGER_EXT 3');
  });

  test('shows what a term in JavaScript cannot: atoms, byte lists, improper lists', () => {
    for (const [bytes, text] of [
      [[131, 100, 0, 3, 0x61, 0x20, 0x62], "'a b'"],
      [[131, 119, 3, 0x65, 0x6e, 0x64], "'end'"],
      [[131, 119, 1, 0x27], "'\\''"],
      [[131, 107, 0, 2, 0, 255], '[0,255]'],
      [[131, 109, 0, 0, 0, 2, 0x22, 0x0a], '<<"\\"\\n">>'],
      [[131, 109, 0, 0, 0, 2, 0xc3, 0x28], '<<"Ã(">>'],
      [[131, 109, 0, 0, 0, 2, 0xc3, 0x7f], '<<195,127>>'],
      [[131, 108, 0, 0, 0, 1, 97, 1, 104, 0], '[1|{}]'],
      [[131, 116, 0, 0, 0, 0], '#{}'],
      [[131, 70, 0x80, 0, 0, 0, 0, 0, 0, 0], '-0.0'],
      [[131, 70, 0x44, 0xb5, 0x2d, 0x02, 0xc7, 0xe1, 0x4a, 0xf6], '1.0e23'],
    ]) {
      assert.equal(run(['inspect', '--hex'], hex(bytes)).out, `${text}\n`, text);
    }
  });

  // Printed by Erlang/OTP 25 (`io:format("~p", [F])`): the shortest digits that read
  // back, fixed notation only while it is no longer than the exponent form and the value
  // is below 2^53.
  const FLOATS = [
    [0.1, '0.1'], [1.5, '1.5'], [100, '100.0'], [123456, '123456.0'], [1e21, '1.0e21'],
    [1e-5, '1.0e-5'], [-0, '-0.0'], [0, '0.0'], [5e-324, '5.0e-324'], [1000, '1.0e3'],
    [1e10, '1.0e10'], [2.5e-5, '2.5e-5'], [0.00012, '1.2e-4'], [0.0012, '0.0012'],
    [0.001, '0.001'], [120, '120.0'], [1200, '1.2e3'], [2 ** 53, '9.007199254740992e15'],
    [2 ** 53 - 1, '9007199254740991.0'], [-(2 ** 53), '-9.007199254740992e15'],
    [1e15, '1.0e15'], [123456789012.5, '123456789012.5'],
    [1.7976931348623157e308, '1.7976931348623157e308'], [2.2250738585072014e-308, '2.2250738585072014e-308'],
    [-1.5e-7, '-1.5e-7'], [1 / 3, '0.3333333333333333'],
  ];

  test('writes floats as the Erlang shell does', () => {
    assert.deepEqual(inspectElements(FLOATS.map(([value]) => floatTerm(value))), FLOATS.map(([, text]) => text));
  });

  test('writes floats as Erlang does over a seeded sample', { skip: !hasErlang && 'erl is not installed' }, (t) => {
    const random = seededRandom(2026);
    const values = [];
    const bytes = Buffer.alloc(8);
    for (let i = 0; i < 400; i++) {
      bytes.writeUInt32BE(Math.floor(random() * 2 ** 32), 0);
      bytes.writeUInt32BE(Math.floor(random() * 2 ** 32), 4);
      const value = bytes.readDoubleBE(0);
      // Erlang refuses NaN and the infinities.
      if (Number.isFinite(value)) values.push(value);
      // Short decimals over the whole range, where the choice of notation changes.
      values.push(Number(`${Math.floor(random() * 1000)}e${Math.floor(random() * 640) - 330}`));
    }
    const terms = values.filter(Number.isFinite).map(floatTerm);
    assert.deepEqual(inspectElements(terms), erlangShows(terms.map((term) => `83${term}`), t));
  });

  test('reads hexadecimal FLOAT_EXT text exactly', () => {
    const cases = [
      ['0x0p2000', '0.0'],
      ['-0x0p-2000', '-0.0'],
      ['0x1.0000000000000000000p-1074', '5.0e-324'],
      ['0x1p-1075', '0.0'],
      ['0x1.0000001p-1075', '5.0e-324'],
      ['0x1.8p-1074', '1.0e-323'],
      ['0x1.fffffffffffff8p1023', 'inf'],
      ['-0x1p1024', '-inf'],
      ['0x1.00000000000008p0', '1.0'],
      ['0x1.000000000000080000001p0', '1.0000000000000002'],
      ['0x1e3', '483.0'],
      ['0x.0000000000001p-970', '2.2250738585072014e-308'],
    ];
    assert.deepEqual(inspectElements(cases.map(([text]) => oldFloatTerm(text))), cases.map(([, shown]) => shown));
  });

  test('reads FLOAT_EXT text as the native decoder does over a seeded sample', () => {
    const { decode } = require('..');
    const random = seededRandom(1074);
    const pick = (text) => text[Math.floor(random() * text.length)];
    const digits = (alphabet, count) => Array.from({ length: count }, () => pick(alphabet)).join('');
    const texts = [];
    for (let i = 0; i < 300; i++) {
      const sign = pick(['', '', '-', '+']);
      const exponent = Math.floor(random() * 2300) - 1150;
      const whole = digits('0123456789abcdef', Math.floor(random() * 4));
      const fraction = digits('0000123456789abcdef', 1 + Math.floor(random() * 18));
      texts.push(`${sign}0x${whole}.${fraction}p${exponent}`.slice(0, 31));
      const decimal = `${digits('123456789', 1 + Math.floor(random() * 17))}e${Math.floor(random() * 700) - 350}`;
      texts.push(`${sign}${decimal}`);
    }
    const values = decode(Buffer.from(`836c${texts.length.toString(16).padStart(8, '0')}${texts.map(oldFloatTerm).join('')}6a`, 'hex'));
    const shown = inspectElements(texts.map(oldFloatTerm)).map(readFloat);
    texts.forEach((text, i) => assert.ok(Object.is(shown[i], values[i]), `${text}: shown ${shown[i]}, decoded ${values[i]}`));
  });

  // Each checked against Erlang/OTP 25 below.
  const TEXTS = [
    ['7702c3a9', 'é'],
    ['770361c3a9', 'aé'],
    ['7702c39f', 'ß'],
    ['7702c39e', "'Þ'"],
    ['770361c380', 'aÀ'],
    ['770361c397', "'a×'"],
    ['770361c3b7', "'a÷'"],
    ['770361c2aa', "'aª'"],
    ['770101', "'\\001'"],
    ['77017f', "'\\d'"],
    ['770361c280', "'a\\200'"],
    ['77026100', "'a\\000'"],
    ['7702611b', "'a\\e'"],
    ['770361c480', "'aĀ'"],
    ['77056d61796265', 'maybe'],
    ['7704656c7365', 'else'],
    ['7704636f6e64', "'cond'"],
    ['6d00000001e9', '<<"é">>'],
    ['6b0002e961', '"éa"'],
    ['6b0001a0', '"\u00a0"'],
    ['6b00019f', '[159]'],
    ['6d0000000361c2a0', '<<"a\u00a0"/utf8>>'],
    ['6d00000002c480', '<<196,128>>'],
    ['6d00000004f09f9880', '<<240,159,152,128>>'],
    ['6d00000003c3a901', '<<195,169,1>>'],
  ];

  test('writes atoms and Latin-1 text as the Erlang shell does', () => {
    assert.deepEqual(inspectElements(TEXTS.map(([term]) => term)), TEXTS.map(([, text]) => text));
  });

  test('its atoms and Latin-1 text agree with Erlang', { skip: !hasErlang && 'erl is not installed' }, (t) => {
    assert.deepEqual(erlangShows(TEXTS.map(([term]) => `83${term}`), t), TEXTS.map(([, text]) => text));
  });

  test('--offsets lists each term with its tag and byte offset', () => {
    assert.deepEqual(run(['inspect', '--offsets', fixture('ids.etf')]).out.split('\n'), [
      '       0  VERSION_MAGIC (131)',
      '       1  SMALL_TUPLE_EXT arity 4',
      '       3    NEW_PID_EXT id 9, serial 0, creation 0',
      '       4      ATOM_EXT nonode@nohost',
      '      32    NEWER_REFERENCE_EXT 3 words, creation 0',
      '      35      ATOM_EXT nonode@nohost',
      '      67    NEW_PORT_EXT id 0, creation 0',
      '      68      ATOM_EXT nonode@nohost',
      '      92    EXPORT_EXT',
      '      93      ATOM_EXT lists',
      '     101      ATOM_EXT map',
      '     107      SMALL_INTEGER_EXT 2',
      '',
    ]);
    const compressed = run(['inspect', '--offsets', fixture('compressed.etf')]).out.split('\n');
    assert.deepEqual(compressed.slice(1, 4), [
      '       1  COMPRESSED 27 bytes inflate to 806; offsets inside are in inflated data #1',
      '    #1:0    LIST_EXT length 100',
      '    #1:5      BINARY_EXT 3 bytes <<"abc">>',
    ]);
  });

  test('--offsets measures a compressed stream that a term follows', () => {
    // The next term starts behind the stream, where zlib stopped.
    const stream = require('node:zlib').deflateSync(Buffer.from([97, 1]));
    const envelope = Buffer.concat([Buffer.from([131, 80, 0, 0, 0, 2]), stream, Buffer.from([131, 97, 2])]);
    const next = 6 + stream.length;
    assert.deepEqual(run(['inspect', '--offsets', '--hex'], hex(envelope)).out.split('\n'), [
      '       0  VERSION_MAGIC (131)',
      `       1  COMPRESSED ${stream.length} bytes inflate to 2; offsets inside are in inflated data #1`,
      '    #1:0    SMALL_INTEGER_EXT 1',
      `${String(next).padStart(8)}  VERSION_MAGIC (131)`,
      `${String(next + 1).padStart(8)}  SMALL_INTEGER_EXT 2`,
      '',
    ]);
  });

  test('reads terms back to back, each behind its version byte', () => {
    const compressed = require('..').encode(['abc', 7], { compress: true });
    const terms = Buffer.concat([fs.readFileSync(fixture('pid.etf')), compressed,
      Buffer.from([131, 104, 2, 100, 0, 2, 111, 107, 97, 1])]);
    assert.deepEqual(run(['inspect', '-'], terms).out.split('\n'), ['<nonode@nohost.9.0>', '[<<"abc">>,7]', '{ok,1}', '']);
    // A fault in a later term is placed in the whole input.
    assertFails(run(['inspect', '--hex'], '8361018368026100ff'), 'etfcodec: offset 8: Unknown tag (byte 255)');
    assertFails(run(['inspect', '--hex'], '83610100'), 'etfcodec: offset 3: WrongFormatVersion');
  });

  test('bad input gives one line with the offset where it failed', () => {
    const nested = (depth) => `83${'6c00000001'.repeat(depth)}6a${'6a'.repeat(depth)}`;
    for (const [input, line] of [
      ['', 'offset 0: Buffer is empty'],
      ['826101', 'offset 0: WrongFormatVersion'],
      ['83', 'offset 1: BufferSizeMismatch'],
      ['836d0000000561', 'offset 6: BufferSizeMismatch'],
      ['8368026100ff', 'offset 5: Unknown tag (byte 255)'],
      ['8344', 'offset 1: Distribution header is not supported'],
      ['835200', 'offset 1: Atom cache ref is not supported'],
      ['8367610100000001000000020000', 'offset 2: WrongTag'],
      ['837177016d77016662ffffffff', 'offset 8: SignificantBitError'],
      ['837177016d7701666e010002', 'offset 8: WrongTag'],
      ['8350000000050102030405', 'offset 6: Failed to uncompress'],
      ['8363' + '312e3578'.padEnd(62, '0'), 'offset 2: Failed to parse old float'],
      [nested(1100), `offset ${1 + 1024 * 5}: Reached nesting limit`],
      ['83 6', 'invalid hexadecimal input: odd number of digits'],
      ['83 6g', "invalid hexadecimal input: unexpected character 'g'"],
    ]) {
      assertFails(run(['inspect', '--hex'], input), `etfcodec: ${line}`);
    }
    assertFails(run(['inspect', fixture('truncated.etf')]), 'etfcodec: offset 78: BufferSizeMismatch');
  });

  test('failures inside a compressed term name the inflated data', () => {
    const inner = require('node:zlib').deflateSync(Buffer.from([97, 1, 97, 2]));
    const envelope = Buffer.concat([Buffer.from([131, 80, 0, 0, 0, 4]), inner]);
    assertFails(run(['inspect', '--hex'], hex(envelope)), 'etfcodec: offset 2 in inflated data #1: BufferSizeMismatch: Items leftover.');
  });

  test('its Erlang text reads back in Erlang as the same term', { skip: !hasErlang && 'erl is not installed' }, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-cli-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const names = ['scalars', 'text', 'compressed', 'old_float', 'big', 'bits'];
    for (const name of names) fs.writeFileSync(path.join(dir, `${name}.txt`), run(['inspect', fixture(`${name}.etf`)]).stdout);
    const script = `
      Same = fun(Name) ->
        {ok, Bytes} = file:read_file(filename:join("${fixtures}", Name ++ ".etf")),
        {ok, Text} = file:read_file(filename:join("${dir}", Name ++ ".txt")),
        {ok, Tokens, _} = erl_scan:string(unicode:characters_to_list(Text) ++ "."),
        {ok, [Expr]} = erl_parse:parse_exprs(Tokens),
        {value, Value, _} = erl_eval:expr(Expr, []),
        io:format("~s ~p~n", [Name, Value =:= binary_to_term(Bytes)])
      end,
      lists:foreach(Same, [${names.map((n) => `"${n}"`).join(',')}]),
      halt().`;
    const result = runErlang(script);
    assert.equal(result.stdout, names.map((n) => `${n} true\n`).join(''), result.stderr);
  });
});

describe('decode', () => {
  test('prints the JavaScript value of terms written by Erlang', () => {
    assert.equal(run(['decode', fixture('pid.etf')]).out, "{ node: 'nonode@nohost', id: 9, serial: 0, creation: 0 }\n");
    assert.equal(run(['decode', fixture('old_float.etf')]).out, '0.1\n');
    assert.equal(run(['decode', '-'], fs.readFileSync(fixture('big.etf'))).out, `${-(1n << 2100n)}n\n`);
    const scalars = run(['decode', fixture('scalars.etf')]).out;
    assert.match(scalars, /^\[\n? *'ok',/);
    assert.match(scalars, /123456789012345678901234567890n/);
  });

  test('--json shows big integers as strings', () => {
    assert.deepEqual(JSON.parse(run(['decode', '--json', fixture('scalars.etf')]).out),
      ['ok', 255, -7, '3000000000', '123456789012345678901234567890', -1.5, 'hello world', 'Caps', true, null, []]);
    assert.deepEqual(JSON.parse(run(['decode', '--json', fixture('ids.etf')]).out), [
      { node: 'nonode@nohost', id: 9, serial: 0, creation: 0 },
      { node: 'nonode@nohost', creation: 0, id: [259107, 1942224898, 1242096646] },
      { node: 'nonode@nohost', id: 0, creation: 0 },
      { mod: 'lists', fun: 'map', arity: 2 },
    ]);
    assert.deepEqual(JSON.parse(run(['decode', '--json', fixture('compressed.etf')]).out), Array(100).fill('abc'));
  });

  test('--bigints-as-strings and --hex', () => {
    assert.equal(run(['decode', '--bigints-as-strings', '--hex'], '836e 0101 05').out, "'-5'\n");
    assert.equal(run(['decode', '--hex'], '836e010105\n').out, '-5n\n');
  });

  test('reads terms back to back, each behind its version byte', () => {
    const terms = Buffer.concat([fs.readFileSync(fixture('old_float.etf')), fs.readFileSync(fixture('compressed.etf')),
      fs.readFileSync(fixture('pid.etf'))]);
    const lines = run(['decode', '--json', '-'], terms).out.trimEnd().split(/\n(?=[^\s\]}])/).map((text) => JSON.parse(text));
    assert.deepEqual(lines, [0.1, Array(100).fill('abc'), { node: 'nonode@nohost', id: 9, serial: 0, creation: 0 }]);
    assert.equal(run(['decode', '--hex'], '836101 836102 836a').out, '1\n2\n[]\n');
  });

  test("bad input shows the module's message, and where it failed", () => {
    const inner = require('node:zlib').deflateSync(Buffer.from([104, 1, 117]));
    for (const [input, line] of [
      ['', 'offset 0: Buffer is empty'],
      ['826101', 'offset 0: WrongFormatVersion'],
      ['83', 'offset 1: BufferSizeMismatch'],
      ['83610100', 'offset 3: WrongFormatVersion'],
      ['8300', 'offset 1: Unknown tag'],
      ['836101 8300', 'offset 4: Unknown tag'],
      [`8350 00000003 ${hex(inner)}`, 'offset 1 (inflated offset 2): Unknown tag'],
    ]) {
      assertFails(run(['decode', '--hex'], input), `etfcodec: ${line}`);
    }
    assertFails(run(['decode', fixture('local_fun.etf')]), 'etfcodec: offset 1: Unknown tag');
  });
});

describe('encode', () => {
  test('writes the term of a JSON value', () => {
    const result = run(['encode'], '{"a":[1,"é",null,true]}');
    assert.equal(result.status, 0, result.err);
    assert.equal(result.stdout.toString('hex'),
      '8374000000016d00000001616c0000000461016d00000002c3a977036e696c770474727565' + '6a');
    assert.equal(run(['encode', '--hex'], '-1').out, '8362ffffffff\n');
  });

  test('--compress writes the envelope, which decodes to the same value', () => {
    const value = { list: Array(50).fill('repeat') };
    const envelope = run(['encode', '--compress'], JSON.stringify(value)).stdout;
    assert.deepEqual([...envelope.subarray(0, 2)], [131, 80]);
    assert.deepEqual(JSON.parse(run(['decode', '--json'], envelope).out), value);
  });

  test('Erlang reads what it writes', { skip: !hasErlang && 'erl is not installed' }, () => {
    const bytes = run(['encode', '--hex'], '{"ok":[1,2.5,"text",3000000000]}').out.trim();
    assert.notEqual(bytes, '');
    const script = `io:format("~w", [binary_to_term(binary:decode_hex(<<"${bytes}">>))]), halt().`;
    const result = runErlang(script);
    assert.equal(result.stdout, '#{<<111,107>> => [1,2.5,<<116,101,120,116>>,3000000000]}', result.stderr);
  });

  test('bad input gives one line', () => {
    assertFails(run(['encode'], '{"a":'), 'etfcodec: invalid JSON: Unexpected end of JSON input');
    assertFails(run(['encode'], ''), 'etfcodec: invalid JSON: Unexpected end of JSON input');
  });
});

describe('--hex forms', () => {
  // One term, [<<"a"*64>>, 1, <<"é">>], as each tool prints its 85 bytes.
  const BYTES = Buffer.from(`836c000000036d00000040${'61'.repeat(64)}61016d00000002c3a96a`, 'hex');
  const FORMS = {
    erlang: `<<131,108,0,0,0,3,109,0,0,0,64,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,
  97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,
  97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,97,1,
  109,0,0,0,2,195,169,106>>
`,
    xxd: `00000000: 836c 0000 0003 6d00 0000 4061 6161 6161  .l....m...@aaaaa
00000010: 6161 6161 6161 6161 6161 6161 6161 6161  aaaaaaaaaaaaaaaa
00000020: 6161 6161 6161 6161 6161 6161 6161 6161  aaaaaaaaaaaaaaaa
00000030: 6161 6161 6161 6161 6161 6161 6161 6161  aaaaaaaaaaaaaaaa
00000040: 6161 6161 6161 6161 6161 6161 016d 0000  aaaaaaaaaaaa.m..
00000050: 0002 c3a9 6a                             ....j
`,
    // '*' stands for the repeats of the line before it.
    hexdump: `00000000  83 6c 00 00 00 03 6d 00  00 00 40 61 61 61 61 61  |.l....m...@aaaaa|
00000010  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|
*
00000040  61 61 61 61 61 61 61 61  61 61 61 61 01 6d 00 00  |aaaaaaaaaaaa.m..|
00000050  00 02 c3 a9 6a                                    |....j|
00000055
`,
    'xxd -i': `unsigned char term_bin[] = {
${BYTES.toString('hex').match(/../g).map((pair) => `0x${pair}`).join(', ').replace(/(.{72})/g, '$1\n  ')}
};
unsigned int term_bin_len = 85;
`,
    '0x bytes': `0x${BYTES.toString('hex').match(/../g).join(' 0x')}`,
    '0x run': `0x${BYTES.toString('hex')}`,
    'Erlang, based integers': `<<16#83,2#1101100,${[...BYTES.subarray(2)].join(', ')}>>`,
  };

  test('each form reads as the same bytes', () => {
    const expected = run(['inspect', '--offsets', '--hex'], BYTES.toString('hex')).out;
    assert.match(expected, /BINARY_EXT 2 bytes/);
    for (const [name, text] of Object.entries(FORMS)) {
      const result = run(['inspect', '--offsets', '--hex'], text);
      assert.equal(result.err, '', name);
      assert.equal(result.out, expected, name);
    }
    assert.equal(run(['decode', '--hex'], '<<131,97,7>>').out, '7\n');
  });

  test('what Erlang prints for term_to_binary reads back', { skip: !hasErlang && 'erl is not installed' }, () => {
    const printed = runErlang('io:format("~p", [term_to_binary({ok, lists:seq(1, 40), <<"é"/utf8>>})]), halt().').stdout;
    assert.match(printed, /\n/);
    assert.equal(run(['inspect', '--hex'], printed).out.replace(/\s+/g, ''), `{ok,[${Array.from({ length: 40 }, (_, i) => i + 1).join(',')}],<<"é"/utf8>>}`);
  });

  test('a malformed form is named in one line', () => {
    for (const [input, line] of [
      ['<<131,256>>', "invalid Erlang binary: '256' is not a byte (0 to 255)"],
      ['<<131,97,x>>', "invalid Erlang binary: 'x' is not a byte (0 to 255)"],
      ['<<131,97,1', "invalid Erlang binary: no closing '>>'"],
      ['<<131,104,...>>', "invalid Erlang binary: it was printed in part ('...')"],
      ['0x83 0x61 7', "invalid hexadecimal input: unexpected '7'"],
      ['0x836', "invalid hexadecimal input: odd number of digits in '0x836'"],
      ['00000000: 8361 07  .a.\n00000004: 00  .', 'invalid xxd dump: line 2 starts at offset 4, not 3'],
      ['00000000: 836  .a', 'invalid xxd dump: line 1 has no whole bytes'],
      ['00000000  83 61 07                    |.a.|\n00000004', 'invalid hexdump dump: line 2 starts at offset 4, not 3'],
    ]) {
      assertFails(run(['inspect', '--hex'], input), `etfcodec: ${line}`);
    }
  });
});

test('a message that names the package already is not prefixed twice', () => {
  // Without NODE_OPTIONS: a preloaded test guard would load the package before the tool.
  const { NODE_OPTIONS, ...env } = process.env;
  const result = runNodeSync([bin, 'decode', '--hex'], {
    input: '836101', env: { ...env, ETFCODEC_NATIVE: path.join(os.tmpdir(), 'no-such-module.node') },
  });
  const err = result.stderr.toString();
  assert.match(err, /^etfcodec: no native module could be loaded\. Tried: .*no-such-module\.node/);
  assert.doesNotMatch(err, /etfcodec: etfcodec:/);
  assert.equal(err.split('\n').length, 2);
  assert.equal(result.status, 1);
});
