// Placeholder until the container handlers land.
#include "term_handlers.h"
namespace etf {
#define ETF_UNKNOWN(name) ErrorCode name(TermReader& r, napi_value*) { return throwError(r.moduleState, "Unknown tag"); }
ETF_UNKNOWN(decodeNil) ETF_UNKNOWN(decodeByteString) ETF_UNKNOWN(decodeList)
ETF_UNKNOWN(decodeSmallTuple) ETF_UNKNOWN(decodeLargeTuple) ETF_UNKNOWN(decodeMap)
}
