#pragma once

#include <cstddef>

namespace etf {

// Writes "thread <id> panic: <message>" and a stack-trace line to standard error and
// ends the process with exit code 3. Concurrent stops write whole reports one after
// another; the last thread to finish its report ends the process.
[[noreturn]] void fatalStop(const char* message, std::size_t length);

}  // namespace etf
