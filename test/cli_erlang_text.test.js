'use strict';
// `etfcodec encode --erlang`: Erlang term text, as inspect prints it, read into the term
// model of erlangTypes, then encoded.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { runNodeSync } = require('./support/node_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const etf = require('..');
const { parseErlangTerm } = require('../lib/cli/erlang-parse');

const {
  atom, tuple, float, ImproperList, BitString, TermMap, Pid, Port, Reference, ExternalFunction, termEquals,
} = etf;
const bin = path.join(__dirname, '..', 'bin', 'etfcodec.js');
const fixtures = path.join(__dirname, 'fixtures', 'cli');
const hasErlang = spawnSync('erl', ['-version']).status === 0;

function run(args, input) {
  const result = runNodeSync([bin, ...args], { input: input ?? '', maxBuffer: 64 * 1024 * 1024 });
  return { status: result.status, stdout: result.stdout, err: result.stderr.toString() };
}

// The exact model: kinds, number against bigint, Buffer contents, map entries.
const shown = (value) => util.inspect(value, { depth: Infinity, maxArrayLength: Infinity });

describe('reading Erlang text into the model', () => {
  test('each form gives its model value', () => {
    const cases = [
      ['42', 42],
      ['-7', -7],
      ['+7', 7],
      ['3000000000', 3000000000],
      ['9007199254740992', 9007199254740992n],
      ['123456789012345678901234567890', 123456789012345678901234567890n],
      ['-2147483648', -2147483648],
      ['16#ff', 255],
      ['-16#FF', -255],
      ['2#1010', 10],
      ['36#zz', 1295],
      ['1_000_000', 1000000],
      ['$a', 97],
      ['$\\n', 10],
      ['$\\x{1F600}', 0x1f600],
      ['1.5', 1.5],
      ['-1.5e3', float(-1500)],
      ['1.0e-3', 0.001],
      ['1.0', float(1)],
      ['-0.0', float(-0)],
      ['9007199254740992.0', 9007199254740992],
      ['9007199254740991.0', float(9007199254740991)],
      ['ok', atom('ok')],
      ['nil', atom('nil')],
      ['true', true],
      ["'true'", true],
      ['false', false],
      ['été', atom('été')],
      ['node@host', atom('node@host')],
      ["'hello world'", atom('hello world')],
      ["'it\\'s'", atom("it's")],
      ["'\\x{1F600}\\t\\101\\^A\\d'", atom('\u{1F600}\tA\u0001\u007f')],
      ["''", atom('')],
      ['"abc"', [97, 98, 99]],
      ['"ab" "c"', [97, 98, 99]],
      ['"é😀"', [233, 0x1f600]],
      ['""', []],
      ['[]', []],
      ['[1, [2]]', [1, [2]]],
      ['[1|2]', new ImproperList([1], 2)],
      ['[1,2|[3]]', [1, 2, 3]],
      ['[1|"ab"]', [1, 97, 98]],
      ['[1|[2|x]]', new ImproperList([1, 2], atom('x'))],
      ['[1|{2}]', new ImproperList([1], tuple(2))],
      ['{}', tuple()],
      ['{ok, {1, []}}', tuple(atom('ok'), tuple(1, []))],
      ['<<>>', Buffer.alloc(0)],
      ['<<1,2,255>>', Buffer.from([1, 2, 255])],
      ['<<"abc">>', Buffer.from('abc')],
      ['<<"héllo"/utf8>>', Buffer.from('héllo')],
      ['<<"é">>', Buffer.from([0xe9])],
      ['<<"ab",1,$c>>', Buffer.from('ab\u0001c')],
      ['<<1,2,5:3>>', new BitString(Buffer.from([1, 2, 0xa0]), 3)],
      ['<<256:16, -1:8, 1:4, 1:4>>', Buffer.from([1, 0, 255, 0x11])],
      ['<<1.5/float>>', Buffer.from([0x3f, 0xf8, 0, 0, 0, 0, 0, 0])],
      ['<<1:32/float>>', Buffer.from([0x3f, 0x80, 0, 0])],
      ['<<16#1F600/utf8>>', Buffer.from('😀')],
      ['#{}', new TermMap()],
      ['#{a => 1, <<"b">> => [2], {c} => #{}}', new TermMap([[atom('a'), 1], [Buffer.from('b'), [2]], [tuple(atom('c')), new TermMap()]])],
      ['#{a => 1, a => 2}', new TermMap([[atom('a'), 2]])],
      ['<nonode@nohost.85.0>', new Pid('nonode@nohost', 85, 0, 0)],
      ["<'a b'.1.2>", new Pid('a b', 1, 2, 0)],
      ['#Port<node@host.7>', new Port('node@host', 7, 0)],
      ['#Port<n@h.18446744073709551615>', new Port('n@h', 2n ** 64n - 1n, 0)],
      ['#Ref<nonode@nohost.3.2.1>', new Reference('nonode@nohost', 0, [1, 2, 3])],
      ['fun lists:map/2', new ExternalFunction('lists', 'map', 2)],
      ["fun 'a b':'c'/0", new ExternalFunction('a b', 'c', 0)],
      ['  {ok, % a comment\n 1}.  \n', tuple(atom('ok'), 1)],
    ];
    for (const [text, expected] of cases) {
      const actual = parseErlangTerm(text);
      assert.equal(shown(actual), shown(expected), text);
      assert.ok(termEquals(actual, expected), text);
    }
  });

  test('text that is no term, or no term of this model, is refused with its place', () => {
    const cases = [
      ['', 'line 1, column 1: expected a term, found the end of the text'],
      ['{1,2', "line 1, column 5: expected ',' or '}', found the end of the text"],
      ['[1|2|3]', "line 1, column 5: expected ']', found '|'"],
      ['{ok}\n junk', "line 2, column 2: expected the end of the term, found 'j'"],
      ['X', "line 1, column 1: expected a term, found 'X'"],
      ['and', "line 1, column 1: 'and' is a reserved word; quote it to make an atom"],
      ['1e5', "line 1, column 2: expected the end of the term, found 'e'"],
      ['1..', "line 1, column 3: expected the end of the term, found '.'"],
      ['"ab', 'line 1, column 1: unterminated string'],
      ["'ab", 'line 1, column 1: unterminated quoted atom'],
      ['37#1', 'line 1, column 1: no integers in base 37'],
      ['2#102', "line 1, column 1: '2' is no digit in base 2"],
      [`'${'a'.repeat(256)}'`, 'line 1, column 1: An atom has at most 255 characters, not 256'],
      ['<0.85.0>', "line 1, column 1: a pid's node must be named, as inspect prints it: <0.85.0> gives only the shell's node number"],
      ['<n@h.4294967296.0>', "line 1, column 1: A pid's id is an integer from 0 to 4294967295, not number 4294967296"],
      ['#Ref<n@h.1.2.3.4.5.6>', 'line 1, column 1: A reference has 0 to 5 id words'],
      ['#Fun<m.1.2>', 'line 1, column 1: local funs cannot be written as text; only fun Module:Name/Arity can'],
      ['<<"😀">>', 'line 1, column 3: a character above 255 needs /utf8 in a binary'],
      ['<<1/binary>>', "line 1, column 3: the binary segment type 'binary' is not supported here"],
      ['<<x>>', "line 1, column 3: expected an integer, a float or a string in a binary, found 'x'"],
      ['<<1.5:16/float>>', 'line 1, column 3: a float segment is 32 or 64 bits'],
      ['<<0:16777217>>', 'line 1, column 3: a segment has at most 16777216 bits here'],
      ['#{a}', "line 1, column 4: expected '=>', found '}'"],
      ['['.repeat(2000), 'line 1, column 1025: Reached nesting limit'],
    ];
    for (const [text, message] of cases) assert.throws(() => parseErlangTerm(text), { message }, text);
  });
});

describe('etfcodec encode --erlang', () => {
  test('writes the terms that the default mapping also expresses', () => {
    const cases = [
      ['#{<<"ok">> => [1, 2.5, <<"é"/utf8>>], 7 => nil}.', { ok: [1, 2.5, 'é'], 7: null }],
      ['[true, false, 4294967296, -123456789012345678901234567890]', [true, false, 4294967296n, -123456789012345678901234567890n]],
      ['"abc"', [97, 98, 99]],
    ];
    for (const [text, value] of cases) {
      const result = run(['encode', '--erlang'], text);
      assert.equal(result.err, '', text);
      assert.deepEqual(etf.decode(result.stdout), value, text);
    }
    const compressed = run(['encode', '--erlang', '--compress', '--hex'], '[<<"abc">>]');
    assert.equal(compressed.stdout.toString().slice(0, 4), '8350');
  });

  test('reports a syntax error with its place, on one line', () => {
    const result = run(['encode', '--erlang'], '{ok,');
    assert.equal(result.err, 'etfcodec: invalid Erlang term: line 1, column 5: expected a term, found the end of the text\n');
    assert.equal(result.status, 1);
  });

  test('inspect | encode --erlang gives back the term Erlang wrote', { skip: !hasErlang && 'no erl on the PATH' }, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'etfcodec-erlang-text-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const names = fs.readdirSync(fixtures).filter((name) => name.endsWith('.etf') && !['truncated.etf', 'local_fun.etf'].includes(name));
    const pairs = [];
    for (const name of names) {
      const shownText = run(['inspect', path.join(fixtures, name)]);
      assert.equal(shownText.err, '', name);
      const copy = run(['encode', '--erlang'], shownText.stdout);
      assert.equal(copy.err, '', name);
      fs.writeFileSync(path.join(dir, name), copy.stdout);
      pairs.push(`{"${path.join(fixtures, name)}", "${path.join(dir, name)}"}`);
    }
    const script = `Same = [{A, B} || {A, B} <- [${pairs.join(',')}],
      begin {ok, X} = file:read_file(A), {ok, Y} = file:read_file(B), binary_to_term(X) =/= binary_to_term(Y) end],
      io:format("~p~n", [Same]), halt().`;
    const erl = spawnSync('erl', ['-noshell', '-eval', script], { encoding: 'utf8', cwd: dir });
    assert.equal(erl.stdout.trim(), '[]', erl.stderr);
  });
});
