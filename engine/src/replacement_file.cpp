/*
 * Makes a uniquely named file beside a destination, lets the caller fill it through its path, and
 * on move_to syncs it, renames it over the destination and syncs the parent directory. The object
 * owns the file until the rename succeeds: until then the destructor removes it and its SQLite
 * side files. A move hands that ownership over by marking the source as kept.
 */
#include "engine/src/replacement_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tarnu {
namespace {

namespace fs = std::filesystem;

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

std::string failure(const std::string& what, const std::error_code& error) { return what + ": " + error.message(); }

}  // namespace

Result<ReplacementFile> ReplacementFile::create(const fs::path& destination, std::string_view purpose,
                                                ErrorOf error_of) {
  std::error_code error;
  const fs::path absolute = fs::absolute(destination, error);
  if (error) return std::unexpected(error_of(failure("cannot resolve " + destination.string(), error)));
  std::string name = (absolute.parent_path() /
                      ("." + absolute.filename().string() + ".tarnu-" + std::string(purpose) + "-XXXXXX"))
                         .string();
  // mkstemp rewrites the trailing XXXXXX in place, which is why the name is a mutable string
  // passed by its data.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return std::unexpected(error_of(failure("cannot create a file in " + absolute.parent_path().string(), last_errno())));
  }
  ::close(fd);
  return ReplacementFile(std::move(name), error_of);
}

ReplacementFile::ReplacementFile(std::string path, ErrorOf error_of) : path_(std::move(path)), error_of_(error_of) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : path_(std::move(other.path_)), error_of_(other.error_of_), kept_(std::exchange(other.kept_, true)) {}

ReplacementFile::~ReplacementFile() {
  if (kept_) return;
  // Failures are ignored: most of these side files usually do not exist.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
}

Status ReplacementFile::move_to(const fs::path& destination) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  // The contents are synced before the rename, so a crash cannot leave the destination naming
  // incomplete data.
  if (fd < 0 || ::fsync(fd) != 0) {
    const std::error_code error = last_errno();
    if (fd >= 0) ::close(fd);
    return std::unexpected(error_of_(failure("cannot sync " + path_, error)));
  }
  ::close(fd);
  // On failure kept_ stays false, so the destructor still removes the file.
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    return std::unexpected(error_of_(failure("cannot rename " + path_ + " to " + destination.string(), last_errno())));
  }
  // The rename has happened, so nothing after this point fails the call.
  kept_ = true;
  std::error_code error;
  const fs::path directory = fs::absolute(destination, error).parent_path();
  const int dir = error ? -1 : ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The file is in place; a directory that cannot be synced (some file
    // systems refuse) only leaves the rename as durable as the system's.
    (void)::fsync(dir);
    ::close(dir);
  }
  return ok();
}

}  // namespace tarnu
