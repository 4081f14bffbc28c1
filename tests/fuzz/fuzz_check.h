// What a fuzz target does when an invariant does not hold: it says which and
// aborts, so that the fuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace koru {

[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace koru

#define CHECK(condition) \
  if (!(condition)) ::koru::Broken(#condition)
