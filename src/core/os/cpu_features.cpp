/*
 * Asks the processor about AVX2 on the first call and keeps the answer for later ones.
 */
#include "core/os/cpu_features.h"

namespace mmt {

bool cpu_has_avx2() {
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
#else
  return false;
#endif
}

}  // namespace mmt
