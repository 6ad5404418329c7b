#include "engine/src/lifecycle/transformation.hpp"

namespace tarnu {

Result<TransformationReport> transform(Connection&) {
  return std::unexpected(TarnuError::database("", "transformation is not built yet"));
}

}  // namespace tarnu
