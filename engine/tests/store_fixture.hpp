// A fresh in-memory database with the full schema, for the tests of the
// stores and the graph, and small helpers to look at its tables directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/src/clock.hpp"
#include "engine/src/db.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/schema.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<Tarnu> opened = Tarnu::open_in_memory();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    memory_.emplace(std::move(*opened));
  }

  // The memory object that owns the database, for the managers' tests.
  Tarnu& memory() { return *memory_; }
  Connection& db() { return memory_->db(); }

  // Runs a script that must succeed.
  void exec(std::string_view sql) {
    const Status status = db().execute_batch(sql);
    ASSERT_TRUE(status.has_value()) << sql << ": " << status.error().message();
  }

  // The single integer `sql` yields (a count, a column of one row).
  std::int64_t scalar(std::string_view sql) {
    Result<std::int64_t> value = db().query_value<std::int64_t>(sql);
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().message();
    return value.value_or(-1);
  }

  // The single real `sql` yields.
  double real(std::string_view sql) {
    Result<double> value = db().query_value<double>(sql);
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().message();
    return value.value_or(-1.0);
  }

  // Stores a semantic node (a fact) with `content` and returns its id.
  NodeId fact(std::string_view content, float confidence = 0.8f) {
    NewSemanticNode node;
    node.content = content;
    node.confidence = confidence;
    Result<NodeId> id = store_semantic_node(db(), node);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(-1);
  }

  // Rows of embeddings, links and node_strengths that name (kind, id).
  std::int64_t rows_naming(std::string_view kind, std::int64_t id) {
    const std::string k = "'" + std::string(kind) + "'";
    const std::string n = std::to_string(id);
    return scalar("SELECT (SELECT count(*) FROM embeddings WHERE node_type = " + k + " AND node_id = " + n +
                  ") + (SELECT count(*) FROM links WHERE (source_type = " + k + " AND source_id = " + n +
                  ") OR (target_type = " + k + " AND target_id = " + n +
                  ")) + (SELECT count(*) FROM node_strengths WHERE node_type = " + k + " AND node_id = " + n + ")");
  }

  std::optional<Tarnu> memory_;
};

// How a failed expectation shows a node: episode:42.
inline void PrintTo(const NodeRef& node, std::ostream* os) { *os << node.kind_str() << ':' << node.id; }

// The display text of a failed result, or "(succeeded)", for
// EXPECT_EQ(error_message(get_episode(db(), 99)), "not found: episode 99").
template <class T>
std::string error_message(const Result<T>& result) {
  return result.has_value() ? std::string("(succeeded)") : result.error().message();
}

}  // namespace tarnu
