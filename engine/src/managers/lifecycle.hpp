// The Lifecycle manager: the offline processes, each writing in its own
// immediate transaction, and the dream cycle that runs them in order. The
// consolidation provider is always called before its stage's transaction
// begins, never inside it, so a slow provider keeps no other writer waiting;
// a failing provider leaves nothing to roll back. Other operations of the
// memory may run from inside the provider (their writes commit on their
// own), except another consolidation or dream (kProviderRunningMessage). The
// installed hooks hear of consolidations and forgettings after they commit.
// The host decides when any of this runs; nothing runs by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/src/error.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/provider.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Episodes handed to the provider per consolidation.
inline constexpr std::uint32_t kConsolidationBatchSize = 10;

// The invalid-input text of a consolidation or dream that a provider starts
// on its own memory from inside its call.
inline constexpr std::string_view kProviderRunningMessage =
    "the consolidation provider of this memory is running: it cannot start another consolidation or dream";

class Lifecycle {
 public:
  explicit Lifecycle(Tarnu& memory) : memory_(memory) {}

  // One consolidation batch: the provider's call (and, with an embedding
  // provider installed, that provider's vectors for the proposed knowledge,
  // in place of the consolidation provider's), then the write of what it
  // proposed, in one transaction, for the turns of the batch that are still
  // there and unconsolidated by then (see apply_consolidation); then
  // on_consolidation.
  Result<ConsolidationReport> consolidate(ConsolidationProvider& provider);
  // One transformation; no hook.
  Result<TransformationReport> transform();
  // One forgetting; then on_forgetting.
  Result<ForgettingReport> forget();

  // Consolidation (then on_consolidation), perfuming when `interaction` is
  // given (extract_impressions, then the write, then the vectors of the new
  // preferences, see embed_preferences), transformation, forgetting
  // (then on_forgetting), each stage writing in its own transaction, all or
  // nothing. A failing stage (its provider call included) writes nothing and
  // is returned; the stages before it stay committed and no later stage runs.
  Result<DreamReport> dream(ConsolidationProvider& provider, const std::optional<Interaction>& interaction);

 private:
  // With an embedding provider installed, the vectors of the preferences
  // that have none (those perfuming just crystallised), asked with no
  // transaction open and written in one short transaction. A provider
  // failure leaves a preference without a vector; a stop or a failing write
  // is returned.
  Status embed_preferences();

  Tarnu& memory_;
};

}  // namespace tarnu
