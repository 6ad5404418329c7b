// Selection of the few largest values among many, for the searches that
// estimate every row and then compare only the best exactly.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tarnu {

// The limit-th largest of the values above `floor`, or absent when at most
// `limit` of them lie above it (a limit of 0 included). NaN lies above
// nothing. `scratch` is working memory, reused between calls to save
// allocations; its contents on return are unspecified. Linear in the number of
// values, whatever the limit.
std::optional<float> limit_th_largest(std::span<const float> values, float floor, std::size_t limit,
                                      std::vector<float>& scratch);

}  // namespace tarnu
