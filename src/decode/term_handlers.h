// The handlers behind decodeTerm's dispatch. Each is entered with the reader just past
// the tag byte and yields the term's value, or the first failure it meets.
#pragma once

#include <cstddef>

#include "term_reader.h"

namespace etf {

// Scalars.
ErrorCode decodeSmallInteger(TermReader& reader, napi_value* value);
ErrorCode decodeInteger(TermReader& reader, napi_value* value);
ErrorCode decodeNewFloat(TermReader& reader, napi_value* value);
ErrorCode decodeAtom(TermReader& reader, napi_value* value);
ErrorCode decodeSmallAtom(TermReader& reader, napi_value* value);
ErrorCode decodeLatin1Atom(TermReader& reader, napi_value* value);
ErrorCode decodeSmallLatin1Atom(TermReader& reader, napi_value* value);
ErrorCode decodeBinary(TermReader& reader, napi_value* value);
enum class AtomEncoding : std::uint8_t { Utf8, Latin1 };
ErrorCode decodeAtomText(TermReader& reader, const char* text, std::size_t length,
                         napi_value* value, AtomEncoding encoding = AtomEncoding::Utf8);

// The JavaScript string of `length` bytes of text, as the host's UTF-8 (or Latin-1) call
// makes it.
ErrorCode makeText(TermReader& reader, const std::uint8_t* bytes, std::size_t length,
                   AtomEncoding encoding, napi_value* value);

// Binary and atom terms in the key position of a map pair, through the key cache.
ErrorCode decodeBinaryKey(TermReader& reader, napi_value* value);
ErrorCode decodeAtomKey(TermReader& reader, AtomEncoding encoding, napi_value* value);
ErrorCode decodeSmallAtomKey(TermReader& reader, AtomEncoding encoding, napi_value* value);

// Containers.
ErrorCode decodeNil(TermReader& reader, napi_value* value);
ErrorCode decodeByteString(TermReader& reader, napi_value* value);
ErrorCode decodeList(TermReader& reader, napi_value* value);
ErrorCode decodeSmallTuple(TermReader& reader, napi_value* value);
ErrorCode decodeLargeTuple(TermReader& reader, napi_value* value);
ErrorCode decodeMap(TermReader& reader, napi_value* value);

// Identifiers.
ErrorCode decodePid(TermReader& reader, napi_value* value);
ErrorCode decodeNewPid(TermReader& reader, napi_value* value);
ErrorCode decodePort(TermReader& reader, napi_value* value);
ErrorCode decodeNewPort(TermReader& reader, napi_value* value);
ErrorCode decodeReference(TermReader& reader, napi_value* value);
ErrorCode decodeNewReference(TermReader& reader, napi_value* value);
ErrorCode decodeNewerReference(TermReader& reader, napi_value* value);
ErrorCode decodeExport(TermReader& reader, napi_value* value);

// Big integers and the old float text.
ErrorCode decodeSmallBig(TermReader& reader, napi_value* value);
ErrorCode decodeLargeBig(TermReader& reader, napi_value* value);
ErrorCode decodeOldFloat(TermReader& reader, napi_value* value);

// The compressed envelope; switches the reader onto the inflated block.
ErrorCode decodeCompressedTerm(TermReader& reader, napi_value* value);

}  // namespace etf
