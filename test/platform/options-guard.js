'use strict';
// Preloaded (NODE_OPTIONS=--require) by scripts/node-matrix.js on a Node.js whose probes
// showed a limitation that would end the whole test process (ETFCODEC_HOST_LIMITS):
//   option-keys   no node_api_create_property_key_utf8: any call with options is a fatal stop
//   buffer-check  napi_get_buffer_info aborts on a value that is not a Buffer (Node.js 18)
// Such calls throw here instead, and the test that made one, in this process, a worker or a
// child process, is reported as skipped whatever it did with the error. Other calls reach
// the module unchanged.
const { AsyncLocalStorage } = require('node:async_hooks');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { syncBuiltinESMExports } = require('node:module');
const { isMainThread } = require('node:worker_threads');
const nodeTest = require('node:test');
const { NO_OPTION_KEYS, packageRoot } = require('./host-features');

const limits = new Set((process.env.ETFCODEC_HOST_LIMITS || 'option-keys').split(','));
const NO_BUFFER_CHECK = 'this Node.js aborts when napi_get_buffer_info is given a value that is not a Buffer';

// Calls made outside this process's tests (a child process, a worker) are written to the
// log of the test process that started them.
const LOG_VARIABLE = 'ETFCODEC_GUARD_LOG';
const parentLog = process.env[LOG_VARIABLE];
let ownLog = null;
if (isMainThread) {
  ownLog = path.join(os.tmpdir(), `etfcodec-guard-${process.pid}.log`);
  fs.writeFileSync(ownLog, '');
  process.env[LOG_VARIABLE] = ownLog;
  process.on('exit', () => fs.rmSync(ownLog, { force: true }));
}

const currentTest = new AsyncLocalStorage();
// A refused call made by set-up code (a hook, a describe body) just throws: it is no
// test's, and letting it excuse later failures would hide faults that are not its own.
let testsRegistered = 0;

function refuse(reason) {
  const record = currentTest.getStore();
  if (record) record.reason = reason;
  else if (parentLog && !(isMainThread && testsRegistered > 0)) fs.appendFileSync(parentLog, `${reason}\n`);
  throw new Error(`not available here: ${reason}`);
}

// Options the add-on reads natively: any, for its own functions; for the package's
// decoders, which read an options object in JavaScript, only those that are no object.
function readsNatively(options, packageDecoder) {
  if (options === undefined) return false;
  if (!packageDecoder) return true;
  return options === null || (typeof options !== 'object' && typeof options !== 'function');
}

function guarded(native, checksBuffer, packageDecoder) {
  function call(...args) {
    if (limits.has('option-keys') && args.length > 1 && readsNatively(args[1], packageDecoder)) refuse(NO_OPTION_KEYS);
    if (checksBuffer && limits.has('buffer-check') && !ArrayBuffer.isView(args[0])) refuse(NO_BUFFER_CHECK);
    return native(...args);
  }
  Object.defineProperty(call, 'name', { value: native.name });
  Object.defineProperty(call, 'length', { value: native.length });
  return call;
}

// The add-on's functions read their options natively. The package's encode reads its own
// in JavaScript, so it is left alone, and so do its decoders for an options object; the
// add-on's functions, reachable as the package's `native`, are guarded with the rest.
const DECODERS = ['decode', 'unpack', 'decodeFirst', 'decodeMultiple'];
const wrappers = new Map();

function guardFunctions(exportsObject, names, packageDecoders) {
  for (const name of names) {
    const native = exportsObject[name];
    if (typeof native !== 'function') continue;
    if (!wrappers.has(native)) wrappers.set(native, guarded(native, DECODERS.includes(name), packageDecoders));
    exportsObject[name] = wrappers.get(native);
  }
}

function guardModule(exportsObject) {
  guardFunctions(exportsObject, DECODERS, Boolean(exportsObject.native));
  if (exportsObject.native) guardFunctions(exportsObject.native, [...DECODERS, 'encode', 'pack'], false);
}

function logSize() {
  return ownLog ? fs.statSync(ownLog).size : 0;
}

function newRecord(t) {
  if (typeof t.test === 'function') t.test = guardRegistrar(t.test.bind(t));
  // A subtest that fails after its parent test made a refused call fails because of it.
  return { reason: null, logStart: logSize(), parent: currentTest.getStore() };
}

function finish(t, record, error) {
  if (!record.reason && logSize() > record.logStart) {
    const lines = fs.readFileSync(ownLog, 'utf8').slice(record.logStart).split('\n');
    record.reason = lines[0];
  }
  if (!record.reason && error && record.parent) record.reason = record.parent.reason;
  if (record.reason) {
    t.skip(record.reason);
    return;
  }
  if (error) throw error;
}

function guardBody(body) {
  if (typeof body !== 'function') return body;
  if (body.length >= 2) {
    // Callback style: (t, done).
    return function guardedCallbackTest(t, done) {
      const record = newRecord(t);
      const settle = (error) => {
        try {
          finish(t, record, error);
          done();
        } catch (failure) {
          done(failure);
        }
      };
      currentTest.run(record, () => {
        try {
          body.call(this, t, settle);
        } catch (error) {
          settle(error);
        }
      });
    };
  }
  return async function guardedTest(t) {
    const record = newRecord(t);
    let failure = null;
    try {
      await currentTest.run(record, () => body.call(this, t));
    } catch (error) {
      failure = error;
    }
    finish(t, record, failure);
  };
}

// test(name?, options?, fn?): the body is the last function argument.
function guardRegistrar(register) {
  const guarded = function guardedRegistrar(...args) {
    testsRegistered += 1;
    const last = args.length - 1;
    if (last >= 0 && typeof args[last] === 'function') args[last] = guardBody(args[last]);
    return register.apply(this, args);
  };
  for (const variant of ['skip', 'todo', 'only']) {
    if (typeof register[variant] === 'function') guarded[variant] = guardRegistrar(register[variant]);
  }
  return guarded;
}

guardModule(require(packageRoot));

// Destructured and ESM named imports read these properties...
const guardedTest = guardRegistrar(nodeTest.test);
for (const variant of ['skip', 'todo', 'only']) nodeTest[variant] = guardedTest[variant];
nodeTest.test = guardedTest;
nodeTest.it = guardRegistrar(nodeTest.it);
syncBuiltinESMExports();

// ...while `const test = require('node:test')` calls the module object itself.
const Module = require('node:module');
const load = Module._load;
const guardedModule = Object.assign(function test(...args) {
  return guardedTest.apply(this, args);
}, nodeTest);
Module._load = function loadGuarded(request, ...rest) {
  if (request === 'node:test') return guardedModule;
  return load.call(this, request, ...rest);
};
