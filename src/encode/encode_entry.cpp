#include "binding/host_table.h"
#include "compress/compressed_envelope.h"
#include "decode/term_tags.h"
#include "term_writer.h"

namespace etf {
namespace {

constexpr char kCompress[] = "compress";
// Read and checked as the package's encoder reads it, so that both refuse the same
// options; this encoder writes the default mapping whatever its value.
constexpr char kErlangTypes[] = "erlangTypes";

// Copies the plain output into a new Buffer; the writer's block is released either way.
ErrorCode copyToNodeBuffer(TermWriter& writer, napi_value* result) {
  ErrorCode code = host::napi_create_buffer_copy(writer.state.env, writer.buffer.length,
                                                 static_cast<const void*>(writer.buffer.data),
                                                 static_cast<void**>(nullptr), result);
  releaseByteBuffer(writer.buffer);
  return code;
}

ErrorCode encodeValue(const CallFrame& frame, napi_value* result) {
  OptionalBool compress;
  ETF_TRY(readCallOption(frame, kCompress, sizeof kCompress - 1, &compress));
  OptionalBool erlangTypes;
  ETF_TRY(readCallOption(frame, kErlangTypes, sizeof kErlangTypes - 1, &erlangTypes));

  TermWriter writer{ByteBuffer{}, *frame.state};
  ETF_TRY(createByteBuffer(&writer.buffer));
  ErrorCode code = appendByte(writer.buffer, VERSION_MAGIC);
  if (code == ErrorCode::Ok) code = encodeTerm(writer, frame.value, MAX_ENCODE_DEPTH);
  if (code != ErrorCode::Ok) {
    releaseByteBuffer(writer.buffer);
    return code;
  }
  return isTrue(compress) ? compressEnvelope(writer, result) : copyToNodeBuffer(writer, result);
}

}  // namespace

napi_value encodeCallback(napi_env env, napi_callback_info info) {
  return runCall(env, info, encodeValue);
}

}  // namespace etf
