/*
 * Answers once per process, caching the probe, whether the CPU runs x86-64-v3; builds without
 * TARNU_SIMD_V3 always answer false.
 */
#include "engine/src/kernel/cosine_kernel.hpp"

#include "engine/src/kernel/simd.hpp"

namespace tarnu {

namespace simd {

bool cpu_runs_x86_64_v3() {
#if TARNU_SIMD_V3
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v3") != 0;
  }();
  return runs;
#else
  return false;
#endif
}

}  // namespace simd

}  // namespace tarnu
