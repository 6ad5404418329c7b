// A file written beside its destination and moved into place only once it is
// whole: what a backup or an export writes, so that a failure half-way never
// leaves a torn file where a good one was, or where one is expected.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/src/error.hpp"

namespace tarnu {

class ReplacementFile {
 public:
  // Makes the error a failure is reported as, from its message ("cannot sync
  // NAME: reason", say): each user reports file failures its own way.
  using ErrorOf = TarnuError (*)(std::string message);

  // A new, empty file of mode 0600 in the directory of `destination`, under a
  // hidden unique name that says what it is for (`purpose`, such as
  // "backup"), so that the final rename stays within one file system.
  static Result<ReplacementFile> create(const std::filesystem::path& destination, std::string_view purpose,
                                        ErrorOf error_of);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  // Removes the file, and the journal, -wal and -shm files SQLite may have
  // left beside it, unless it was moved into place.
  ~ReplacementFile();

  // The file's absolute name (which SQLite never reads as a URI).
  const std::string& path() const { return path_; }

  // Syncs the file, renames it to `destination` and syncs the directory, so
  // that the new name survives a crash. The file is kept from then on.
  Status move_to(const std::filesystem::path& destination);

 private:
  ReplacementFile(std::string path, ErrorOf error_of);
  std::string path_;
  ErrorOf error_of_;
  bool kept_ = false;
};

}  // namespace tarnu
