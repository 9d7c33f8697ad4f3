// zlib under its plain names, as Node exports it: fronts over the system's shared zlib
// that count calls and answer injected failures. The executable's own definitions come
// first in the global scope, so the real compressBound is taken from the next object.
#include <dlfcn.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "model.h"

using testhost::ZlibFunction;
using testhost::detail::injectedOr;

namespace {

uLong realCompressBound(uLong sourceLen) {
  using Function = uLong (*)(uLong);
  static const auto function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "compressBound"));
  if (function == nullptr) {
    std::fprintf(stderr, "testhost: the shared zlib is not loaded\n");
    std::abort();
  }
  return function(sourceLen);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uLong compressBound(uLong sourceLen) {
  return injectedOr<uLong>(ZlibFunction::CompressBound, [=] { return realCompressBound(sourceLen); });
}

__attribute__((visibility("default"))) int compress(Bytef* dest, uLongf* destLen,
                                                     const Bytef* source, uLong sourceLen) {
  return injectedOr<int>(ZlibFunction::Compress, [=] {
    return compress2(dest, destLen, source, sourceLen, Z_DEFAULT_COMPRESSION);
  });
}

__attribute__((visibility("default"))) int uncompress(Bytef* dest, uLongf* destLen,
                                                       const Bytef* source, uLong sourceLen) {
  return injectedOr<int>(ZlibFunction::Uncompress, [=] {
    uLong consumed = sourceLen;
    return uncompress2(dest, destLen, source, &consumed);
  });
}

}  // extern "C"
