// The format's zlib-compressed form of a whole term: 131, 80, the plain term's length
// (4 bytes, big-endian) and a zlib stream of the plain term behind its version byte.
// The decoder's grammar (decode/term_grammar.h) decodes the term inside.
#pragma once

#include "decode/term_reader.h"
#include "encode/term_writer.h"

namespace etf {

constexpr std::uint64_t ENVELOPE_HEADER_SIZE = 6;

// Reads the envelope at the reader (behind its tag), inflates it into a block kept in the
// reader's scratch list, and switches the reader onto the inflated term, one way.
ErrorCode openCompressedTerm(TermReader& reader);

// Wraps the writer's finished output into a new Buffer holding the envelope. Releases
// the writer's block on every path.
ErrorCode compressEnvelope(TermWriter& writer, napi_value* result);

}  // namespace etf
