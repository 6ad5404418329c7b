#include "engine/src/managers/lifecycle.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/lifecycle/consolidation.hpp"
#include "engine/src/lifecycle/forgetting.hpp"
#include "engine/src/lifecycle/node_vectors.hpp"
#include "engine/src/lifecycle/perfuming.hpp"
#include "engine/src/lifecycle/transformation.hpp"

namespace tarnu {
namespace {

// Runs `call`, which asks the consolidation provider, with the memory marked
// as running its provider. A provider that starts another consolidation or
// dream of the same memory from inside its call is refused: the provider
// would be called again before it has answered, without end for a provider
// that always does so.
template <class Call>
auto ask_provider(Tarnu& memory, Call&& call) -> std::invoke_result_t<Call&> {
  if (memory.provider_running()) {
    return std::unexpected(TarnuError::invalid_input(std::string(kProviderRunningMessage)));
  }
  struct Running {
    Tarnu& memory;
    ~Running() { memory.set_provider_running(false); }
  };
  memory.set_provider_running(true);
  const Running running{memory};
  return call();
}

}  // namespace

Result<std::optional<AppliedConsolidation>> Lifecycle::consolidate_once(ConsolidationProvider& provider) {
  TARNU_ASSIGN_OR_RETURN(ConsolidationDraft draft, ask_provider(memory_, [&] {
                           return draft_consolidation(memory_.db(), provider, kConsolidationBatchSize,
                                                      memory_.embedding_provider(), &memory_.vector_index());
                         }));
  // A run that handed nothing to the provider has nothing to write.
  if (draft.batch.empty()) return std::nullopt;
  return transact(memory_.db(), [&draft](Connection& db) -> Result<std::optional<AppliedConsolidation>> {
    return apply_consolidation(db, std::move(draft));
  });
}

Result<ConsolidationReport> Lifecycle::consolidate(ConsolidationProvider& provider,
                                                   std::optional<std::uint32_t> max_batches) {
  ConsolidationReport total;
  bool told = false;
  for (std::uint32_t batches = 0; !max_batches.has_value() || batches < *max_batches; ++batches) {
    TARNU_ASSIGN_OR_RETURN(const std::optional<AppliedConsolidation> applied, consolidate_once(provider));
    if (!applied.has_value()) break;  // fewer turns left than a batch needs
    const ConsolidationReport& report = applied->report;
    total.episodes_processed += report.episodes_processed;
    total.nodes_created += report.nodes_created;
    total.links_created += report.links_created;
    total.categories_assigned += report.categories_assigned;
    if (MemoryHooks* hooks = memory_.hooks()) hooks->on_consolidation(report);
    told = true;
    // A batch that settled no turn (the stand-in provider's, or one whose
    // turns all went elsewhere meanwhile): the next would be offered the
    // same turns, or ones this run cannot settle either.
    if (applied->episodes_settled == 0) break;
  }
  if (!told) {
    if (MemoryHooks* hooks = memory_.hooks()) hooks->on_consolidation(total);
  }
  return total;
}

Result<TransformationReport> Lifecycle::transform() {
  return transact(memory_.db(), [](Connection& db) { return tarnu::transform(db); });
}

Result<ForgettingReport> Lifecycle::forget() {
  TARNU_ASSIGN_OR_RETURN(const ForgettingReport report,
                         transact(memory_.db(), [](Connection& db) { return tarnu::forget(db); }));
  if (MemoryHooks* hooks = memory_.hooks()) hooks->on_forgetting(report);
  return report;
}

// The preferences are embedded after perfuming has committed, not before it
// begins: which domains crystallise, and from which observation, is known
// only under the write lock, and embedding every candidate in advance would
// ask the provider about texts that mostly never become preferences. Every
// preference still without a vector is taken, so one that an earlier run
// could not embed (a failing provider, a stop, a lock) gets it now.
Status Lifecycle::embed_preferences() {
  EmbeddingProvider* provider = memory_.embedding_provider();
  if (provider == nullptr) return ok();
  TARNU_ASSIGN_OR_RETURN(const std::vector<NodeText> pending, preferences_without_vector(memory_.db()));
  if (pending.empty()) return ok();
  TARNU_ASSIGN_OR_RETURN(const std::vector<std::optional<Embedding>> vectors,
                         embed_all(*provider, texts_of(pending), EmbeddedTexts::kPreferences));
  const std::string model = provider->model_name();
  return transact(memory_.db(), [&](Connection& db) -> Status {
    TARNU_TRY(write_node_vectors(db, pending, vectors, model));
    return ok();
  });
}

Result<DreamReport> Lifecycle::dream(ConsolidationProvider& provider, const std::optional<Interaction>& interaction,
                                     std::optional<std::uint32_t> max_batches) {
  DreamReport report;
  TARNU_ASSIGN_OR_RETURN(report.consolidation, consolidate(provider, max_batches));
  if (interaction.has_value()) {
    TARNU_ASSIGN_OR_RETURN(const std::vector<NewImpression> impressions,
                           ask_provider(memory_, [&] { return provider.extract_impressions(*interaction); }));
    TARNU_ASSIGN_OR_RETURN(report.perfuming, transact(memory_.db(), [&impressions](Connection& db) {
                             return perfume(db, impressions);
                           }));
    TARNU_TRY(embed_preferences());
  }
  TARNU_ASSIGN_OR_RETURN(report.transformation, transform());
  TARNU_ASSIGN_OR_RETURN(report.forgetting, forget());
  return report;
}

Result<ReembedReport> Lifecycle::reembed(std::uint32_t batch_size, const ReembedProgress& progress) {
  EmbeddingProvider* provider = memory_.embedding_provider();
  if (provider == nullptr) {
    return std::unexpected(TarnuError::invalid_input(std::string(kReembedWithoutProviderMessage)));
  }
  return reembed_nodes(memory_.db(), *provider, batch_size, progress);
}

}  // namespace tarnu
