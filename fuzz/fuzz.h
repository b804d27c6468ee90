// The entry point every fuzz target defines, and the check it fails with.
//
// In a fuzzing build (KESTRO_FUZZ=ON) each target is one executable whose
// entry is libFuzzer's LLVMFuzzerTestOneInput. The test suite compiles the
// same sources with KESTRO_FUZZ_REPLAY defined: every target then registers
// its entry under its name, and tests/fuzz replays the seed corpora and the
// saved regressions through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestro::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

// Adds a target to the replay registry; gives true so that it can seed a
// static initialiser.
bool Register(const char* name, Entry entry);

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

[[noreturn]] inline void CheckFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, expr);
  std::abort();
}

}  // namespace kestro::fuzz

// A property of the code under test; a failure aborts, so that libFuzzer
// saves the input and the replay test fails.
#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::kestro::fuzz::CheckFailed(#cond, __FILE__, __LINE__))

#ifdef KESTRO_FUZZ_REPLAY
#define KESTRO_FUZZ_TARGET(name)                                                           \
  static int kestro_fuzz_entry_##name(const uint8_t* data, size_t size);                  \
  [[maybe_unused]] static const bool kestro_fuzz_registered_##name =                       \
      ::kestro::fuzz::Register(#name, kestro_fuzz_entry_##name);                           \
  static int kestro_fuzz_entry_##name(const uint8_t* data, size_t size)
#else
#define KESTRO_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif
