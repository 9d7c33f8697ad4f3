// Placeholder until the compressed envelope lands.
#include "decode/term_handlers.h"
namespace etf {
void releaseScratchBlocks(ScratchBlockList&) {}
ErrorCode decodeCompressedTerm(TermReader& r, napi_value*) { return throwError(r.moduleState, "Unknown tag"); }
}
