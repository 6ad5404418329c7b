#include "engine/src/sync_point.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tarnu::sync_point {
namespace {

struct Registry {
  std::mutex mutex;
  // Guarded by `mutex`. Ordered by name with a transparent comparison, so
  // that a lookup by string_view allocates nothing.
  std::map<std::string, std::function<void()>, std::less<>> callbacks;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void set_callback(std::string_view name, std::function<void()> callback) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.callbacks.insert_or_assign(std::string(name), std::move(callback));
}

void clear_callback(std::string_view name) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  if (const auto found = r.callbacks.find(name); found != r.callbacks.end()) r.callbacks.erase(found);
}

void process(std::string_view name) {
  Registry& r = registry();
  std::function<void()> callback;
  {
    const std::lock_guard lock(r.mutex);
    const auto found = r.callbacks.find(name);
    if (found == r.callbacks.end()) return;
    // A copy, run outside the lock: the callback may install or clear
    // callbacks, or pass another point.
    callback = found->second;
  }
  callback();
}

}  // namespace tarnu::sync_point
