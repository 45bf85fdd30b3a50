// The run-time choice between the baseline x86-64 paths and the AVX2 ones.
#include "vorkel.h"

#include <cstdlib>

namespace vorkel {

bool wide_vectors() {
#if defined(__GNUC__) && defined(__x86_64__)
  const char* off = std::getenv("VORKEL_NO_AVX2");
  if (off != nullptr && *off != '\0') return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

}  // namespace vorkel
