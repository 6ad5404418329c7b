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
#include "engine/src/lifecycle/consolidation.hpp"
#include "engine/src/lifecycle/reembed.hpp"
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

  // Consolidation in batches, at most `max_batches` of them (absent: until
  // fewer than a batch's minimum of turns are left to offer). Each batch is
  // the provider's call (and, with an embedding provider installed, that
  // provider's vectors for the proposed knowledge, in place of the
  // consolidation provider's), then the write of what it proposed in its own
  // transaction, for the turns of the batch that are still there and
  // unconsolidated by then (see apply_consolidation), then on_consolidation
  // with that batch's report. The run stops early when fewer turns are left
  // than a batch needs, or after a batch that took no turn off the backlog
  // (the stand-in provider's), so it always ends. The returned report adds
  // up the batches'. When no batch was written (nothing to offer, or
  // max_batches 0), on_consolidation hears a report of zeros once.
  //
  // A failure (the provider's included) ends the run and is returned; the
  // batches written before it stay, and the hook has heard of each.
  Result<ConsolidationReport> consolidate(ConsolidationProvider& provider,
                                          std::optional<std::uint32_t> max_batches = 1);
  // One transformation; no hook.
  Result<TransformationReport> transform();
  // One forgetting; then on_forgetting.
  Result<ForgettingReport> forget();

  // Consolidation of up to `max_batches` batches as consolidate runs it (its
  // hooks included), perfuming when `interaction` is given
  // (extract_impressions, then the write, then the vectors of the new
  // preferences, see embed_preferences), transformation, forgetting
  // (then on_forgetting), each stage writing in its own transaction, all or
  // nothing. A failing stage (its provider call included) writes nothing and
  // is returned; the stages before it stay committed and no later stage runs.
  Result<DreamReport> dream(ConsolidationProvider& provider, const std::optional<Interaction>& interaction,
                            std::optional<std::uint32_t> max_batches = 1);

  // Every stored text embedded again by the installed embedding provider
  // (reembed_nodes, lifecycle/reembed.hpp). Invalid input without one:
  // kReembedWithoutProviderMessage.
  Result<ReembedReport> reembed(std::uint32_t batch_size, const ReembedProgress& progress);

 private:
  // With an embedding provider installed, the vectors of the preferences
  // that have none (those perfuming just crystallised), asked with no
  // transaction open and written in one short transaction. A provider
  // failure leaves a preference without a vector; a stop or a failing write
  // is returned.
  Status embed_preferences();

  // One batch: its draft, then its write; absent when there were too few
  // turns to offer (nothing was asked or written).
  Result<std::optional<AppliedConsolidation>> consolidate_once(ConsolidationProvider& provider);

  Tarnu& memory_;
};

}  // namespace tarnu
