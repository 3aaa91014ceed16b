/*
 * Admits one pass at a time through a lock file, with the recorded lease as the fallback where
 * locking is unsupported. AcquireRunLock takes the lock for a whole run and hands back its
 * release, while ProbeRunLock only looks. LeaseLive joins such a probe with the state, and
 * LeaseLiveWith holds the rule that both routes share.
 */
#include "state/autoupdate/runlock.h"

#include <unistd.h>

#include <memory>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/lockhome/lockhome.h"
#include "platform/procx/liveness.h"

namespace zv::autoupdate {

Result<Paths> ResolvePaths(const std::string& home_override) {
  std::string home(strutil::TrimSpace(home_override).empty() ? env::ProductHome() : home_override);
  if (home.empty())
    return Error::New("resolve Zolvane home: neither ZOLVANE_HOME nor HOME is set");
  return PathsFor(home);
}

const Error& ErrRunLockHeld() {
  static const Error e = Error::Sentinel("auto-update: another background update is running");
  return e;
}

Result<Release> AcquireRunLock(const ctx::Context& ctx, const Paths& paths) {
  auto lock = lockhome::AcquirePath(ctx, paths.RunLock, std::chrono::milliseconds(100));
  if (!lock.ok()) {
    if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrRunLockHeld();
    if (!errors::Is(lock.error(), lockhome::ErrUnsupported()))
      return Errorf("auto-update: acquire run lock: {}", lock.error());
    auto loaded = LoadState(paths.StateFile);
    const State state = loaded.ok() ? *loaded : State{};
    // The empty probe says that the lock could tell nothing, which leaves the recorded process and
    // its start time to decide.
    if (state.RunnerPID != static_cast<int64_t>(::getpid()) &&
        LeaseLiveWith(std::chrono::system_clock::now(), procx::ProcessAlive, {}, state))
      return ErrRunLockHeld();
    return Release([] {});
  }
  // A std::function must be copyable, so its copies share one lock through this pointer.
  auto held = std::make_shared<lockhome::Lock>(std::move(*lock));
  return Release([held] { (void)held->Unlock(); });
}

RunLockProbe ProbeRunLock(const Paths& paths) {
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), paths.RunLock,
                                    std::chrono::nanoseconds(0));
  if (lock.ok()) {
    (void)lock->Unlock();
    return {false, true};
  }
  if (errors::Is(lock.error(), lockhome::ErrLocked())) return {true, true};
  // Failures other than a busy lock leave the question open, and callers then fall back on the
  // lease.
  return {false, false};
}

bool LeaseLive(Time now, const AliveFunc& alive, const State& state, const Paths& paths) {
  if (state.RunStartedAt == Time{}) return false;
  return LeaseLiveWith(now, alive, ProbeRunLock(paths), state);
}

bool LeaseLiveWith(Time now, const AliveFunc& alive, RunLockProbe probe, const State& state) {
  if (state.RunStartedAt == Time{}) return false;
  if (probe.Probed && probe.Held) return true;
  const auto age = now - state.RunStartedAt;
  // A start ahead of now gives a negative age and is not live; 89 minutes back is live, 90 is not.
  return alive && alive(state.RunnerPID) && age >= decltype(age)::zero() && age < kLeaseLimit;
}

}  // namespace zv::autoupdate
