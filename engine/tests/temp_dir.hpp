// A test fixture owning a fresh directory for database files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/src/db.hpp"
#include "engine/src/memory.hpp"

namespace tarnu {

// Creates a new directory under the system's temporary directory before each
// test and removes it with everything in it afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnu_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The path of file `name` in the directory.
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // A plain connection to file `name` in the directory, without the schema;
  // the test fails if it does not open.
  Connection connect(std::string_view name = "memory.db") {
    Result<Connection> db = Connection::open(path(name));
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return std::move(*db);
  }

  // The memory object on file `name` in the directory, opened as a host
  // opens it; the test fails if it does not open.
  Tarnu open_memory(std::string_view name = "memory.db") {
    Result<Tarnu> memory = Tarnu::open(path(name));
    EXPECT_TRUE(memory.has_value()) << memory.error().message();
    return std::move(*memory);
  }

  std::filesystem::path dir_;
};

}  // namespace tarnu
