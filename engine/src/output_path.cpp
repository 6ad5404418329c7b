#include "engine/src/output_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// What a name refers to: the file itself when it exists, else the place it
// would be created at (its directory's identity and its last component).
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // empty when the file exists
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of_existing(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino, {}};
}

// The identity of `path`, or absent when it cannot be told (a directory on
// the way that cannot be read, say): such a name is compared by text only.
std::optional<Identity> identity_of(const fs::path& path) {
  if (std::optional<Identity> existing = identity_of_existing(path)) return existing;
  std::error_code error;
  // Resolves "..", "." and the links of the directories on the way.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error || !resolved.has_filename()) return std::nullopt;
  std::optional<Identity> directory = identity_of_existing(resolved.parent_path());
  if (!directory.has_value()) return std::nullopt;
  directory->name = resolved.filename().string();
  return directory;
}

bool names_same_file(const fs::path& a, const std::optional<Identity>& a_identity, const fs::path& b) {
  const std::optional<Identity> b_identity = identity_of(b);
  if (a_identity.has_value() && b_identity.has_value()) return *a_identity == *b_identity;
  std::error_code error;
  const fs::path canonical_a = fs::weakly_canonical(fs::absolute(a, error), error);
  if (error) return false;
  const fs::path canonical_b = fs::weakly_canonical(fs::absolute(b, error), error);
  return !error && canonical_a == canonical_b;
}

TarnuError refused(std::string text) { return TarnuError::invalid_input(std::move(text)); }

}  // namespace

Status check_output_path(std::string_view memory_file, std::string_view path, std::string_view what) {
  const std::string label(what);
  if (path.empty()) return std::unexpected(refused(label + " path must not be empty"));
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(refused(label + " path must not contain a NUL character"));
  }
  const std::string shown(path);
  const fs::path destination(shown);
  std::error_code error;
  // A name ending in a separator can only be a directory; SQLite and the
  // file system would each read it their own way.
  if (fs::is_directory(destination, error) || shown.back() == '/') {
    return std::unexpected(refused(label + " destination " + shown + " is a directory"));
  }
  // Renaming a new file over the memory's own, or over one of the files
  // SQLite keeps beside it, would destroy the memory.
  if (!memory_file.empty()) {
    const std::optional<Identity> identity = identity_of(destination);
    const std::string own(memory_file);
    if (names_same_file(destination, identity, own)) {
      return std::unexpected(refused(label + " destination " + shown + " is the memory's own file"));
    }
    for (const std::string_view suffix : kCompanionSuffixes) {
      if (names_same_file(destination, identity, own + std::string(suffix))) {
        return std::unexpected(refused(label + " destination " + shown + " is the memory's own file"));
      }
    }
  }
  // The companion name of another database: SQLite would take the new file
  // for that database's log or journal.
  const std::string name = destination.filename().string();
  for (const std::string_view suffix : kCompanionSuffixes) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string stem = shown.substr(0, shown.size() - suffix.size());
    if (fs::is_regular_file(fs::path(stem), error)) {
      return std::unexpected(refused(label + " destination " + shown + " would take the place of the " +
                                     std::string(suffix) + " file of the database " + stem +
                                     ": choose another name"));
    }
  }
  return ok();
}

}  // namespace tarnu
