// Placeholder until the big-integer handlers land.
#include "term_handlers.h"
namespace etf {
#define ETF_UNKNOWN(name) ErrorCode name(TermReader& r, napi_value*) { return throwError(r.moduleState, "Unknown tag"); }
ETF_UNKNOWN(decodeSmallBig) ETF_UNKNOWN(decodeLargeBig)
}
