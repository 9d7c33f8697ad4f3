// A host that exports zlib only under the Cr_z_ names, as Chromium-based hosts do.
#include <dlfcn.h>

#include "module_fixture.h"

namespace {

using etfcodec_test::Bytes;
using etfcodec_test::ModuleTest;

// Checks the premise of the next test in the running process: dlopen with a null name returns a
// handle on the program itself, so the lookups see the symbols the host exports.
TEST(PrefixedZlibHost, ExportsOnlyThePrefixedNames) {
  void* self = dlopen(nullptr, RTLD_LAZY);
  for (const char* plain : {"compressBound", "compress", "uncompress"}) {
    EXPECT_EQ(dlsym(self, plain), nullptr) << plain;
    EXPECT_NE(dlsym(self, (std::string("Cr_z_") + plain).c_str()), nullptr) << plain;
  }
}

TEST_F(ModuleTest, CompressesAndInflatesThroughThePrefixedNames) {
  uint64_t compressed = testhost::zlibCallCount(testhost::ZlibFunction::Compress);
  uint64_t inflated = testhost::zlibCallCount(testhost::ZlibFunction::Uncompress);
  std::string text(300, 'z');
  Bytes envelope = encode(env_.string(text), withOption("compress", env_.boolean(true)));
  ASSERT_GE(envelope.size(), 6u);
  // The four size bytes read 256 + 49 = 305, the uncompressed term without its version byte: one
  // tag byte, a four-byte length and the 300 characters.
  EXPECT_EQ(Bytes(envelope.begin(), envelope.begin() + 6), (Bytes{131, 80, 0, 0, 1, 49}));
  EXPECT_LT(envelope.size(), 300u);
  EXPECT_EQ(decode(envelope), "\"" + text + "\"");
  EXPECT_EQ(testhost::zlibCallCount(testhost::ZlibFunction::Compress), compressed + 1);
  EXPECT_EQ(testhost::zlibCallCount(testhost::ZlibFunction::Uncompress), inflated + 1);
}

}  // namespace
