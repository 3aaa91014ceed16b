// The places of the background update pass under a product home and its run
// lock: one background pass at a time, and nothing that rewrites the home
// under it (a rollback to v2 holds the lock for its whole run).
#pragma once

#include <functional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::autoupdate {

struct Paths {
  std::string StateFile;  // <home>/state/auto-update.json
  std::string Log;        // <home>/logs/auto-update.log
  std::string RunLock;    // <home>/locks/auto-update.lock
  std::string StateLock;  // <home>/locks/auto-update-state.lock
  std::string Sessions;   // <home>/state/auto-update-sessions
};

// The paths of a home; an empty home is an error.
Result<Paths> ResolvePaths(const std::string& product_home);

// "auto-update: another background update is running"
const Error& ErrRunLockHeld();

using Release = std::function<void()>;

// Takes the run lock, waiting 100 ms. Held by another run: ErrRunLockHeld.
// A file system without locking gives a release that does nothing (there
// is no lock to honour). Any other failure: "auto-update: acquire run lock:
// %w".
Result<Release> AcquireRunLock(const ctx::Context& ctx, const Paths& paths);

}  // namespace zv::autoupdate
