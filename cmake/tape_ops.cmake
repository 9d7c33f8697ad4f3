# The tape's op codes have one table, lib/tape_ops.json, which the JavaScript builder
# requires; this writes the same numbers as a C++ header for the native pass.
function(etfcodec_generate_tape_ops json header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json})
  file(READ ${json} table)
  string(JSON op_bits GET "${table}" opBits)
  string(JSON op_count LENGTH "${table}" ops)
  math(EXPR last "${op_count} - 1")
  set(lines "")
  foreach(i RANGE ${last})
    string(JSON name MEMBER "${table}" ops ${i})
    string(JSON code GET "${table}" ops ${name})
    string(APPEND lines "  TAPE_${name} = ${code},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${header} CONTENT
"// Written by cmake/tape_ops.cmake from lib/tape_ops.json. Do not edit.
#pragma once

#include <cstdint>

namespace etf {

enum TapeOp : std::int32_t {
${lines}};

constexpr int kTapeOpBits = ${op_bits};

}  // namespace etf
" @ONLY)
endfunction()
