// The format's zlib-compressed form of a whole term: 131, 80, the plain term's length
// (4 bytes, big-endian) and a zlib stream of the plain term behind its version byte.
// Decoding it is decodeCompressedTerm (decode/term_handlers.h).
#pragma once

#include "encode/term_writer.h"

namespace etf {

constexpr std::uint64_t ENVELOPE_HEADER_SIZE = 6;

// Wraps the writer's finished output into a new Buffer holding the envelope. Releases
// the writer's block on every path.
ErrorCode compressEnvelope(TermWriter& writer, napi_value* result);

}  // namespace etf
