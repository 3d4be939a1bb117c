// Shared by the fuzz targets: invariant checks that stop the run with a
// message, and running code that may raise.
#pragma once

#include "qlog/failure.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

namespace fuzzing {

// Runs f; answers whether it finished without raising.
template <class F>
bool Runs(F&& f) {
  try {
    f();
    return true;
  } catch (const qlog::Failure&) {
    return false;
  }
}

inline std::string Text(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzzing
