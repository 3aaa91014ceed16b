// The kit lifecycle lock: one writer of kit and skill state per product home.
//
// Every command that writes kit installs or skill state takes this lock
// first. It is an flock(2) on <home>/locks/kit-lifecycle.lock, so a holder
// that dies frees it at once, and `flock(1)` can inspect it. Right after the
// lock is taken, and before the caller writes anything, two recovery passes
// run under it: interrupted install transactions of processes that are gone
// are rolled back (see recovery.h), and the skill store's own recovery
// runs through the hooks below.
//
//   auto release = installtxn::AcquireKitLifecycleLock(ctx, home, nullptr);
//   if (!release.ok()) return release.error();   // exit 4 when busy
//   ... write ...
//   (*release)();                                // or let it go out of scope
//
// Code that may run inside a command that already holds the lock tests
// lockhome::KitLifecycleLockHeld(ctx) and does not take it again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::installtxn {

// "another Zolvane operation is already modifying kit installs": every busy
// error of the lock wraps it.
const Error& ErrKitLifecycleBusy();

// Runs once to release the lock (later calls do nothing). Dropping the last
// copy without calling it also releases the lock.
using ReleaseFunc = std::function<void()>;
// Receives one warning line. An empty one writes "warning: <line>\n" to
// standard error.
using WarnFunc = std::function<void(const std::string&)>;

// The payloads of the two lock errors, found with errors::As.
struct KitLifecycleLockBusyError {
  bool contract = false;  // the skill store is on: the text carries "lock.busy: "
};
struct KitLifecycleLockUnsupportedError {};

Result<ReleaseFunc> AcquireKitLifecycleLock(const ctx::Context& ctx, const std::string& home,
                                            WarnFunc warn);
// The same with the default warning and `project_dir` as the folder whose
// project skill roots the skill-store recovery may touch.
Result<ReleaseFunc> AcquireKitLifecycleLockForProject(const ctx::Context& ctx,
                                                      const std::string& home,
                                                      const std::string& project_dir);
// The core operation. An empty work_dir means the current folder;
// skip_recovery leaves the skill store alone (interrupted install
// transactions are still rolled back: nothing may write over them).
Result<ReleaseFunc> AcquireKitLifecycleLockWith(const ctx::Context& ctx, const std::string& home,
                                                WarnFunc warn, const std::string& work_dir,
                                                bool skip_recovery);

// What the lock needs of the skill store. The store fills these in when it
// is linked; while a hook is empty the store counts as off, without journals.
struct SkillStoreHooks {
  // Whether the skill store is switched on for this operation.
  std::function<bool(const ctx::Context&)> enabled;
  // The store's recovery pass for a command (the context carries the held
  // mark). Warning lines are appended also when an error follows.
  std::function<Error(const ctx::Context&, const std::string& home, const std::string& work_dir,
                      std::vector<std::string>* warnings)>
      recover_for_command;
  // The line telling that recovery was skipped on a filesystem without
  // locks, or empty when the store has no open journals.
  std::function<std::string(const std::string& home)> skipped_warning;
};
// Installs the hooks; returns the previous ones.
SkillStoreHooks SetSkillStoreHooks(SkillStoreHooks hooks);

// Go's compact duration text for whole seconds: "2s", "1m32s", "1h0m5s".
std::string FormatWholeSeconds(std::chrono::nanoseconds d);

// How long the first attempt waits.
inline constexpr std::chrono::seconds kKitLifecycleLockWait{2};

}  // namespace zv::installtxn
