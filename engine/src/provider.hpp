// The consolidation provider: whatever understands language on the host's
// side (a language model, a rule set, a test double). The lifecycle never
// distils knowledge or impressions from text by itself; it asks the provider.
//
// A provider receives read-only records and returns new owned lists; it keeps
// no reference to the database. It is called synchronously, on the thread
// running the lifecycle operation, with no transaction open (so it may take
// as long as a language model takes without holding up other writers), and
// never twice at once for one memory. What it answers is written afterwards
// in one immediate transaction, against the store as it is by then. A failure
// is returned as a TarnuError (normally the provider error); the calling
// process stops at once, before writing anything, and returns it unchanged.
#pragma once

#include <span>
#include <vector>

#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

class ConsolidationProvider {
 public:
  virtual ~ConsolidationProvider() = default;

  // Semantic nodes distilled from a batch of 3 to 10 episodes, oldest first.
  // Each node's source_episodes says which episodes it came from; only the
  // episodes cited there count as consolidated. Episodes of the batch that
  // no node cites are recorded as reviewed and not offered again. An empty
  // list is an answer.
  // Episodes of the batch deleted or consolidated elsewhere during the call
  // are dropped from the answer (see apply_consolidation).
  virtual Result<std::vector<NewSemanticNode>> extract_knowledge(std::span<const Episode> episodes) = 0;

  // Impressions left by one interaction. An empty list is an answer.
  virtual Result<std::vector<NewImpression>> extract_impressions(const Interaction& interaction) = 0;

  // Whether two semantic nodes contradict each other. No lifecycle process
  // asks this today.
  virtual Result<bool> detect_contradiction(const SemanticNode& a, const SemanticNode& b) = 0;

  // True only for a placeholder that stands in while the host has installed
  // no provider: its answers say nothing about the turns it is shown, so
  // consolidation does not record those turns as reviewed.
  virtual bool is_stand_in() const { return false; }
};

// The provider a memory has until the host installs one: it extracts nothing,
// sees no contradiction and never fails.
class NoOpProvider final : public ConsolidationProvider {
 public:
  Result<std::vector<NewSemanticNode>> extract_knowledge(std::span<const Episode>) override { return {}; }
  Result<std::vector<NewImpression>> extract_impressions(const Interaction&) override { return {}; }
  Result<bool> detect_contradiction(const SemanticNode&, const SemanticNode&) override { return false; }
  bool is_stand_in() const override { return true; }
};

}  // namespace tarnu
