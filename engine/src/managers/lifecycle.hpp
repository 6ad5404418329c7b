// The Lifecycle manager: the offline processes, each in its own immediate
// transaction, and the dream cycle that runs them in order. The installed
// hooks hear of consolidations and forgettings after they commit. The host
// decides when any of this runs; nothing runs by itself.
#pragma once

#include <optional>

#include "engine/src/error.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/provider.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Episodes handed to the provider per consolidation.
inline constexpr std::uint32_t kConsolidationBatchSize = 10;

class Lifecycle {
 public:
  explicit Lifecycle(Tarnu& memory) : memory_(memory) {}

  // One consolidation batch through `provider`; then on_consolidation.
  Result<ConsolidationReport> consolidate(ConsolidationProvider& provider);
  // One transformation; no hook.
  Result<TransformationReport> transform();
  // One forgetting; then on_forgetting.
  Result<ForgettingReport> forget();

  // Consolidation (then on_consolidation), perfuming when `interaction` is
  // given, transformation, forgetting (then on_forgetting), each stage in its
  // own transaction. A failing stage is rolled back and returned; the stages
  // before it stay committed and no later stage runs.
  Result<DreamReport> dream(ConsolidationProvider& provider, const std::optional<Interaction>& interaction);

 private:
  Tarnu& memory_;
};

}  // namespace tarnu
