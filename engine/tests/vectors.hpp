// Vectors built for the tests of the similarity paths: Gaussian vectors, and
// vectors at an exactly chosen cosine_similarity to another.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "engine/src/store/embeddings.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

inline Embedding gaussian(std::size_t dim, std::mt19937& rng, float scale = 1.0f) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Embedding v(dim);
  for (float& x : v) x = scale * normal(rng);
  return v;
}

// A vector whose cosine_similarity with `a` is exactly `target`, or nothing
// when none was found. Starts from a vector at about that cosine, then
// searches one element at a time for the value at which the cosine crosses
// the target: expanding steps to bracket the crossing, then halving the
// bracket down to two neighbouring floats. One ulp of an element moves the
// cosine by less than one ulp of the cosine, so the upper neighbour usually
// gives the target itself; if not, the next element is tried.
inline std::optional<Embedding> at_similarity(const Embedding& a, float target, std::mt19937& rng) {
  const std::size_t dim = a.size();
  if (dim < 2) return std::nullopt;
  double norm_a = 0.0;
  for (const float x : a) norm_a += double(x) * double(x);
  norm_a = std::sqrt(norm_a);
  // cos·â + sin·r, r orthogonal to â, scaled by a random factor.
  const Embedding noise = gaussian(dim, rng);
  double along = 0.0;
  for (std::size_t k = 0; k < dim; ++k) along += double(noise[k]) * double(a[k]) / norm_a;
  std::vector<double> r(dim);
  double norm_r = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    r[k] = double(noise[k]) - along * double(a[k]) / norm_a;
    norm_r += r[k] * r[k];
  }
  norm_r = std::sqrt(norm_r);
  const double cosine = double(target);
  const double sine = std::sqrt(std::max(0.0, 1.0 - cosine * cosine));
  const double scale = std::uniform_real_distribution<double>(0.5, 4.0)(rng);
  Embedding b(dim);
  for (std::size_t k = 0; k < dim; ++k) {
    b[k] = static_cast<float>(scale * (cosine * double(a[k]) / norm_a + sine * r[k] / norm_r));
  }
  for (std::size_t attempt = 0; attempt < std::min<std::size_t>(dim, 8); ++attempt) {
    const std::size_t k = (attempt * 7 + 1) % dim;
    const float start = b[k];
    auto cosine_at = [&](float x) {
      b[k] = x;
      const float c = cosine_similarity(a, b);
      b[k] = start;
      return c;
    };
    const float c0 = cosine_at(start);
    if (c0 == target) return b;
    const bool raise = c0 < target;
    auto crossed = [&](float c) { return raise ? c >= target : c <= target; };
    const float direction = (cosine_at(start + 0.01f * float(scale)) > c0) == raise ? 1.0f : -1.0f;
    // Bracket the crossing: lo short of it, hi past it.
    float lo = start;
    float hi = start;
    bool bracketed = false;
    for (float step = std::max(std::abs(start), 1e-3f) * 1e-7f; step < 10.0f * float(scale); step *= 2.0f) {
      hi = start + direction * step;
      if (crossed(cosine_at(hi))) {
        bracketed = true;
        break;
      }
      lo = hi;
    }
    if (!bracketed) continue;
    for (;;) {
      const float mid = static_cast<float>((double(lo) + double(hi)) / 2.0);
      if (mid == lo || mid == hi) break;
      (crossed(cosine_at(mid)) ? hi : lo) = mid;
    }
    if (cosine_at(hi) == target) {
      b[k] = hi;
      return b;
    }
  }
  return std::nullopt;
}

// Positions p + offset ulps from `value`.
inline float ulps_from(float value, int offset) {
  for (; offset > 0; --offset) value = std::nextafter(value, std::numeric_limits<float>::infinity());
  for (; offset < 0; ++offset) value = std::nextafter(value, -std::numeric_limits<float>::infinity());
  return value;
}

}  // namespace tarnu
