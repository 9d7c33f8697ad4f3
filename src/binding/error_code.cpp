#include "error_code.h"

namespace etf {

const char* errorName(ErrorCode code) {
  if (code == ErrorCode::Ok) return "";
  switch (code) {
#define ETF_ERROR_CASE(name, value) \
  case ErrorCode::name:             \
    return #name;
    ETF_ERROR_CODES(ETF_ERROR_CASE)
#undef ETF_ERROR_CASE
  }
  return "Unexpected";
}

}  // namespace etf
