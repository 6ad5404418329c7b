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

// A piece of knowledge a batch proposes, beside knowledge it may contradict.
// The proposed node is not stored yet: its id is 0, its times are now.
struct KnowledgePair {
  SemanticNode proposed;
  SemanticNode existing;
};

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

  // Whether the knowledge `proposed` (from the batch being consolidated, not
  // stored yet) contradicts `existing` (live knowledge of the same type, or
  // an earlier item of the same batch): whether both cannot be true now,
  // as "I live in Lisbon" and "I live in Porto". Consolidation asks it, with
  // no transaction open, for the few nearest candidates of each item.
  virtual Result<bool> detect_contradiction(const SemanticNode& proposed, const SemanticNode& existing) = 0;

  // detect_contradiction for every pair of a batch in one call, one answer
  // per pair in order. By default it asks the pairs one at a time and stops
  // at the first failure.
  virtual Result<std::vector<bool>> detect_contradictions(std::span<const KnowledgePair> pairs) {
    std::vector<bool> answers;
    answers.reserve(pairs.size());
    for (const KnowledgePair& pair : pairs) {
      TARNU_ASSIGN_OR_RETURN(const bool contradicts, detect_contradiction(pair.proposed, pair.existing));
      answers.push_back(contradicts);
    }
    return answers;
  }

  // Whether asking about contradictions can tell anything: false for the
  // stand-in, and for a host's provider that has no way to answer, whose
  // candidates are then not even looked for.
  virtual bool answers_contradictions() const { return !is_stand_in(); }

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
