// Under AddressSanitizer a refused allocation must come back as null, as from the C heap,
// so that the module's out-of-memory paths run instead of the process aborting.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
