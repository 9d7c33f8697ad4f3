'use strict';
// Whether an Erlang runtime is on the PATH, for the tests that compare with it.
const { execFileSync } = require('node:child_process');

function erlangAvailable() {
  try {
    execFileSync('erl', ['-noshell', '-eval', 'halt().'], { stdio: 'ignore', timeout: 30000 });
    return true;
  } catch {
    return false;
  }
}

// What Erlang/OTP makes of each buffer, in one run: null where binary_to_term refuses it,
// otherwise the term as term_to_binary writes it again.
function erlangRewrites(buffers) {
  const inputs = buffers.map((buffer) => `[${[...buffer].join(',')}]`).join(',');
  const script = `
    Rewrite = fun(Bytes) ->
      try base64:encode(term_to_binary(binary_to_term(list_to_binary(Bytes))))
      catch error:badarg -> <<"badarg">> end
    end,
    [io:format("~s~n", [Rewrite(B)]) || B <- [${inputs}]],
    halt().`;
  const lines = execFileSync('erl', ['-noshell', '-eval', script], { encoding: 'utf8', timeout: 60000 })
    .trim().split('\n');
  return lines.map((line) => (line === 'badarg' ? null : Buffer.from(line, 'base64')));
}

module.exports = { hasErl: erlangAvailable(), erlangRewrites };
