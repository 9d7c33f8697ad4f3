'use strict';
// The Node.js side of an Erlang port: open_port({spawn, "node worker.js"}, [{packet, N},
// binary]) on the Erlang side, erlangPort() here. Terms from Erlang are read as values
// and values written become terms sent back, each framed as {packet, N} says.

const { Duplex } = require('node:stream');
const fs = require('node:fs');
const net = require('node:net');
const { Console } = require('node:console');
const {
  FrameSplitter, frameValue, failAfterDelivery, releaseHeldError, pushFrames,
  headerSizeOf, maxPacketOf, nullValueOf, checkDecodeOptions, kHeldError, HEADER_LIMITS, DEFAULT_MAX_PACKET,
} = require('./packet.js');

// Erlang's nouse_stdio: the port program reads from file descriptor 3 and writes to 4.
const NOUSE_STDIO_INPUT = 3;
const NOUSE_STDIO_OUTPUT = 4;

// Errors of a channel that mean Erlang has closed the port while we were writing.
const PEER_GONE = new Set(['EPIPE', 'ECONNRESET', 'ERR_STREAM_DESTROYED', 'EOF']);

let stdioPortOpen = false;
let portStdout = null;
// Apart from portStdout: a first port that leaves the console alone must not keep a
// later one that asks for it from moving it.
let consoleRedirected = false;

function channelOnDescriptor(fd, direction) {
  let stat;
  try {
    stat = fs.fstatSync(fd);
  } catch (error) {
    throw Object.assign(new Error(`File descriptor ${fd} is not open: was the port opened with nouse_stdio?`), { code: 'PortNotOpen', cause: error });
  }
  const reading = direction === 'input';
  if (stat.isFIFO() || stat.isSocket()) return new net.Socket({ fd, readable: reading, writable: !reading });
  return reading ? fs.createReadStream(null, { fd, autoClose: false }) : fs.createWriteStream(null, { fd, autoClose: false });
}

// Standard output belongs to Erlang now: console output, and whatever else writes to
// process.stdout later, goes to standard error instead, where Erlang shows it.
function moveConsoleToStderr() {
  const toStderr = new Console({ stdout: process.stderr, stderr: process.stderr });
  for (const name of Object.keys(Console.prototype)) {
    if (typeof toStderr[name] === 'function') console[name] = toStderr[name];
  }
  const descriptor = Object.getOwnPropertyDescriptor(process, 'stdout');
  if (descriptor && descriptor.configurable) {
    Object.defineProperty(process, 'stdout', { configurable: true, enumerable: descriptor.enumerable, get: () => process.stderr });
  }
}

function openStdio(redirectConsole) {
  if (stdioPortOpen) throw Object.assign(new Error('An ErlangPort on standard input and output is already open'), { code: 'PortAlreadyOpen' });
  if (portStdout === null) portStdout = process.stdout;
  if (redirectConsole && !consoleRedirected) {
    moveConsoleToStderr();
    consoleRedirected = true;
  }
  stdioPortOpen = true;
  return { input: process.stdin, output: portStdout, stdio: true };
}

function openChannels(options) {
  if (options.input || options.output) {
    if (!options.input || !options.output) throw new TypeError('input and output must be given together');
    return { input: options.input, output: options.output, stdio: false };
  }
  if (options.nouseStdio) {
    return { input: channelOnDescriptor(NOUSE_STDIO_INPUT, 'input'), output: channelOnDescriptor(NOUSE_STDIO_OUTPUT, 'output'), stdio: false };
  }
  return openStdio(options.redirectConsole !== false);
}

function isPeerGone(error) {
  return error !== null && typeof error === 'object' && PEER_GONE.has(error.code);
}

// An object-mode Duplex: reading gives the terms Erlang sends, writing sends terms back.
// Its readable side ends when Erlang closes the port; once every request has been read,
// the writable side ends too (unless allowHalfOpen is set), and replies written after
// that, or after the pipe to Erlang has gone, are dropped: no one can read them.
class ErlangPort extends Duplex {
  constructor(options = {}) {
    if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
    super({ objectMode: true, allowHalfOpen: true, highWaterMark: options.highWaterMark });
    this.endsWithInput = options.allowHalfOpen !== true;
    this.endedWithInput = false;
    this[kHeldError] = null;
    this.headerSize = headerSizeOf(options.packet);
    const headerLimit = HEADER_LIMITS[this.headerSize];
    this.splitter = new FrameSplitter(this.headerSize, Math.min(maxPacketOf(options.maxPacket, DEFAULT_MAX_PACKET), headerLimit));
    this.sendLimit = headerLimit;
    this.hasNullValue = 'nullValue' in options;
    this.nullValue = nullValueOf(options);
    const codec = require('./index.js');
    this.decodeTerm = codec.decode;
    this.encodeValue = codec.encode;
    this.decodeOptions = checkDecodeOptions(codec.decode, options.decode);
    this.encodeOptions = options.encode;
    this.peerGone = false;
    // The callback of a write that waits for the output to drain.
    this.waitingWrite = null;
    this.onOutputDrain = () => this.releaseWrite();
    this.failed = false;
    this.inputEnded = false;
    this.corked = false;
    this.uncorkOutput = () => {
      this.corked = false;
      this.output.uncork();
    };

    const { input, output, stdio } = openChannels(options);
    this.input = input;
    this.output = output;
    this.stdio = stdio;
    this.onInputData = (chunk) => this.receive(chunk);
    this.onInputEnd = () => this.receiveEnd();
    this.onInputError = (error) => (isPeerGone(error) ? this.receiveEnd() : this.fail(error));
    this.onOutputError = (error) => this.outputError(error);
    this.onOutputClose = () => this.outputGone();
    input.on('data', this.onInputData);
    input.on('end', this.onInputEnd);
    input.on('error', this.onInputError);
    output.on('error', this.onOutputError);
    output.on('close', this.onOutputClose);
    this.once('end', () => {
      if (this.endsWithInput && !this.writableEnded) {
        this.endedWithInput = true;
        this.end();
      }
    });
  }

  // A reply dropped as written asks for no wait: nothing would ever emit 'drain' for it.
  write(value, encoding, callback) {
    if (!this.endedWithInput) return super.write(value, encoding, callback);
    const done = typeof encoding === 'function' ? encoding : callback;
    if (typeof done === 'function') process.nextTick(done);
    return true;
  }

  receive(chunk) {
    const { failure, full } = pushFrames(this, chunk);
    if (failure !== null) this.fail(failure);
    else if (full) this.input.pause();
  }

  // The end of the input, or its loss as Erlang closed the port (a reset, say).
  receiveEnd() {
    if (this.failed || this.inputEnded) return;
    this.inputEnded = true;
    const failure = this.splitter.finish();
    if (failure !== null) {
      this.fail(failure);
      return;
    }
    this.push(null);
  }

  // Everything read before the fault is delivered first; then the port is destroyed.
  fail(error) {
    if (this.failed) return;
    this.failed = true;
    this.input.pause();
    failAfterDelivery(this, () => this.destroy(error));
  }

  // A pipe that Erlang has closed is the end of the replies, not a fault.
  outputError(error) {
    if (isPeerGone(error)) this.outputGone();
    else this.fail(error);
  }

  // No 'drain' comes from an output that has gone: the reply waiting for one is dropped
  // like every reply after it, so that a writer waiting for the port to drain goes on.
  outputGone() {
    this.peerGone = true;
    this.releaseWrite();
  }

  releaseWrite() {
    const callback = this.waitingWrite;
    if (callback === null) return;
    this.waitingWrite = null;
    this.output.off('drain', this.onOutputDrain);
    callback();
  }

  _read() {
    if (!this.failed) this.input.resume();
  }

  read(size) {
    const chunk = super.read(size);
    releaseHeldError(this);
    return chunk;
  }

  _write(value, encoding, callback) {
    if (this.peerGone) {
      callback();
      return;
    }
    let frame;
    try {
      frame = frameValue(this, value, this.sendLimit);
    } catch (error) {
      callback(error);
      return;
    }
    // Replies written in one turn of the event loop leave in one system call.
    if (!this.corked) {
      this.corked = true;
      this.output.cork();
      process.nextTick(this.uncorkOutput);
    }
    let flowing = true;
    for (const part of frame) flowing = this.output.write(part);
    if (flowing) {
      callback();
    } else {
      this.waitingWrite = callback;
      this.output.once('drain', this.onOutputDrain);
    }
  }

  // Standard output stays open for the process; any other channel is closed.
  _final(callback) {
    if (this.stdio || this.peerGone || this.output.writableEnded) {
      callback();
      return;
    }
    this.output.end(() => callback());
  }

  _destroy(error, callback) {
    this.input.off('data', this.onInputData);
    this.input.off('end', this.onInputEnd);
    // A port that is destroyed reads no more: its input is closed, standard input too,
    // so that nothing keeps the process waiting for it.
    this.input.destroy();
    if (this.stdio) stdioPortOpen = false;
    else if (!this.output.writableEnded) this.output.end();
    callback(error);
  }
}

function erlangPort(options) {
  return new ErlangPort(options);
}

module.exports = { ErlangPort, erlangPort };
