// The consolidation provider that forwards to a Python object supplied by the
// host: `extract_knowledge`, `extract_impressions` and `detect_contradiction`
// are looked up on the object by name at every call (duck typing), called
// with new value objects, and their answers read back into engine records.
#pragma once

#include <span>
#include <vector>

#include "binding/src/py.hpp"
#include "engine/src/error.hpp"
#include "engine/src/provider.hpp"
#include "engine/src/types.hpp"

namespace tarnu::py {

// Every operation may be called with or without the interpreter lock held; it
// holds the lock for the whole call and leaves it as it found it. A failure
// of the host's code or an unusable answer is returned as the provider error,
// its text "<exception type>: <str(exception)>" (or, for an answer that is not
// a list, the bare conversion text naming "PyList"); no Python exception is
// left set.
class PyConsolidationProvider final : public ConsolidationProvider {
 public:
  // Takes over `target`, a strong reference to the host's object. Any object
  // is accepted; a missing method fails only when it is called.
  explicit PyConsolidationProvider(Ref target) : target_(std::move(target)) {}
  PyConsolidationProvider(PyConsolidationProvider&&) noexcept = default;
  PyConsolidationProvider& operator=(PyConsolidationProvider&&) = delete;
  // Drops the reference, taking the interpreter lock first if it is not held.
  ~PyConsolidationProvider() override;

  // The host's object, borrowed, for the garbage collector's traversal; null
  // once released.
  PyObject* target() const { return target_.get(); }
  // Hands the reference to the caller (the collector breaking a cycle); from
  // then on every operation fails with the provider error
  // "the provider object has been released".
  [[nodiscard]] Ref release_target() { return std::move(target_); }

  // On success, one node per item of the host's list, in order: `content`
  // (required str), then `node_type`, `confidence`, `source_episodes` and
  // `embedding`, each with its default when missing or unusable.
  Result<std::vector<NewSemanticNode>> extract_knowledge(std::span<const Episode> episodes) override;
  // On success, one impression per item: `domain` (default "general"),
  // `observation` (required str), `valence` (default 0.0).
  Result<std::vector<NewImpression>> extract_impressions(const Interaction& interaction) override;
  // On success, the host's True or False (a NumPy bool through its __bool__).
  // Any other answer is the provider error for the TypeError whose text is
  // the conversion message naming "PyBool".
  Result<bool> detect_contradiction(const SemanticNode& a, const SemanticNode& b) override;

 private:
  Ref target_;
};

}  // namespace tarnu::py
