// Embedding every stored text again, after the host changed models.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/hooks.hpp"

namespace tarnu {

// The invalid-input text of reembed without an embedding provider.
inline constexpr std::string_view kReembedWithoutProviderMessage =
    "reembed needs an embedding provider: install one with set_embedding_provider";

// What reembed did.
struct ReembedReport {
  std::uint64_t embedded = 0;  // nodes given a vector by the current provider
  std::uint64_t failed = 0;    // nodes the provider failed on, left without a vector
  std::uint32_t centroids = 0;  // categories whose centroid was recomputed
};

// Told after each batch of reembed has committed: the nodes handled so far
// and the number of nodes the run visits (nodes deleted meanwhile are
// skipped, so `done` may end below `total`). A failure stops the run, the
// batches before it staying written.
using ReembedProgress = std::function<Status(std::uint64_t done, std::uint64_t total)>;

// Gives every stored node that has a text (the episodes' and semantic
// nodes' contents, and the preferences as "{domain}: {preference}") a new
// vector from `provider`, under its model name: for a memory whose host
// changed models, so that the vectors of the old model no longer sit beside
// the new model's. Only the nodes there when the run begins are visited,
// `batch_size` at a time: one embed_batch call with no transaction open, then
// one immediate transaction writing the batch, then `progress` (when given).
// A node the provider fails on loses its old vector. After the last batch,
// every category's centroid becomes the mean of its members' new vectors, in
// one more transaction.
//
// Invalid input: "batch_size must be greater than 0". A stop of the
// provider, a failing write or a failing `progress` ends the run with that
// failure; the batches written before it stay, the centroids are not
// recomputed, and a later run does it all again.
Result<ReembedReport> reembed_nodes(Connection& db, EmbeddingProvider& provider, std::uint32_t batch_size,
                                    const ReembedProgress& progress);

}  // namespace tarnu
