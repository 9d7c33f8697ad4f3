'use strict';
// PacketDecoder and PacketEncoder: {packet, N} framing over chunks of any size, limits,
// faults reported after every frame before them, and real sockets and pipes.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { pipeline, finished } = require('node:stream/promises');
const { once } = require('node:events');
const { Writable, Readable } = require('node:stream');

const { PacketDecoder, PacketEncoder, encode } = require('..');
const { FrameSplitter } = require('../lib/packet.js');

function frame(term, headerSize = 4) {
  const header = Buffer.alloc(headerSize);
  header.writeUIntBE(term.length, 0, headerSize);
  return Buffer.concat([header, term]);
}

const framed = (values, headerSize = 4) => Buffer.concat(values.map((value) => frame(encode(value), headerSize)));

// Cuts bytes into chunks whose sizes cycle through `sizes`.
function chunksOf(bytes, sizes) {
  const chunks = [];
  for (let at = 0, i = 0; at < bytes.length; i++) {
    const size = sizes[i % sizes.length];
    chunks.push(bytes.subarray(at, at + size));
    at += size;
  }
  return chunks;
}

// Feeds chunks to a decoder and reads it to the end: the values and the error, if any.
async function collect(decoder, chunks) {
  const values = [];
  const source = Readable.from(chunks, { objectMode: false });
  try {
    await pipeline(source, decoder, new Writable({
      objectMode: true,
      write(value, encoding, callback) { values.push(value); callback(); },
    }));
    return { values };
  } catch (error) {
    return { values, error };
  }
}

const SAMPLE = [1, 'two', [3, 4.5], { five: [6n] }, true, 'é'.repeat(100)];

describe('PacketDecoder', () => {
  test('gives the same values however the bytes are cut, for each header size', async () => {
    for (const headerSize of [1, 2, 4]) {
      const bytes = framed(SAMPLE, headerSize);
      for (const sizes of [[bytes.length], [1], [2], [3], [1, 2, 3], [5, 7, 250], [4096]]) {
        const { values, error } = await collect(new PacketDecoder({ packet: headerSize }), chunksOf(bytes, sizes));
        assert.ifError(error);
        assert.deepEqual(values, SAMPLE, `packet ${headerSize}, chunks ${sizes}`);
      }
    }
  });

  test('copies each byte of a frame spread over many chunks at most twice', async (t) => {
    for (const [length, sizes] of [[3 * 1024 * 1024, [1024, 3, 65536]], [32 * 1024, [1, 2, 3]]]) {
      const big = encode({ blob: 'x'.repeat(length), list: Array.from({ length: 1000 }, (_, i) => i) });
      const bytes = Buffer.concat([frame(encode('before')), frame(big), frame(encode('after'))]);
      let copied = 0;
      const { concat } = Buffer;
      const { copy } = Buffer.prototype;
      t.mock.method(Buffer, 'concat', function counted(list, total) {
        const joined = concat.call(this, list, total);
        copied += joined.length;
        return joined;
      });
      t.mock.method(Buffer.prototype, 'copy', function counted(...args) {
        const count = copy.apply(this, args);
        copied += count;
        return count;
      });
      const { values, error } = await collect(new PacketDecoder(), chunksOf(bytes, sizes));
      t.mock.restoreAll();
      assert.ifError(error);
      assert.equal(values.length, 3);
      assert.equal(values[1].blob.length, length);
      // The small frames and the headers count too: a few dozen bytes.
      assert.ok(copied <= 2 * big.length + 64, `chunks ${sizes}: copied ${copied} bytes for a frame of ${big.length}`);
    }
  });

  test('holds at most about twice what has arrived of a frame, and nothing between frames', () => {
    // What the splitter keeps of a frame: its pieces, and the bytes they span in each
    // buffer (a small one may be a slice of Buffer's shared pool).
    const held = (splitter) => {
      const pieces = [...splitter.parts, ...(splitter.spare ? [splitter.spare] : [])];
      const spans = new Map();
      for (const piece of pieces) {
        const [start, end] = spans.get(piece.buffer) ?? [Infinity, 0];
        spans.set(piece.buffer, [Math.min(start, piece.byteOffset), Math.max(end, piece.byteOffset + piece.length)]);
      }
      return { pieces: pieces.length, bytes: [...spans.values()].reduce((sum, [start, end]) => sum + end - start, 0) };
    };
    const body = encode('z'.repeat(60000));
    const header = frame(body).subarray(0, 4);
    const cases = {
      // Each chunk ends just after a header; the next holds that frame's body whole.
      'headers that end their chunks': { chunks: Array.from({ length: 100 }, (_, i) => Buffer.concat(i === 0 ? [header] : [body, header])), frames: 99 },
      'a frame in 1-byte chunks': { chunks: chunksOf(frame(Buffer.alloc(64 * 1024, 7)), [1]), frames: 1 },
    };
    for (const [name, { chunks, frames }] of Object.entries(cases)) {
      const splitter = new FrameSplitter(4, Infinity);
      let position = 0;
      let nextFrame = 0; // where the frame being read starts
      let seen = 0;
      for (const chunk of chunks) {
        splitter.write(chunk, (bytes, index, offset) => {
          seen += 1;
          nextFrame = offset + 4 + bytes.length;
        });
        position += chunk.length;
        const arrived = Math.max(0, position - nextFrame - 4);
        const { pieces, bytes } = held(splitter);
        assert.ok(arrived === 0 ? pieces === 0 : pieces <= 16 && bytes <= 2 * arrived + 1024,
          `${name}: ${pieces} pieces of ${bytes} bytes held after ${arrived} bytes of the frame at ${position}`);
      }
      assert.equal(seen, frames, name);
    }
  });

  test('passes its decode options on and carries null in nullValue', async () => {
    const terms = [encode(null), Buffer.from([131, 119, 4, 110, 117, 108, 108]), encode(2n ** 70n)];
    const bytes = Buffer.concat(terms.map((term) => frame(term)));
    assert.deepEqual((await collect(new PacketDecoder({ bigintsAsStrings: true }), [bytes])).values,
      [undefined, undefined, '1180591620717411303424']);
    const NIL = Symbol('nil');
    assert.deepEqual((await collect(new PacketDecoder({ nullValue: NIL }), [bytes])).values, [NIL, NIL, 2n ** 70n]);
  });

  test('a fault comes after every frame before it, and nothing after it', async () => {
    const good = framed(['a', 'b', 'c']);
    const after = framed(['never']);
    const cases = [
      { name: 'a length over maxPacket', options: { maxPacket: 100 }, bytes: Buffer.concat([good, Buffer.from([0, 0, 0, 101]), after]),
        expected: { code: 'PacketTooLarge', message: 'Packet of 101 bytes exceeds maxPacket (100)', packetIndex: 3, packetOffset: good.length } },
      // Only the header of a huge frame arrives: the fault needs none of its body.
      { name: 'a 4 GiB length under the default limit', options: {}, bytes: Buffer.concat([good, Buffer.from([255, 255, 255, 255])]),
        expected: { code: 'PacketTooLarge', message: `Packet of 4294967295 bytes exceeds maxPacket (${64 * 1024 * 1024})` } },
      { name: 'a stream that ends inside a frame', options: {}, bytes: Buffer.concat([good, Buffer.from([0, 0, 0, 9, 131, 97])]),
        expected: { code: 'PacketTruncated', message: 'Stream ended inside a packet: 2 of 9 bytes received', packetIndex: 3, packetOffset: good.length } },
      { name: 'a stream that ends inside a header', options: {}, bytes: Buffer.concat([good, Buffer.from([0, 0])]),
        expected: { code: 'PacketTruncated', message: 'Stream ended inside a packet header: 2 of 4 bytes received', packetIndex: 3 } },
      { name: 'a frame that is no term', options: {}, bytes: Buffer.concat([good, frame(Buffer.from([131, 255])), after]),
        expected: { message: 'Unknown tag', packetIndex: 3, packetOffset: good.length, packet: Buffer.from([131, 255]) } },
      { name: 'an empty frame', options: {}, bytes: Buffer.concat([good, Buffer.alloc(4), after]),
        expected: { message: 'Buffer is empty', packetIndex: 3 } },
      { name: 'an empty frame at the end', options: {}, bytes: Buffer.concat([good, Buffer.alloc(4)]),
        expected: { message: 'Buffer is empty', packetIndex: 3 } },
      { name: 'a frame with bytes after its term', options: {}, bytes: Buffer.concat([good, frame(Buffer.from([131, 97, 1, 0])), after]),
        expected: { message: 'BufferSizeMismatch: Items leftover.', packetIndex: 3 } },
    ];
    for (const { name, options, bytes, expected } of cases) {
      for (const sizes of [[bytes.length], [1], [3, 1, 2]]) {
        const { values, error } = await collect(new PacketDecoder(options), chunksOf(bytes, sizes));
        assert.deepEqual(values, ['a', 'b', 'c'], `${name}, chunks ${sizes}`);
        assert.ok(error, `${name}: no error`);
        for (const [key, value] of Object.entries(expected)) assert.deepEqual(error[key], value, `${name}: ${key}`);
      }
    }
  });

  test('frames before a fault reach every kind of reader', async () => {
    const bytes = Buffer.concat([framed(['a', 'b', 'c', 'd']), Buffer.from([0, 0, 0, 99])]);
    const readers = {
      async asyncIterator(decoder) {
        const values = [];
        try {
          for await (const value of decoder) values.push(value);
        } catch (error) {
          return { values, error };
        }
        return { values };
      },
      data(decoder) {
        return new Promise((resolve) => {
          const values = [];
          decoder.on('data', (value) => values.push(value));
          decoder.on('error', (error) => resolve({ values, error }));
          decoder.on('end', () => resolve({ values }));
        });
      },
      // A slow reader: the values wait in the stream's buffer when the fault is found.
      paused(decoder) {
        return new Promise((resolve) => {
          const values = [];
          let timer;
          const finish = (result) => { clearTimeout(timer); resolve(result); };
          decoder.on('error', (error) => finish({ values, error }));
          decoder.on('end', () => finish({ values }));
          const readOne = () => {
            const value = decoder.read();
            if (value !== null) values.push(value);
            timer = setTimeout(readOne, 5);
          };
          timer = setTimeout(readOne, 20);
        });
      },
    };
    for (const [name, read] of Object.entries(readers)) {
      const decoder = new PacketDecoder({ maxPacket: 50 });
      const result = read(decoder);
      decoder.end(bytes);
      const { values, error } = await result;
      assert.deepEqual(values, ['a', 'b', 'c', 'd'], name);
      assert.equal(error?.code, 'PacketTooLarge', name);
    }
  });

  test('refuses options it cannot honour', () => {
    const invalid = { name: 'RangeError', code: 'InvalidOption' };
    // A nullValue of null would end the stream at the first nil.
    for (const options of [{ packet: 3 }, { packet: '4' }, { maxPacket: 0 }, { maxPacket: -1 }, { maxPacket: 1.5 }, { nullValue: null }]) {
      assert.throws(() => new PacketDecoder(options), invalid, JSON.stringify(options));
      assert.throws(() => new PacketEncoder(options), invalid, JSON.stringify(options));
    }
    // Refused as decode refuses them, not as a fault of the first frame.
    for (const [options, expected] of [[{ maxInflatedLength: -1 }, invalid], [{ bigintsAsStrings: 'yes' }, { code: 'NapiBooleanExpected' }]]) {
      assert.throws(() => new PacketDecoder(options), expected, JSON.stringify(options));
    }
  });
});

describe('PacketEncoder', () => {
  async function encodeAll(encoder, values) {
    const chunks = [];
    try {
      await pipeline(Readable.from(values), encoder, new Writable({
        write(chunk, encoding, callback) { chunks.push(chunk); callback(); },
      }));
      return { bytes: Buffer.concat(chunks), chunks };
    } catch (error) {
      return { bytes: Buffer.concat(chunks), chunks, error };
    }
  }

  test('writes each value as a length-prefixed term, for each header size', async () => {
    for (const headerSize of [1, 2, 4]) {
      const { bytes, error } = await encodeAll(new PacketEncoder({ packet: headerSize }), SAMPLE);
      assert.ifError(error);
      assert.deepEqual(bytes, framed(SAMPLE, headerSize));
    }
  });

  test('passes encode options on and writes nullValue and undefined as nil', async () => {
    const NIL = Symbol('nil');
    const value = { list: Array(200).fill('repeated') };
    const { bytes } = await encodeAll(new PacketEncoder({ compress: true, nullValue: NIL }), [value, NIL, undefined]);
    assert.deepEqual(bytes, Buffer.concat([frame(encode(value, { compress: true })), frame(encode(null, { compress: true })), frame(encode(null, { compress: true }))]));
  });

  test('a large term goes out without a copy', async () => {
    const big = 'y'.repeat(1 << 20);
    const { chunks } = await encodeAll(new PacketEncoder(), [big]);
    assert.equal(chunks.length, 2);
    assert.deepEqual(chunks[0], Buffer.from([0, 0x10, 0, 6]));
  });

  test('a value it cannot send fails after the frames before it', async () => {
    for (const [options, bad, expected] of [
      [{ packet: 1 }, 'z'.repeat(300), { code: 'PacketTooLarge', message: 'Term of 306 bytes exceeds a {packet, 1} header' }],
      [{ packet: 2 }, 'z'.repeat(70000), { code: 'PacketTooLarge', message: 'Term of 70006 bytes exceeds a {packet, 2} header' }],
      [{ maxPacket: 10 }, 'z'.repeat(10), { code: 'PacketTooLarge', message: 'Term of 16 bytes exceeds maxPacket (10)' }],
      [{}, () => {}, { message: 'Functions are not supported' }],
    ]) {
      const { bytes, error } = await encodeAll(new PacketEncoder(options), ['a', 'b', bad, 'never']);
      assert.deepEqual(bytes, framed(['a', 'b'], options.packet ?? 4));
      assert.ok(error);
      for (const [key, value] of Object.entries(expected)) assert.equal(error[key], value);
    }
  });
});

describe('over sockets and pipes', () => {
  const VALUES = Array.from({ length: 2000 }, (_, i) => (i % 97 === 0 ? undefined : { i, text: `value ${i}`, list: [i, -i] }));

  test('a net.Socket both ways', async () => {
    // An echo server: frames in, values out, values back in frames.
    const server = net.createServer((socket) => {
      pipeline(socket, new PacketDecoder(), new PacketEncoder(), socket).catch(() => {});
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const socket = net.connect(server.address().port, '127.0.0.1');
      const encoder = new PacketEncoder();
      encoder.pipe(socket);
      const decoder = socket.pipe(new PacketDecoder());
      for (const value of VALUES) encoder.write(value);
      const received = [];
      for await (const value of decoder) {
        received.push(value);
        if (received.length === VALUES.length) socket.end();
      }
      assert.deepEqual(received, VALUES);
    } finally {
      server.close();
    }
  });

  test("a child process's standard input and output", async () => {
    const child = spawn(process.execPath, ['-e', `
      const { pipeline } = require('node:stream');
      const { PacketDecoder, PacketEncoder } = require(${JSON.stringify(path.join(__dirname, '..'))});
      pipeline(process.stdin, new PacketDecoder({ packet: 2 }), new PacketEncoder({ packet: 2 }), process.stdout, (error) => {
        if (error) { console.error(error.message); process.exitCode = 1; }
      });`], { stdio: ['pipe', 'pipe', 'inherit'] });
    const encoder = new PacketEncoder({ packet: 2 });
    encoder.pipe(child.stdin);
    for (const value of VALUES) encoder.write(value);
    encoder.end();
    const received = [];
    for await (const value of child.stdout.pipe(new PacketDecoder({ packet: 2 }))) received.push(value);
    assert.deepEqual(received, VALUES);
    const [code] = await new Promise((resolve) => child.on('close', (...result) => resolve(result)));
    assert.equal(code, 0);
  });
});

describe('ErlangPort on given streams', () => {
  const { PassThrough } = require('node:stream');
  const { erlangPort } = require('..');

  function openOn(bytes, options = {}) {
    const input = new PassThrough();
    const output = new PassThrough();
    const written = [];
    output.on('data', (chunk) => written.push(chunk));
    const outputEnded = new Promise((resolve) => output.on('end', resolve));
    const port = erlangPort({ input, output, ...options });
    return { port, input, outputEnded, sent: () => Buffer.concat(written), feed: () => input.end(bytes) };
  }

  test('answers requests in frames and ends when the input ends', async () => {
    const NIL = Symbol('nil');
    const { port, outputEnded, sent, feed } = openOn(framed([1, null, 'three'], 2), { packet: 2, nullValue: NIL });
    feed();
    // The input has ended before the first request is read: its replies still go out.
    await new Promise((resolve) => setTimeout(resolve, 20));
    const requests = [];
    for await (const request of port) {
      requests.push(request);
      port.write(['reply', request === NIL ? 'nil' : request]);
    }
    assert.deepEqual(requests, [1, NIL, 'three']);
    // Erlang has gone: a late reply is dropped, not an error, and asks for no wait.
    assert.equal(port.write('too late'), true);
    await outputEnded;
    assert.deepEqual(sent(), framed([['reply', 1], ['reply', 'nil'], ['reply', 'three']], 2));
  });

  test('a bad frame fails the port after the requests before it', async () => {
    for (const [tail, expected] of [
      [Buffer.from([0, 0, 0, 2, 131, 255]), { message: 'Unknown tag', packetIndex: 2 }],
      [Buffer.from([0, 0, 0, 50, 131]), { code: 'PacketTruncated', packetIndex: 2 }],
      [Buffer.from([0, 0, 1, 0]), { code: 'PacketTooLarge', packetIndex: 2 }],
    ]) {
      const { port, feed, input } = openOn(Buffer.concat([framed(['a', 'b']), tail, framed(['never'])]), { maxPacket: 255 });
      feed();
      const requests = [];
      await assert.rejects(async () => {
        for await (const request of port) requests.push(request);
      }, expected);
      assert.deepEqual(requests, ['a', 'b']);
      assert.ok(input.destroyed);
    }
  });

  test('an input lost as Erlang goes ends the port; any other input error fails it', async () => {
    for (const [code, outcome] of [['ECONNRESET', 'end'], ['EIO', 'EIO']]) {
      const { port, input } = openOn(Buffer.alloc(0));
      const requests = [];
      const result = (async () => {
        try {
          for await (const request of port) requests.push(request);
          return 'end';
        } catch (error) {
          return error.code;
        }
      })();
      input.write(framed(['a']));
      await new Promise((resolve) => setImmediate(resolve));
      input.destroy(Object.assign(new Error('lost'), { code }));
      assert.equal(await result, outcome, code);
      assert.deepEqual(requests, ['a']);
    }
  });

  test('a port no one reads pauses its input once its buffer is full, and resumes when read', async () => {
    const { port, input } = openOn(Buffer.alloc(0), { highWaterMark: 2 });
    port.on('error', () => {});
    input.write(framed([1, 2, 3, 4, 5]));
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(input.isPaused(), true);
    assert.equal(port.readableLength, 5);
    const requests = [];
    port.on('data', (request) => requests.push(request));
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(requests, [1, 2, 3, 4, 5]);
    assert.equal(input.isPaused(), false);
    port.destroy();
  });

  test('a reply waiting for a full pipe is dropped when Erlang closes it, and the writer goes on', async () => {
    for (const [name, close] of [
      ['EPIPE', (output) => output.destroy(Object.assign(new Error('write EPIPE'), { code: 'EPIPE' }))],
      ['a close alone', (output) => output.destroy()],
    ]) {
      const input = new PassThrough();
      // A pipe that Erlang no longer reads: nothing written to it is ever taken.
      const output = new Writable({ highWaterMark: 1, write() {} });
      const port = erlangPort({ input, output, highWaterMark: 2 });
      input.end(framed([1, 2, 3, 4]));
      const replied = [];
      for await (const request of port) {
        if (!port.write(['reply', request], () => replied.push(request))) {
          close(output);
          // Nothing would keep the test alive if this never came: it fails at once.
          await once(port, 'drain');
        }
      }
      await finished(port);
      assert.deepEqual(replied, [1, 2, 3, 4], name);
    }
  });

  test('refuses options it cannot honour before it reads or writes', () => {
    const invalid = { name: 'RangeError', code: 'InvalidOption' };
    for (const [options, expected] of [
      [{ packet: 3 }, invalid], [{ maxPacket: 0 }, invalid], [{ nullValue: null }, invalid],
      [{ decode: { maxInflatedLength: -1 } }, invalid], [{ decode: { bigintsAsStrings: 'yes' } }, { code: 'NapiBooleanExpected' }],
    ]) {
      const input = new PassThrough();
      assert.throws(() => erlangPort({ input, output: new PassThrough(), ...options }), expected, JSON.stringify(options));
      assert.equal(input.listenerCount('data'), 0);
    }
  });

  test('a value it cannot send is an error of the port', async () => {
    const { port } = openOn(Buffer.alloc(0));
    const failed = new Promise((resolve) => port.on('error', resolve));
    port.write(Symbol('no'));
    assert.equal((await failed).message, 'Symbols are not supported');
  });
});

describe('ErlangPort on standard input and output', () => {
  // Under emulation (qemu-user) starting a runtime takes seconds.
  const timeout = 30000 * Number(process.env.ETFCODEC_TEST_TIME_SCALE || 1);
  test('logs go to standard error, and a bad frame ends the process though its input stays open', { timeout }, async () => {
    const child = spawn(process.execPath, ['-e', `
      const { erlangPort } = require(${JSON.stringify(path.join(__dirname, '..'))});
      (async () => {
        const port = erlangPort();
        console.log('started');
        process.stdout.write('not a frame\\n');
        try {
          for await (const request of port) { console.info('got', request); port.write(['reply', request]); }
        } catch (error) {
          console.error('failed:', error.message);
          process.exitCode = 3;
        }
      })();`], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
    const replies = [];
    child.stdout.pipe(new PacketDecoder()).on('data', (value) => replies.push(value)).on('error', () => {});
    // The frames, then one that is no term; standard input is left open.
    child.stdin.write(Buffer.concat([framed(['a', 'b']), frame(Buffer.from([131, 255]))]));
    const [code] = await new Promise((resolve) => child.on('exit', (...result) => resolve(result)));
    child.stdin.destroy();
    assert.equal(code, 3, stderr);
    assert.deepEqual(replies, [['reply', 'a'], ['reply', 'b']]);
    assert.equal(stderr, "started\nnot a frame\ngot a\ngot b\nfailed: Unknown tag\n");
  });

  test('a port that asks for the console moves it, though an earlier one left it alone', async () => {
    const child = spawn(process.execPath, ['-e', `
      const { erlangPort } = require(${JSON.stringify(path.join(__dirname, '..'))});
      erlangPort({ redirectConsole: false }).destroy();
      const port = erlangPort();
      console.log('logged');
      process.stdout.write('written\\n');
      port.destroy();`], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
    child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
    const [code] = await new Promise((resolve) => child.on('close', (...result) => resolve(result)));
    assert.equal(code, 0, stderr);
    assert.equal(stdout, '');
    assert.equal(stderr, 'logged\nwritten\n');
  });
});
