/*
 * Reads a term's tag byte and hands the rest of the term to the handler for that tag, while
 * holding nesting to a fixed depth. Container handlers come back here for what they hold, so
 * nested terms recurse through these functions and share the depth count kept in the reader. Map
 * keys have an entry of their own, which sends text tags to key handlers and everything else
 * through the common switch.
 */
#include "term_handlers.h"
#include "term_tags.h"

namespace etf {
namespace {

// Expects the reader to stand just behind the tag and the caller to have counted this term in
// `depth`.
ErrorCode dispatchTag(TermReader& reader, std::uint8_t tag, napi_value* value) {
  switch (tag) {
    case SMALL_INTEGER_EXT: return decodeSmallInteger(reader, value);
    case INTEGER_EXT: return decodeInteger(reader, value);
    case NEW_FLOAT_EXT: return decodeNewFloat(reader, value);
    case FLOAT_EXT: return decodeOldFloat(reader, value);
    case ATOM_EXT: return decodeLatin1Atom(reader, value);
    case ATOM_UTF8_EXT: return decodeAtom(reader, value);
    case SMALL_ATOM_EXT: return decodeSmallLatin1Atom(reader, value);
    case SMALL_ATOM_UTF8_EXT: return decodeSmallAtom(reader, value);
    case BINARY_EXT: return decodeBinary(reader, value);
    case NIL_EXT: return decodeNil(reader, value);
    case STRING_EXT: return decodeByteString(reader, value);
    case LIST_EXT: return decodeList(reader, value);
    case SMALL_TUPLE_EXT: return decodeSmallTuple(reader, value);
    case LARGE_TUPLE_EXT: return decodeLargeTuple(reader, value);
    case MAP_EXT: return decodeMap(reader, value);
    case PID_EXT: return decodePid(reader, value);
    case NEW_PID_EXT: return decodeNewPid(reader, value);
    case PORT_EXT: return decodePort(reader, value);
    case NEW_PORT_EXT: return decodeNewPort(reader, value);
    case REFERENCE_EXT: return decodeReference(reader, value);
    case NEW_REFERENCE_EXT: return decodeNewReference(reader, value);
    case NEWER_REFERENCE_EXT: return decodeNewerReference(reader, value);
    case EXPORT_EXT: return decodeExport(reader, value);
    case SMALL_BIG_EXT: return decodeSmallBig(reader, value);
    case LARGE_BIG_EXT: return decodeLargeBig(reader, value);
    case COMPRESSED: return decodeCompressedTerm(reader, value);
    // These tags are recognised only to fail with a message of their own.
    case DIST_HEADER:
    case DIST_FRAG_HEADER:
      return throwError(reader.moduleState, "Distribution header is not supported");
    case BIT_BINARY_EXT: return throwError(reader.moduleState, "Bit binary is not supported");
    case ATOM_CACHE_REF:
      return throwError(reader.moduleState, "Atom cache ref is not supported");
    default: return throwError(reader.moduleState, "Unknown tag");
  }
}

}  // namespace

ErrorCode decodeTerm(TermReader& reader, napi_value* value) {
  std::uint8_t tag;
  ETF_TRY(readU8(reader, &tag));
  // Equality is enough, as the depth rises one step at a time and is tested before each step.
  if (reader.depth == MAX_DECODE_DEPTH) {
    // e.g. 131 then 108 0 0 0 1 repeated past the bound: each list holds the next.
    return throwError(reader.moduleState, "Reached nesting limit");
  }
  reader.depth += 1;
  ErrorCode code = dispatchTag(reader, tag, value);
  // Undone on failure too, which is why `code` is held and not returned through ETF_TRY. In a list
  // of two lists, both inner lists are entered at depth 1.
  reader.depth -= 1;
  return code;
}

ErrorCode decodeMapKey(TermReader& reader, napi_value* value) {
  std::uint8_t tag;
  ETF_TRY(readU8(reader, &tag));
  // Text keys fail at the bound as well, although they never raise the depth.
  if (reader.depth == MAX_DECODE_DEPTH) return throwError(reader.moduleState, "Reached nesting limit");
  switch (tag) {
    case BINARY_EXT: return decodeBinaryKey(reader, value);
    case ATOM_EXT: return decodeAtomKey(reader, AtomEncoding::Latin1, value);
    case ATOM_UTF8_EXT: return decodeAtomKey(reader, AtomEncoding::Utf8, value);
    case SMALL_ATOM_EXT: return decodeSmallAtomKey(reader, AtomEncoding::Latin1, value);
    case SMALL_ATOM_UTF8_EXT: return decodeSmallAtomKey(reader, AtomEncoding::Utf8, value);
    default: break;
  }
  // Other keys, a tuple for instance, may nest and so count like any term.
  reader.depth += 1;
  ErrorCode code = dispatchTag(reader, tag, value);
  reader.depth -= 1;
  return code;
}

}  // namespace etf
