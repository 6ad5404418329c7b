// The value classes through which records cross the Python boundary, and the
// conversions between them and the engine's records.
//
// Output classes (PyEpisode, PyScoredMemory, the reports, ...) are filled from
// engine records and are read-only from Python. Input classes (PyNewEpisode,
// PyQuery, PyInteraction, PyKnowledgeFilter) are built by Python code and
// converted into engine records when a memory operation takes them.
#pragma once

#include <string_view>
#include <vector>

#include "binding/src/py.hpp"
#include "engine/src/types.hpp"

namespace tarnu::py {

// Adds the eighteen value classes to `module` in their order (after Tarnu),
// each under its name and into __all__. False with an exception set on failure.
bool add_value_classes(PyObject* module);

// Sets ValueError "invalid <what>: <quoted text>" for a text that names no
// member of an enumeration, e.g. invalid role: "bot". Returns false.
bool invalid_value(std::string_view what, std::string_view text);

// --- Input objects to engine records ------------------------------------------------
// Converters (see convert.hpp): on success `out` holds a copy of the object's
// fields as they were at the call; on failure an exception is set and `out`
// is unchanged. A value that is not an instance of the class raises TypeError
// "'<type>' object cannot be converted to '<class>'" (convert_argument adds
// the parameter name).

// PyNewEpisode: content, role, session id, timestamp, the context (topics,
// mentioned entities, sentiment, conversation turn, preceding episode) and
// the turn's own vector when it has one. An unknown role text raises
// invalid_value("role", ...).
bool convert_new_episode(PyObject* value, NewEpisode& out);
// A list or tuple of PyNewEpisode; an item that does not convert raises its
// error with "episodes[<i>]: " before the message.
bool convert_new_episodes(PyObject* value, std::vector<NewEpisode>& out);
// PyQuery: every field, the context's, the fusion weights, the query's own
// vector and `learn` included. An `until` before `since` raises ValueError
// "until (5) is before since (10)": the two are assigned separately, so they
// are checked together here.
bool convert_query(PyObject* value, Query& out);
// PyInteraction: text, role, session id and timestamp; the default context.
// An unknown role text raises invalid_value("role", ...).
bool convert_interaction(PyObject* value, Interaction& out);
// PyKnowledgeFilter: every field copied; a node type text that names no
// semantic type raises invalid_value("node_type", ...).
bool convert_knowledge_filter(PyObject* value, KnowledgeFilter& out);

// --- Engine records to new value objects --------------------------------------------
// Each returns a new object holding its own copy of the record's shown fields,
// or null with an exception set.

Ref to_python(const Episode& episode);                       // PyEpisode
Ref to_python(const ScoredMemory& memory);                   // PyScoredMemory
Ref to_python(const SemanticNode& node);                     // PySemanticNode
Ref to_python(const Preference& preference);                 // PyPreference
Ref to_python(const Impression& impression);                 // PyImpression
Ref to_python(const Category& category);                     // PyCategory
Ref to_python(const Link& link);                             // PyLink
Ref to_python(const ConsolidationReport& report);            // PyConsolidationReport
Ref to_python(const PerfumingReport& report);                // PyPerfumingReport
Ref to_python(const TransformationReport& report);           // PyTransformationReport
Ref to_python(const ForgettingReport& report);               // PyForgettingReport
Ref to_python(const DreamReport& report);                    // PyDreamReport
Ref to_python(const PurgeReport& report);                    // PyPurgeReport
Ref to_python(const MemoryStatus& status);                   // PyMemoryStatus
Ref to_python(const Interaction& interaction);               // PyInteraction (the context is not carried)

// A new list holding one new value object per record, in order.
// (The vector overload of convert.hpp cannot see these record overloads, which
// are declared after it in this namespace.)
template <class Record>
Ref to_python_list(const std::vector<Record>& records) {
  return list_of(records, [](const Record& record) { return to_python(record); });
}

}  // namespace tarnu::py
