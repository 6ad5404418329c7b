/*
 * Re-embeds every stored node with a text in batches, each asked of the provider outside any
 * transaction and written in its own transaction, then recomputes the category centroids once.
 */
#include "engine/src/lifecycle/reembed.hpp"

#include <optional>
#include <string>
#include <vector>

#include "engine/src/lifecycle/categories.hpp"
#include "engine/src/lifecycle/node_vectors.hpp"

namespace tarnu {

Result<ReembedReport> reembed_nodes(Connection& db, EmbeddingProvider& provider, std::uint32_t batch_size,
                                    const ReembedProgress& progress) {
  if (batch_size == 0) return std::unexpected(TarnuError::invalid_input("batch_size must be greater than 0"));
  // The model name is read once, so every batch is written under the same name.
  const std::string model = provider.model_name();
  ReembedReport report;
  TARNU_ASSIGN_OR_RETURN(NodeTextWalk walk, NodeTextWalk::begin(db));
  std::uint64_t done = 0;
  for (;;) {
    TARNU_ASSIGN_OR_RETURN(const std::vector<NodeText> batch, walk.next(db, batch_size));
    if (batch.empty()) break;
    TARNU_ASSIGN_OR_RETURN(const std::vector<std::optional<Embedding>> vectors,
                           embed_all(provider, texts_of(batch), EmbeddedTexts::kStoredNodes));
    TARNU_ASSIGN_OR_RETURN(const NodeVectorWrite written, transact(db, [&](Connection& c) {
                             return write_node_vectors(c, batch, vectors, model);
                           }));
    report.embedded += written.stored;
    report.failed += written.cleared;
    // Counts every node the walk handed out, whether written or deleted before the write.
    done += batch.size();
    if (progress) TARNU_TRY(progress(done, walk.total()));
  }
  // Reached only when the loop ends without failure, so an interrupted run leaves the centroids as
  // they were.
  TARNU_ASSIGN_OR_RETURN(report.centroids, transact(db, [](Connection& c) { return recompute_centroids(c); }));
  return report;
}

}  // namespace tarnu
