// Which notifications the user has read or dismissed, kept in
// <home>/notifications/state.json so that the choice survives restarts and is
// shared by the desktop window and the local dashboard server (which may be
// another process). The store knows nothing of what an id means.
//
// Mutations run one at a time: a process-wide mutex inside one process, and
// an exclusive lock on state.json.lock (kept, never removed) across
// processes, tried every 25 ms for at most 5 s. Reads take no lock; the file
// is only ever replaced whole, so a reader sees the old or the new document.
// A damaged file reads as empty and is replaced by the next write. Each map
// keeps its 500 newest entries (equal times: the lower id stays), so the file
// stays small however long the user keeps the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::notifications {

inline constexpr size_t kMaxIDBytes = 256;
inline constexpr size_t kMaxEntries = 500;

// "notifications: invalid id", wrapped by both validation errors.
const Error& ErrInvalidID();
// "notifications: lock busy (another writer is active)": another writer held
// the lock for the whole wait.
const Error& ErrLockBusy();

// Id to the time it was last marked, in whole seconds since the Unix epoch.
using Marks = std::map<std::string, int64_t, std::less<>>;

struct State {
  Marks Read;
  Marks Dismissed;
};

// How mutations tell the time and how long they wait for another writer.
struct Options {
  std::function<int64_t()> Now;  // empty: the system clock
  std::chrono::nanoseconds LockWait = std::chrono::seconds(5);
};

std::string StatePath(const std::string& home);
std::string LockPath(const std::string& home);

// Empty and over 256 bytes are refused.
Error ValidateID(std::string_view id);

// A missing or damaged file gives two empty maps; other read failures are
// "notifications: read state: ...".
Result<State> ReadState(const std::string& home);

// Marks id read now. A bad id fails before anything is locked or written.
Error MarkRead(const std::string& home, std::string_view id, const Options& opts = {});
// Marks id dismissed, and read, now.
Error Dismiss(const std::string& home, std::string_view id, const Options& opts = {});

// Drops the oldest entries beyond kMaxEntries (equal times: the higher id
// goes first).
void Trim(Marks& marks);

}  // namespace zv::notifications
