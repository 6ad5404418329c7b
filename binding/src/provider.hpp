// The providers that forward to Python objects supplied by the host: the
// consolidation provider (`extract_knowledge`, `extract_impressions`,
// `detect_contradiction`) and the embedding provider (`embed`, and the
// optional `embed_query` and `embed_batch`). Methods are looked up on the
// object by name at every call (duck typing), and the answers read back into
// engine records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/src/py.hpp"
#include "engine/src/error.hpp"
#include "engine/src/hooks.hpp"
#include "engine/src/provider.hpp"
#include "engine/src/types.hpp"

namespace tarnu::py {

// A Python exception taken out of the interpreter.
struct Fetched {
  Ref type;
  Ref value;
  Ref traceback;
};

// The pending Python exception, taken out of the interpreter and normalised;
// empty when none is pending.
Fetched fetch_exception();
// Makes `fetched` the pending exception again (emptying it) and returns
// true; false when it is empty.
bool restore_exception(Fetched& fetched);

// A strong reference to the host's object behind a provider. It may be
// dropped on a thread that does not hold the interpreter lock (it takes the
// lock), and the garbage collector may take it early to break a cycle.
class HostObject {
 public:
  explicit HostObject(Ref object) : object_(std::move(object)) {}
  HostObject(HostObject&&) noexcept = default;
  HostObject& operator=(HostObject&&) = delete;
  ~HostObject();

  // The object, borrowed, for the collector's traversal; null once released.
  PyObject* get() const { return object_.get(); }
  // Hands the reference to the caller (the collector breaking a cycle).
  [[nodiscard]] Ref release() { return std::move(object_); }

 private:
  Ref object_;
};

// Every operation may be called with or without the interpreter lock held; it
// holds the lock for the whole call and leaves it as it found it. A failure
// of the host's code or an unusable answer is returned as the provider error,
// its text "<exception type>: <str(exception)>" (or, for an answer that is not
// a list, the bare conversion text naming "PyList"); no Python exception is
// left set. An exception that is not an Exception (KeyboardInterrupt,
// SystemExit) is a stop: besides the provider error that ends the operation,
// it is kept for restore_stop() to raise as it is once the operation is over.
class PyConsolidationProvider final : public ConsolidationProvider {
 public:
  // Takes over `target`, a strong reference to the host's object. Any object
  // is accepted; a missing method fails only when it is called.
  explicit PyConsolidationProvider(Ref target) : target_(std::move(target)) {}
  PyConsolidationProvider(PyConsolidationProvider&&) noexcept = default;
  PyConsolidationProvider& operator=(PyConsolidationProvider&&) = delete;

  // The host's object, borrowed, for the garbage collector's traversal; null
  // once released.
  PyObject* target() const { return target_.get(); }
  // Hands the reference to the caller (the collector breaking a cycle); from
  // then on every operation fails with the provider error
  // "the provider object has been released".
  [[nodiscard]] Ref release_target() { return target_.release(); }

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
  Result<bool> detect_contradiction(const SemanticNode& proposed, const SemanticNode& existing) override;
  // The host's `detect_contradictions(pairs)` when it has one: called with a
  // list of (proposed, existing) tuples, it must answer a list of as many
  // booleans (True, False or NumPy booleans). Otherwise each pair through
  // `detect_contradiction`.
  Result<std::vector<bool>> detect_contradictions(std::span<const KnowledgePair> pairs) override;
  // Whether the host's object has either method: an object written before
  // consolidation asked about contradictions is not asked, and stays as it
  // was.
  bool answers_contradictions() const override;

  // Makes the exception of the last stop the pending Python exception and
  // returns true; false when no stop is kept. Needs the lock.
  bool restore_stop();
  // Drops a kept stop. Needs the lock.
  void clear_stop();

 private:
  HostObject target_;
  // The exception of the last stop; its type is null otherwise.
  Fetched stop_;
};

// The embedding provider around the host's object. `embed(text)` gives the
// vector of a stored text; `embed_query(text)`, when the object has it (and
// it is not None), that of a query's text, else `embed`; `embed_batch(texts)`,
// when present, the vectors of a list of texts in one call, else `embed` per
// text. A vector is a list, a tuple or another sequence of numbers, or a
// one-dimensional NumPy array of any float type; a batch is a sequence of
// vectors as long as the list, or a two-dimensional array.
//
// A call that raises an Exception, or answers with no finite float vector,
// is a failure the memory goes on without (no vector), and it is reported as
// a RuntimeWarning naming the exception or the fault. An exception that is
// not an Exception (KeyboardInterrupt, SystemExit) or a warning that the
// host's filters turn into an exception is a stop instead: abandoned() is
// true, the operation fails, and restore_stop() hands the exception back to
// be raised. Every call may be made with or without the interpreter lock
// held; it holds the lock for the whole call.
//
// The model name recorded beside its vectors is read from the object's
// `name` once, when the provider is installed (read_model_name).
class PyEmbeddingProvider final : public EmbeddingProvider {
 public:
  PyEmbeddingProvider(Ref target, std::string model_name)
      : target_(std::move(target)), model_name_(std::move(model_name)) {}

  PyObject* target() const { return target_.get(); }
  // After this every call fails with "the provider object has been released".
  [[nodiscard]] Ref release_target() { return target_.release(); }

  Result<Embedding> embed(std::string_view text) override;
  Result<Embedding> embed_query(std::string_view text) override;
  std::vector<Result<Embedding>> embed_batch(std::span<const std::string_view> texts, EmbeddedTexts what) override;
  bool abandoned() const override { return static_cast<bool>(stop_.type); }
  std::string model_name() const override { return model_name_; }

  // Makes the exception of the last stop the pending Python exception and
  // returns true; false when the last call did not stop. Needs the lock.
  bool restore_stop();

 private:
  // One call of `method` for `text`; `consequence` is what the warning of a
  // failure says happens without the vector.
  Result<Embedding> embed_one(const char* method, std::string_view text, const char* consequence);
  // Reports the failure of `method`: `problem` (may be empty) and the pending
  // exception (if any) say what went wrong. A RuntimeWarning, or a stop when
  // the pending exception or the warning itself is one. Returns the provider
  // error the engine gets.
  TarnuError fail(const char* method, std::string problem, const char* consequence);
  // Takes the pending exception, if any, out of the interpreter. A stop is
  // kept for restore_stop(), `reason` becomes its description, and the
  // answer is true; any other exception is appended to `reason`.
  bool take_exception(std::string& reason);
  void keep_stop(Fetched raised);
  void clear_stop();

  HostObject target_;
  std::string model_name_;
  // The exception of the last call's stop; its type is null otherwise.
  Fetched stop_;
};

// The model name of the host's embedding provider `object`: its `name`
// attribute, a str; "" when it has none or it is None. Absent, with an
// exception set, when reading it raises anything but AttributeError, when
// it is another type (TypeError) or when the str cannot be encoded.
std::optional<std::string> read_model_name(PyObject* object);

}  // namespace tarnu::py
