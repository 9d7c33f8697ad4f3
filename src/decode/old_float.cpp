// Placeholder until the old float handler lands.
#include "term_handlers.h"
namespace etf {
ErrorCode decodeOldFloat(TermReader& r, napi_value*) { return throwError(r.moduleState, "Unknown tag"); }
}
