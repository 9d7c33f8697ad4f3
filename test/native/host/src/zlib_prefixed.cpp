// zlib under the Cr_z_ names only, as Chromium-based hosts export it. The static zlib
// behind these fronts is linked in without exporting its plain names.
#include <zlib.h>

#include "model.h"

using testhost::ZlibFunction;
using testhost::detail::injectedOr;

extern "C" {

__attribute__((visibility("default"))) uLong Cr_z_compressBound(uLong sourceLen) {
  return injectedOr<uLong>(ZlibFunction::CompressBound, [=] { return compressBound(sourceLen); });
}

__attribute__((visibility("default"))) int Cr_z_compress(Bytef* dest, uLongf* destLen,
                                                          const Bytef* source, uLong sourceLen) {
  return injectedOr<int>(ZlibFunction::Compress,
                         [=] { return compress(dest, destLen, source, sourceLen); });
}

__attribute__((visibility("default"))) int Cr_z_uncompress(Bytef* dest, uLongf* destLen,
                                                            const Bytef* source,
                                                            uLong sourceLen) {
  return injectedOr<int>(ZlibFunction::Uncompress,
                         [=] { return uncompress(dest, destLen, source, sourceLen); });
}

}  // extern "C"
