#include "engine/src/kernel/top_k.hpp"

#include <algorithm>
#include <functional>

namespace tarnu {

// One pass that keeps the values that can still be among the largest; when
// they grow to about twice the limit, the limit-th largest of them becomes the
// bar a value must pass.
std::optional<float> limit_th_largest(std::span<const float> values, float floor, std::size_t limit,
                                      std::vector<float>& scratch) {
  scratch.clear();
  if (limit == 0 || limit >= values.size()) return std::nullopt;
  const std::size_t cap = 2 * limit + 64;
  float bar = floor;
  bool pruned = false;
  const auto nth = static_cast<std::ptrdiff_t>(limit - 1);
  for (const float a : values) {
    if (!(a > bar)) continue;
    scratch.push_back(a);
    if (scratch.size() == cap) {
      std::nth_element(scratch.begin(), scratch.begin() + nth, scratch.end(), std::greater<>());
      bar = scratch[limit - 1];
      scratch.resize(limit);
      pruned = true;
    }
  }
  if (!pruned && scratch.size() <= limit) return std::nullopt;
  std::nth_element(scratch.begin(), scratch.begin() + nth, scratch.end(), std::greater<>());
  return scratch[limit - 1];
}

}  // namespace tarnu
