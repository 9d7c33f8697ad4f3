'use strict';
// Length-prefixed framing of terms, as Erlang's {packet, 1 | 2 | 4} socket and port
// option writes it: each term is preceded by its length in 1, 2 or 4 big-endian bytes.

const { Transform } = require('node:stream');

const HEADER_LIMITS = { 1: 0xff, 2: 0xffff, 4: 0xffffffff };
const DEFAULT_MAX_PACKET = 64 * 1024 * 1024;
// Below this a frame is written as one chunk (header and term copied together); above it
// the header and the term go out as two chunks, so a large term is never copied.
const JOIN_LIMIT = 16 * 1024;
const STREAM_OPTION_KEYS = ['highWaterMark', 'readableHighWaterMark', 'writableHighWaterMark', 'signal'];
const OWN_OPTION_KEYS = ['packet', 'maxPacket', 'nullValue'];

function optionError(message) {
  const error = new RangeError(message);
  error.code = 'InvalidOption';
  return error;
}

function headerSizeOf(packet) {
  if (packet === undefined) return 4;
  if (packet !== 1 && packet !== 2 && packet !== 4) throw optionError(`packet must be 1, 2 or 4, not ${String(packet)}`);
  return packet;
}

function maxPacketOf(maxPacket, fallback) {
  if (maxPacket === undefined) return fallback;
  // Erlang's packet_size takes 0 for no limit; here that is Infinity, so 0 is refused
  // rather than read as a limit that refuses every frame.
  if (maxPacket === Infinity || (Number.isSafeInteger(maxPacket) && maxPacket > 0)) return maxPacket;
  throw optionError(`maxPacket must be a positive integer or Infinity, not ${String(maxPacket)}`);
}

// A stream pushes `nullValue` for a term that decodes to null, and a push of null ends an
// object-mode stream: the frames after it would be lost.
function nullValueOf(options) {
  if (options.nullValue === null) throw optionError('nullValue cannot be null: null would end the stream');
  return options.nullValue;
}

// Decode options are read only when a frame is decoded, so a bad one would otherwise be
// reported as a fault of the first frame, with that frame's bytes; a probe term of its
// own (an empty list) makes it the constructor's error instead.
const PROBE_TERM = Buffer.from([131, 106]);

function checkDecodeOptions(decode, options) {
  if (options !== undefined) decode(PROBE_TERM, options);
  return options;
}

// Splits the caller's options into those of the stream, those of the framing and those
// handed to the codec. No codec options at all gives `undefined`, so that the codec is
// called without an options object (the cheaper call, and the one every host supports).
function splitOptions(options = {}) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  const stream = {};
  const codec = {};
  let hasCodecOptions = false;
  for (const key of Object.keys(options)) {
    if (STREAM_OPTION_KEYS.includes(key)) stream[key] = options[key];
    else if (!OWN_OPTION_KEYS.includes(key)) {
      codec[key] = options[key];
      hasCodecOptions = true;
    }
  }
  return { stream, codec: hasCodecOptions ? codec : undefined };
}

function packetError(message, code, details) {
  const error = new Error(message);
  error.code = code;
  return Object.assign(error, details);
}

// Below this, a piece of a frame spread over chunks is copied into a gathering buffer;
// from it up, the piece is kept as a view of its chunk. A view costs an object of about
// a hundred bytes, so a frame arriving in tiny chunks would cost far more than its bytes
// as views, while for a piece of this size or more it is a tenth at most.
const VIEW_LIMIT = 1024;
// The least gathering buffer. Each one is as large as all that has been copied of the
// frame before it, and as the piece that opens it, so there are few of them however small
// the pieces are, and the room held beyond what has arrived is at most that, or this.
const FIRST_GATHER = 1024;

// Cuts a byte stream into frames. A frame that lies inside one chunk is handed on as a
// view of it. A frame spread over several chunks is gathered, its large pieces as views
// and its small ones copied into buffers that grow geometrically (never past the frame's
// end), then joined once its last byte arrives: each byte is copied at most twice, and
// what is held of a frame is at most about twice what has arrived of it.
class FrameSplitter {
  constructor(headerSize, maxPacket) {
    this.headerSize = headerSize;
    this.maxPacket = maxPacket;
    this.header = Buffer.alloc(headerSize);
    this.headerFilled = 0;
    this.bodyLength = -1; // -1 while the header is being read
    this.parts = [];
    this.gathered = 0;
    this.copied = 0; // of the gathered bytes, those copied into gathering buffers
    this.spare = null; // the gathering buffer being filled
    this.spareStart = 0; // where its bytes not yet in `parts` begin
    this.spareUsed = 0;
    this.frameIndex = 0;
    this.frameOffset = 0; // stream offset of the current frame's header
  }

  readLength(bytes, at) {
    if (this.headerSize === 4) return bytes.readUInt32BE(at);
    if (this.headerSize === 2) return bytes.readUInt16BE(at);
    return bytes[at];
  }

  // Calls onFrame(frame, index, offset) for every whole frame in the chunk, in order.
  // Gives the error of an oversized frame, or null; onFrame may end the walk by
  // returning false.
  write(chunk, onFrame) {
    const size = chunk.length;
    let at = 0;
    while (at < size) {
      if (this.bodyLength < 0) {
        if (this.headerFilled === 0 && size - at >= this.headerSize) {
          this.bodyLength = this.readLength(chunk, at);
          at += this.headerSize;
        } else {
          const take = Math.min(this.headerSize - this.headerFilled, size - at);
          chunk.copy(this.header, this.headerFilled, at, at + take);
          this.headerFilled += take;
          at += take;
          if (this.headerFilled < this.headerSize) break;
          this.bodyLength = this.readLength(this.header, 0);
          this.headerFilled = 0;
        }
        if (this.bodyLength > this.maxPacket) return this.oversized();
      }
      let frame;
      if (this.gathered === 0 && size - at >= this.bodyLength) {
        frame = chunk.subarray(at, at + this.bodyLength);
        at += this.bodyLength;
      } else {
        // A header that ends the chunk: its body starts in the next one.
        if (at === size) break;
        const take = Math.min(this.bodyLength - this.gathered, size - at);
        this.gather(chunk, at, at + take);
        at += take;
        if (this.gathered < this.bodyLength) break;
        frame = this.join();
      }
      const index = this.frameIndex;
      const offset = this.frameOffset;
      this.frameIndex += 1;
      this.frameOffset += this.headerSize + this.bodyLength;
      this.bodyLength = -1;
      if (onFrame(frame, index, offset) === false) return null;
    }
    return null;
  }

  gather(chunk, start, end) {
    if (end - start >= VIEW_LIMIT) {
      this.sealSpare();
      this.parts.push(chunk.subarray(start, end));
      this.gathered += end - start;
      return;
    }
    while (start < end) {
      if (this.spare === null || this.spareUsed === this.spare.length) {
        this.sealSpare();
        this.spare = Buffer.allocUnsafe(Math.min(this.bodyLength - this.gathered, Math.max(FIRST_GATHER, this.copied, end - start)));
        this.spareStart = 0;
        this.spareUsed = 0;
      }
      const copied = chunk.copy(this.spare, this.spareUsed, start, end);
      this.spareUsed += copied;
      this.copied += copied;
      this.gathered += copied;
      start += copied;
    }
  }

  // The bytes copied into the gathering buffer since its last part become a part, so
  // that a view after them keeps the frame's order; the buffer's room stays in use.
  sealSpare() {
    if (this.spareUsed > this.spareStart) {
      this.parts.push(this.spare.subarray(this.spareStart, this.spareUsed));
      this.spareStart = this.spareUsed;
    }
  }

  join() {
    this.sealSpare();
    // A small frame gathered in one buffer is that buffer: no second copy.
    const frame = this.parts.length === 1 ? this.parts[0] : Buffer.concat(this.parts, this.bodyLength);
    this.parts = [];
    this.gathered = 0;
    this.copied = 0;
    this.spare = null;
    this.spareStart = 0;
    this.spareUsed = 0;
    return frame;
  }

  oversized() {
    return packetError(`Packet of ${this.bodyLength} bytes exceeds maxPacket (${this.maxPacket})`, 'PacketTooLarge',
      { packetIndex: this.frameIndex, packetOffset: this.frameOffset });
  }

  // The error for a stream that ends inside a frame, or null when it ends between frames.
  finish() {
    const details = { packetIndex: this.frameIndex, packetOffset: this.frameOffset };
    if (this.bodyLength >= 0) {
      return packetError(`Stream ended inside a packet: ${this.gathered} of ${this.bodyLength} bytes received`,
        'PacketTruncated', details);
    }
    if (this.headerFilled > 0) {
      return packetError(`Stream ended inside a packet header: ${this.headerFilled} of ${this.headerSize} bytes received`,
        'PacketTruncated', details);
    }
    return null;
  }
}

// The frame of one term: one buffer for a small term, the header and the term itself for
// a large one.
function frameTerm(term, headerSize, limit) {
  const length = term.length;
  if (length > limit) return null;
  const total = headerSize + length;
  const frame = Buffer.allocUnsafe(length <= JOIN_LIMIT ? total : headerSize);
  if (headerSize === 4) frame.writeUInt32BE(length, 0);
  else if (headerSize === 2) frame.writeUInt16BE(length, 0);
  else frame[0] = length;
  if (length > JOIN_LIMIT) return [frame, term];
  term.copy(frame, headerSize);
  return [frame];
}

function tooLargeToSend(length, headerSize, limit) {
  const why = limit === HEADER_LIMITS[headerSize] ? `a {packet, ${headerSize}} header` : `maxPacket (${limit})`;
  return packetError(`Term of ${length} bytes exceeds ${why}`, 'PacketTooLarge', {});
}

// A stream emits an error only once every value before it has been read: a stream that is
// destroyed drops what it still holds, and a frame before a bad one is no less good.
const kHeldError = Symbol('heldError');

function failAfterDelivery(stream, fail) {
  if (stream.readableLength === 0) fail();
  else stream[kHeldError] = fail;
}

function releaseHeldError(stream) {
  const fail = stream[kHeldError];
  if (fail && stream.readableLength === 0) {
    stream[kHeldError] = null;
    process.nextTick(fail);
  }
}

function annotate(error, frame, index, offset) {
  if (error !== null && typeof error === 'object') {
    error.packetIndex = index;
    error.packetOffset = offset;
    error.packet = frame;
  }
  return error;
}

// Splits `chunk` with the stream's splitter and pushes the decoded value of each whole
// frame onto the stream, a term that decodes to null as its `nullValue` (null would end
// an object-mode stream). The first failure, of the framing or of a frame's decode
// (annotated with its frame), stops the split; `full` says a push found the buffer full.
function pushFrames(stream, chunk) {
  let failure = null;
  let full = false;
  failure = stream.splitter.write(chunk, (frame, index, offset) => {
    let value;
    try {
      value = stream.decodeTerm(frame, stream.decodeOptions);
    } catch (error) {
      failure = annotate(error, frame, index, offset);
      return false;
    }
    if (!stream.push(value === null ? stream.nullValue : value)) full = true;
    return true;
  }) || failure;
  return { failure, full };
}

// Bytes in, decoded terms out (object mode). A term that decodes to null is emitted as
// `nullValue` (default undefined), since null would end an object-mode stream.
class PacketDecoder extends Transform {
  constructor(options = {}) {
    const { stream, codec } = splitOptions(options);
    super({ ...stream, readableObjectMode: true });
    this[kHeldError] = null;
    const headerSize = headerSizeOf(options.packet);
    this.splitter = new FrameSplitter(headerSize, Math.min(maxPacketOf(options.maxPacket, DEFAULT_MAX_PACKET), HEADER_LIMITS[headerSize]));
    this.nullValue = nullValueOf(options);
    this.decodeTerm = require('./index.js').decode;
    this.decodeOptions = checkDecodeOptions(this.decodeTerm, codec);
  }

  _transform(chunk, encoding, callback) {
    const { failure } = pushFrames(this, chunk);
    if (failure === null) callback();
    else failAfterDelivery(this, () => callback(failure));
  }

  _flush(callback) {
    const failure = this.splitter.finish();
    if (failure === null) callback();
    else failAfterDelivery(this, () => callback(failure));
  }

  read(size) {
    const chunk = super.read(size);
    releaseHeldError(this);
    return chunk;
  }
}

// The frame of `value` as the stream encodes it (its `nullValue`, when it has one, as
// nil), under the stream's header and a limit of `limit` bytes; a term over the limit
// throws.
function frameValue(stream, value, limit) {
  const term = stream.encodeValue(stream.hasNullValue && value === stream.nullValue ? null : value, stream.encodeOptions);
  const frame = frameTerm(term, stream.headerSize, limit);
  if (frame === null) throw tooLargeToSend(term.length, stream.headerSize, limit);
  return frame;
}

// Values in (object mode), framed terms out. `nullValue`, when given, is written as nil,
// so that what a PacketDecoder with the same option emits goes back as it came.
class PacketEncoder extends Transform {
  constructor(options = {}) {
    const { stream, codec } = splitOptions(options);
    super({ ...stream, writableObjectMode: true });
    this[kHeldError] = null;
    this.headerSize = headerSizeOf(options.packet);
    this.limit = Math.min(maxPacketOf(options.maxPacket, Infinity), HEADER_LIMITS[this.headerSize]);
    this.encodeOptions = codec;
    this.hasNullValue = 'nullValue' in options;
    this.nullValue = nullValueOf(options);
    this.encodeValue = require('./index.js').encode;
  }

  _transform(value, encoding, callback) {
    let frame;
    try {
      frame = frameValue(this, value, this.limit);
    } catch (error) {
      failAfterDelivery(this, () => callback(error));
      return;
    }
    for (const part of frame) this.push(part);
    callback();
  }

  read(size) {
    const chunk = super.read(size);
    releaseHeldError(this);
    return chunk;
  }
}

module.exports = {
  PacketDecoder,
  PacketEncoder,
  FrameSplitter,
  frameTerm,
  tooLargeToSend,
  failAfterDelivery,
  releaseHeldError,
  pushFrames,
  frameValue,
  splitOptions,
  headerSizeOf,
  maxPacketOf,
  nullValueOf,
  checkDecodeOptions,
  kHeldError,
  HEADER_LIMITS,
  DEFAULT_MAX_PACKET,
};
