// The real add-on file, loaded as Node loads it and registered through this host.
#include <dlfcn.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testhost/host.h"

namespace {

// The undefined symbols of an ELF64 shared object's dynamic symbol table.
std::vector<std::string> undefinedDynamicSymbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  // An unreadable file leaves the image empty and so returns no names, which the caller asserts
  // against; otherwise its loop would pass without checking anything.
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the section index of the string table that st_name
    // offsets point into.
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    std::size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    // Entry 0 is ELF's reserved null symbol. It is undefined too, so starting at 0 would add an
    // empty name.
    for (std::size_t s = 1; s < count; ++s) {
      if (symbols[s].st_shndx == SHN_UNDEF) {
        names.emplace_back(image.data() + strings.sh_offset + symbols[s].st_name);
      }
    }
  }
  return names;
}

TEST(AddonFile, ImportsNothingFromTheHost) {
  std::vector<std::string> undefined = undefinedDynamicSymbols(ETFCODEC_ADDON_FILE);
  ASSERT_FALSE(undefined.empty()) << "no dynamic symbols read from " << ETFCODEC_ADDON_FILE;
  for (const std::string& name : undefined) {
    // Searching backwards from position 0 can match only at the start, so this rejects the prefix
    // and not the text elsewhere in a name.
    EXPECT_NE(name.rfind("napi_", 0), 0u) << name;
    EXPECT_NE(name.rfind("node_api_", 0), 0u) << name;
    // Matching anywhere in the name covers compress, uncompress and compressBound, with or without
    // the Cr_z_ prefix.
    EXPECT_EQ(name.find("compress"), std::string::npos) << name;
  }
}

TEST(AddonFile, LoadsRegistersAndDecodesThroughTheHost) {
  // RTLD_NOW resolves the undefined functions during the load, so a missing one fails here with a
  // dlerror text and not at some later call.
  void* addon = dlopen(ETFCODEC_ADDON_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(addon, nullptr) << dlerror();
  auto entry = reinterpret_cast<napi_addon_register_func>(dlsym(addon, "napi_register_module_v1"));
  ASSERT_NE(entry, nullptr);

  testhost::Environment host;
  napi_value exports = host.object();
  host.registerModule(exports, entry);
  EXPECT_EQ(host.ownKeys(exports), (std::vector<std::string>{"decode", "unpack", "encode", "pack",
                                                             "compressTerm", "decodeFirst", "decodeMultiple", "decodeWithFlags",
                                                             "installTapeBuilder", "installTermFactory",
                                                             "errorCodes"}));
  testhost::CallResult result =
      host.call(host.get(exports, "decode"), {host.buffer({131, 100, 0, 4, 't', 'r', 'u', 'e'})});
  EXPECT_EQ(host.describe(result.value), "true");
  // A first byte of 130 where the call above had 131 must come back as a thrown error, not as a
  // value.
  result = host.call(host.get(exports, "decode"), {host.buffer({130})});
  ASSERT_TRUE(result.threw());
  EXPECT_EQ(host.errorMessage(result.exception), "WrongFormatVersion");
  host.teardown();
  // Not unloaded: the add-on's host table may still be read by a later registration.
}

}  // namespace
