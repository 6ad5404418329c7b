// Named points in the engine where a test can run code of its own, to force
// an interleaving that would otherwise take luck: a commit from another
// connection landing exactly between two reads, say. A point is written
//
//   TARNU_TEST_SYNC_POINT("TableFollower::BetweenCounterReads");
//
// and compiles to nothing unless the engine is built with TARNU_SYNC_POINTS
// (as the library of the engine's own tests is). A test installs a callback
// for a name, runs the code that passes the point, and clears the callback;
// a point without a callback does nothing.
#pragma once

#include <functional>
#include <string_view>

namespace tarnu::sync_point {

#ifdef TARNU_SYNC_POINTS
inline constexpr bool kEnabled = true;
#else
inline constexpr bool kEnabled = false;
#endif

// Runs `callback` whenever a thread passes the point `name`, in that thread,
// until it is cleared; replaces the callback installed for `name` before.
// The callback runs without any lock of the registry held, so it may pass
// sync points itself.
void set_callback(std::string_view name, std::function<void()> callback);

// Removes the callback of `name`, if any. A callback already running
// finishes.
void clear_callback(std::string_view name);

// What TARNU_TEST_SYNC_POINT calls: runs the callback of `name`, if any.
void process(std::string_view name);

}  // namespace tarnu::sync_point

#ifdef TARNU_SYNC_POINTS
#define TARNU_TEST_SYNC_POINT(name) ::tarnu::sync_point::process(name)
#else
#define TARNU_TEST_SYNC_POINT(name) static_cast<void>(0)
#endif
