'use strict';
// What the two runners of a foreign Node.js share (scripts/wine-node.js for Windows under
// Wine, scripts/qemu-arm64.js for Linux arm64 under qemu-user): their command line and
// how a failure ends them.
const path = require('node:path');

// Reads `--node MAJOR [--native FILE] [FLAGS...] -- ARGS...` into { major, native, args }
// and the options of `flags`: for each further flag of the runner, [option, read], where
// `read` makes the option of the flag's value, or is absent for a flag that takes none
// and sets its option to true. FILE is resolved against the working directory.
function parseRunnerArguments(runner, argv, flags = {}) {
  const options = { major: null, native: null, args: [] };
  const valueOf = (i) => {
    if (i >= argv.length || argv[i] === '--') throw new Error(`${runner}: ${argv[i - 1]} needs a value`);
    return argv[i];
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--') {
      options.args = argv.slice(i + 1);
      break;
    } else if (arg === '--node') options.major = valueOf(++i);
    else if (arg === '--native') options.native = path.resolve(valueOf(++i));
    else if (Object.hasOwn(flags, arg)) {
      const [option, read] = flags[arg];
      options[option] = read ? read(valueOf(++i)) : true;
    } else throw new Error(`${runner}: unknown argument ${arg}`);
  }
  if (!options.major) throw new Error(`${runner}: --node MAJOR is required`);
  return options;
}

// Runs a runner's `main`: a failure is its message on standard error and exit status 1.
function runMain(main) {
  try {
    main();
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}

module.exports = { parseRunnerArguments, runMain };
