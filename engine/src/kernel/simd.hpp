// What the single-precision kernels are written with: GCC vector types of 4
// and 8 floats, a few helpers over them, and the choice between the two
// builds of a kernel. For kernel sources only; nothing here is an engine
// interface.
//
// Every kernel is compiled twice from one template: once for any x86-64 (or
// other) CPU with 4-float vectors, and once for x86-64-v3 (AVX2 with FMA,
// which every AVX-512 CPU also meets) with 8-float vectors. One body compiled
// for both would not do: 8-float vectors on the baseline instruction set go
// through memory and run many times slower. The build is chosen once per
// process by pick_build, rather than by the compiler's function
// multiversioning, whose resolver g++ 12 mishandles for functions of internal
// linkage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/src/kernel/cosine_kernel.hpp"

// TARNU_SIMD_V3 is 1 where the x86-64-v3 build exists; TARNU_TARGET_V3
// marks a function of that build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TARNU_SIMD_V3 1
#define TARNU_TARGET_V3 __attribute__((target("arch=x86-64-v3")))
#else
#define TARNU_SIMD_V3 0
#define TARNU_TARGET_V3
#endif

namespace tarnu::simd {

typedef float Vec4 __attribute__((vector_size(16)));
typedef float Vec8 __attribute__((vector_size(32)));

// Whether code built for x86-64-v3 runs on this CPU; asked once.
bool cpu_runs_x86_64_v3();

// The build of a kernel to run: `v3` (null where it does not exist) when
// `choice` is kBest and the CPU runs it, `portable` otherwise.
template <class Fn>
Fn pick_build(ScanKernel choice, Fn portable, std::type_identity_t<Fn> v3) {
  return choice == ScanKernel::kBest && v3 != nullptr && cpu_runs_x86_64_v3() ? v3 : portable;
}

// Vectors pass by reference: their by-value calling convention differs
// between instruction sets.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

// The sum of the lanes, first to last.
template <class V>
[[gnu::always_inline]] inline float lane_sum(const V& v) {
  float lanes[sizeof(V) / sizeof(float)];
  std::memcpy(lanes, &v, sizeof lanes);
  float sum = 0.0f;
  for (const float lane : lanes) sum += lane;
  return sum;
}

// Whether any lane of a comparison mask is set.
template <class M>
[[gnu::always_inline]] inline bool any_set(const M& mask) {
  std::uint64_t words[sizeof(M) / 8];
  std::memcpy(words, &mask, sizeof words);
  std::uint64_t any = 0;
  for (const std::uint64_t word : words) any |= word;
  return any != 0;
}

}  // namespace tarnu::simd
