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

namespace {

// Interleaving four rows, to share the loads of q, ran at half the speed of
// this single stream.
template <class V>
[[gnu::always_inline]] inline void estimate_rows_with(const float* q, const float* rows, std::size_t count,
                                                      std::size_t stride, const float* scales, float* out) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  constexpr std::size_t kParts = kRowQuantum / kLanes;
  for (std::size_t r = 0; r < count; ++r) {
    const float* row = rows + r * stride;
    V acc[kParts] = {};
    for (std::size_t k = 0; k < stride; k += kRowQuantum) {
#pragma GCC unroll 4
      for (std::size_t h = 0; h < kParts; ++h) {
        V x;
        V y;
        simd::load(x, q + k + h * kLanes);
        simd::load(y, row + k + h * kLanes);
        acc[h] += x * y;
      }
    }
    V sum = acc[0];
#pragma GCC unroll 4
    for (std::size_t h = 1; h < kParts; ++h) sum += acc[h];
    out[r] = simd::lane_sum(sum) * scales[r];
  }
}

using EstimateRows = void (*)(const float*, const float*, std::size_t, std::size_t, const float*, float*);

void estimate_rows_portable(const float* q, const float* rows, std::size_t count, std::size_t stride,
                            const float* scales, float* out) {
  estimate_rows_with<simd::Vec4>(q, rows, count, stride, scales, out);
}

#if TARNU_SIMD_V3
TARNU_TARGET_V3 void estimate_rows_v3(const float* q, const float* rows, std::size_t count, std::size_t stride,
                                      const float* scales, float* out) {
  estimate_rows_with<simd::Vec8>(q, rows, count, stride, scales, out);
}
#else
constexpr EstimateRows estimate_rows_v3 = nullptr;
#endif

}  // namespace

void estimate_rows(const float* q, const float* rows, std::size_t count, std::size_t stride, const float* scales,
                   float* out, ScanKernel kernel) {
  simd::pick_build<EstimateRows>(kernel, estimate_rows_portable, estimate_rows_v3)(q, rows, count, stride, scales,
                                                                                   out);
}

}  // namespace tarnu
