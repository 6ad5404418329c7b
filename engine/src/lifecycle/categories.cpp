#include "engine/src/lifecycle/categories.hpp"

namespace tarnu {

Result<std::uint32_t> discover_categories(Connection&) { return 0u; }
Result<CategoryMaintenance> maintain_categories(Connection&) { return CategoryMaintenance{}; }
Result<std::uint32_t> split_large_categories(Connection&) { return 0u; }

}  // namespace tarnu
