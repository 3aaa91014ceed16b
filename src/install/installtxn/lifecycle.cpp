/*
 * Takes the lock that guards changes to installed kits and, once it is held, cleans up after
 * interrupted runs before handing control to the caller. The acquire functions all lead to
 * AcquireKitLifecycleLockWith, which checks journal ownership, locks, undoes interrupted installs
 * and then mode changes, sweeps leftovers and runs the skill store's hook. That order matters, as
 * each step expects the earlier ones to be finished. The caller gets a function that releases the
 * lock and must call it when its work is done. The hooks are process-wide state behind a mutex.
 */
#include "install/installtxn/lifecycle.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "install/installtxn/homeguard.h"
#include "install/installtxn/modetxn.h"
#include "install/installtxn/recovery.h"
#include "install/installtxn/stagingdir.h"
#include "platform/lockhome/lockhome.h"

namespace zv::installtxn {
namespace {

// Guards the object inside Hooks(). Hooks() does not lock by itself, so its callers must hold
// this.
std::mutex g_hooks_mu;
SkillStoreHooks& Hooks() {
  static SkillStoreHooks hooks;
  return hooks;
}
// Returns a copy, so the callbacks run without the mutex held and one acquisition keeps the same
// set even if the hooks are replaced meanwhile.
SkillStoreHooks CurrentHooks() {
  std::lock_guard<std::mutex> l(g_hooks_mu);
  return Hooks();
}

// An unset hook means the store is off.
bool StoreEnabled(const SkillStoreHooks& h, const ctx::Context& ctx) {
  return h.enabled && h.enabled(ctx);
}

void DefaultWarn(const std::string& line) {
  std::string text = "warning: " + line + "\n";
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

// Rounds to the nearest second, with ties going to the even one: 1.5s becomes 2s, and 2.5s becomes
// 2s as well.
std::chrono::seconds RoundToSeconds(std::chrono::nanoseconds d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

// Empty when the current folder cannot be read, for example because it was removed or its path
// does not fit the buffer.
std::string WorkDir(const std::string& given) {
  if (!given.empty()) return given;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

// The contract flag adds the "lock.busy: " prefix and is kept in the typed error; the exit code
// and both codes are the same either way.
Error BusyError(const std::string& lock_path, std::chrono::nanoseconds waited, bool contract) {
  Error err = Errorf(
      "{} (lock: {}; waited {}). If the Zolvane desktop app is running an install or update, or a "
      "background auto-update is running (see `zv update --status`), let it finish; otherwise "
      "retry in a few seconds",
      ErrKitLifecycleBusy(), lock_path, FormatWholeSeconds(waited));
  std::string msg = contract ? "lock.busy: " + err.Message() : err.Message();
  return Error::Typed(std::move(msg), KitLifecycleLockBusyError{contract}, {err})
      .WithExitCode(4)
      .WithJSONCode("lock_held")
      .WithContractCode("lock.busy");
}

// Used only when the skill store is on; without it the same condition is just a warning.
Error UnsupportedError(const std::string& lock_path) {
  Error err = Error::New(fmt::format(
      "this filesystem cannot lock {}, and the skill store ({}=1) needs the lock; nothing was "
      "written. Move ZOLVANE_HOME to a local filesystem, or unset {}",
      lock_path, "ZOLVANE_SKILL_STORE", "ZOLVANE_SKILL_STORE"));
  return Error::Typed("lock.unsupported: " + err.Message(), KitLifecycleLockUnsupportedError{},
                      {err, lockhome::ErrUnsupported()})
      .WithExitCode(4)
      .WithJSONCode("tool_missing")
      .WithContractCode("lock.unsupported");
}

// The agent model records (<home>/state/agent-models/<runtime>/) are
// written only under this lock, each through fsutil's atomic write: a
// temporary file of fsutil's own unique name found there belongs to a run
// that was killed, since the run that made it held the lock now held.
void SweepAgentModelTemps(const std::string& home, const WarnFunc& warn) {
  // Failures to open or list a folder end that part of the sweep silently, since leftovers do no
  // harm to the command about to run. Only a failed removal is reported.
  const std::string base = pathx::Join({home, "state", "agent-models"});
  auto top = fsutil::Root::Open(base);
  if (!top.ok()) return;
  auto runtimes = top->ReadDir(".");
  if (!runtimes.ok()) return;
  for (const fsutil::DirEntry& r : *runtimes) {
    const std::string dir = pathx::Join({base, r.name});
    auto fi = fsutil::Lstat(dir);
    // Lstat keeps the sweep from going through a link and deleting files outside the home.
    if (!fi.ok() || fi->IsSymlink() || !fi->IsDir()) continue;
    auto root = fsutil::Root::Open(dir);
    if (!root.ok()) continue;
    auto entries = root->ReadDir(".");
    if (!entries.ok()) continue;
    for (const fsutil::DirEntry& e : *entries) {
      // The prefix alone is not enough: a file that merely starts like a temporary one is kept
      // unless the whole name has the unique form.
      if (e.name.rfind(fsutil::kAtomicTempPrefix, 0) != 0 || !fsutil::IsUniqueAtomicTempName(e.name))
        continue;
      auto look = root->Lstat(e.name);
      if (!look.ok() || look->IsSymlink() || !look->IsRegular()) continue;
      // A file already gone is what the sweep wanted, so it is not reported.
      if (Error err = root->Remove(e.name); err && !fsutil::IsNotExist(err))
        warn(fmt::format("could not remove the temporary file {} a killed run left: {}",
                         pathx::Join({dir, e.name}), err.Message()));
    }
  }
}

// The shared pointer makes the closure copyable although the lock is moved in, and all copies
// refer to the same lock.
ReleaseFunc ReleaseOf(lockhome::Lock lock) {
  auto held = std::make_shared<lockhome::Lock>(std::move(lock));
  return [held]() { (void)held->Unlock(); };
}

}  // namespace

// One object for the whole process, returned by reference, so errors can be compared with it.
const Error& ErrKitLifecycleBusy() {
  static const Error e =
      Error::Sentinel("another Zolvane operation is already modifying kit installs");
  return e;
}

// Hands back the previous hooks so that the caller can restore them later.
SkillStoreHooks SetSkillStoreHooks(SkillStoreHooks hooks) {
  std::lock_guard<std::mutex> l(g_hooks_mu);
  SkillStoreHooks old = std::move(Hooks());
  Hooks() = std::move(hooks);
  return old;
}

// Leaves out leading zero units but keeps the inner ones: 3725s gives "1h2m5s", 3600s gives
// "1h0m0s", 90s gives "1m30s" and 400ms gives "0s".
std::string FormatWholeSeconds(std::chrono::nanoseconds d) {
  auto s = RoundToSeconds(d).count();
  if (s == 0) return "0s";
  std::string sign;
  // The sign is taken off first, because dividing a negative count would put a minus on each part.
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

// The empty work folder stands for the current one, which WorkDir looks up when the store's
// recovery needs it.
Result<ReleaseFunc> AcquireKitLifecycleLock(const ctx::Context& ctx, const std::string& home,
                                            WarnFunc warn) {
  return AcquireKitLifecycleLockWith(ctx, home, std::move(warn), "", false);
}

// The null warn sends warnings to stderr through DefaultWarn.
Result<ReleaseFunc> AcquireKitLifecycleLockForProject(const ctx::Context& ctx,
                                                      const std::string& home,
                                                      const std::string& project_dir) {
  return AcquireKitLifecycleLockWith(ctx, home, nullptr, project_dir, false);
}

Result<ReleaseFunc> AcquireKitLifecycleLockWith(const ctx::Context& ctx, const std::string& home,
                                                WarnFunc warn, const std::string& work_dir,
                                                bool skip_recovery) {
  if (home.empty()) return Error::New("kit lifecycle lock: empty Zolvane home");
  if (!warn) warn = DefaultWarn;
  const std::string lock_path = lockhome::KitLifecycleLockPath(home);
  const SkillStoreHooks hooks = CurrentHooks();
  // Recovery acts on what the journals name: a home another user could
  // have written is refused before the lock file is made in it.
  if (Error e = CheckJournalTreeOwnership(home)) return e;

  // The first try waits at most kKitLifecycleLockWait and gives no notice, so a short overlap with
  // another run goes unmentioned.
  Result<lockhome::Lock> attempt = lockhome::AcquirePath(ctx, lock_path, kKitLifecycleLockWait);
  std::chrono::nanoseconds waited = kKitLifecycleLockWait;
  if (!attempt.ok() && errors::Is(attempt.error(), lockhome::ErrLocked())) {
    // Only a caller that put a patience into the context waits longer. Its deadline is a fixed
    // point in time, so the first try has already used up part of it.
    if (auto patience = lockhome::KitLifecycleLockPatienceFrom(ctx)) {
      auto remaining = patience->Deadline - ctx::Clock::now();
      if (remaining > std::chrono::nanoseconds::zero()) {
        if (patience->Notify) {
          patience->Notify(fmt::format(
              "another Zolvane operation (for example the desktop app, another terminal, or a "
              "background auto-update; see `zv update --status`) is modifying kit installs; "
              "waiting up to {} for it to finish (lock: {})",
              FormatWholeSeconds(remaining), lock_path));
        }
        attempt = lockhome::AcquirePath(ctx, lock_path, remaining);
        // Sum of both waits, for the busy message: with 30s remaining it is 30s plus the first
        // wait.
        waited = remaining + kKitLifecycleLockWait;
      }
    }
  }

  ReleaseFunc release;
  if (!attempt.ok()) {
    const Error& err = attempt.error();
    if (errors::Is(err, lockhome::ErrUnsupported())) {
      // The skill store must not run unlocked, so this is an error for it. Others go on with a
      // warning and a release that does nothing.
      if (StoreEnabled(hooks, ctx)) return UnsupportedError(lock_path);
      warn(fmt::format(
          "this filesystem cannot lock {}; continuing without protection against a concurrent "
          "Zolvane run",
          lock_path));
      if (hooks.skipped_warning) {
        std::string line = hooks.skipped_warning(home);
        if (!line.empty()) warn(line);
      }
      // Returns before any recovery or sweep, because those may only touch files while no other
      // run can be using them.
      return ReleaseFunc([]() {});
    }
    if (errors::Is(err, lockhome::ErrLocked()))
      return BusyError(lock_path, waited, StoreEnabled(hooks, ctx));
    return Errorf("kit lifecycle lock: {}", err);
  }
  // The lock is held from here on, so each error return below has to call release first.
  release = ReleaseOf(std::move(attempt).value());
  if (Error e = fault::Hit("installtxn.lifecycle.locked")) {
    release();
    return e;
  }

  // The recovery steps get this context, which marks the lock as already held, instead of the
  // caller's.
  const ctx::Context held = lockhome::WithKitLifecycleLockHeld(ctx);
  // Interrupted install transactions come first: the skill store's pass and
  // the caller must see the runtimes as they were before that install.
  std::vector<std::string> lines;
  RecoverInterruptedTransactions(held, home, &lines);
  // A delivery-mode change wraps the install transactions of its kits, so
  // it is undone after them.
  InstallModeTransaction::RecoverInterrupted(held, home, &lines);
  // Both recoveries append to the same list, so their messages come out in the order the work was
  // done.
  for (const std::string& line : lines) warn(line);
  // What killed runs of older releases left in their staging folders goes
  // with their journals.
  SweepDeadStagingDirs();
  SweepAgentModelTemps(home, warn);

  // Skips only the skill store's pass; interrupted installs and mode changes have been undone by
  // now in any case.
  if (skip_recovery) return release;
  if (!hooks.recover_for_command) return release;
  std::vector<std::string> store_lines;
  Error rec = hooks.recover_for_command(held, home, WorkDir(work_dir), &store_lines);
  // Printed before the error is looked at, so what the pass managed to do is reported even when it
  // failed.
  for (const std::string& line : store_lines) warn(line);
  if (rec) {
    release();
    return Error::Wrapping(rec.Message(), {rec}).WithExitCode(1);
  }
  return release;
}

}  // namespace zv::installtxn
