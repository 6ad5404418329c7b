#include "engine/src/managers/lifecycle.hpp"

#include "engine/src/db.hpp"
#include "engine/src/lifecycle/consolidation.hpp"
#include "engine/src/lifecycle/forgetting.hpp"
#include "engine/src/lifecycle/perfuming.hpp"
#include "engine/src/lifecycle/transformation.hpp"

namespace tarnu {

Result<ConsolidationReport> Lifecycle::consolidate(ConsolidationProvider& provider) {
  TARNU_ASSIGN_OR_RETURN(const ConsolidationReport report, transact(memory_.db(), [&](Connection& db) {
                           return consolidate_batch(db, provider, kConsolidationBatchSize);
                         }));
  if (MemoryHooks* hooks = memory_.hooks()) hooks->on_consolidation(report);
  return report;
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

Result<DreamReport> Lifecycle::dream(ConsolidationProvider& provider, const std::optional<Interaction>& interaction) {
  DreamReport report;
  TARNU_ASSIGN_OR_RETURN(report.consolidation, consolidate(provider));
  if (interaction.has_value()) {
    TARNU_ASSIGN_OR_RETURN(report.perfuming, transact(memory_.db(), [&](Connection& db) {
                             return perfume(db, *interaction, provider);
                           }));
  }
  TARNU_ASSIGN_OR_RETURN(report.transformation, transform());
  TARNU_ASSIGN_OR_RETURN(report.forgetting, forget());
  return report;
}

}  // namespace tarnu
