// Placeholder until the identifier handlers land.
#include "term_handlers.h"
namespace etf {
#define ETF_UNKNOWN(name) ErrorCode name(TermReader& r, napi_value*) { return throwError(r.moduleState, "Unknown tag"); }
ETF_UNKNOWN(decodePid) ETF_UNKNOWN(decodeNewPid) ETF_UNKNOWN(decodePort) ETF_UNKNOWN(decodeNewPort)
ETF_UNKNOWN(decodeReference) ETF_UNKNOWN(decodeNewReference) ETF_UNKNOWN(decodeNewerReference)
ETF_UNKNOWN(decodeExport)
}
