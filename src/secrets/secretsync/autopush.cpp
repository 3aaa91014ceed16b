#include "secrets/secretsync/autopush.h"

#include <fmt/format.h>

#include <utility>

#include "base/json/json.h"
#include "platform/fsutil/atomic.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secretsync/status.h"
#include "secrets/secretsync/syncerror.h"

namespace zv::secretsync {

namespace {

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// One pass of cycles: until the index mark holds still across a cycle, at
// most kPushCycles. The mark returned is the one taken before the last cycle.
Error PushUntilSettled(const ctx::Context& ctx, const BackgroundPushRequest& req, SyncEnv& env,
                       const SyncOptions& opts, std::string& mark) {
  mark = IndexMark(env.target.IndexPath);
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, req.Open(ctx, env));
  CycleFn cycle = [&](const ctx::Context& c, Report& r) {
    return opened.engine->SyncOnce(c, opts, r);
  };
  for (int i = 0; i < kPushCycles; ++i) {
    mark = IndexMark(env.target.IndexPath);
    Report merged;
    if (Error e = SyncThroughRateLimits(ctx, req.Clock, cycle, nullptr, merged))
      return req.Classify(e);
    if (IndexMark(env.target.IndexPath) == mark) break;
  }
  return {};
}

// The first member the push needs that the command left unset, or null.
const char* UnsetMember(const BackgroundPushRequest& req) {
  const std::pair<bool, const char*> needed[] = {
      {bool(req.Open), "engine opening"},
      {bool(req.Clock.Now) && bool(req.Clock.WaitOrCancel), "clock"},
      {bool(req.Classify), "failure classification"},
  };
  for (const auto& [set, name] : needed)
    if (!set) return name;
  return nullptr;
}

}  // namespace

bool AutoPushRunning(const std::string& dir) {
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), Join(dir, kAutoPushLock),
                                    std::chrono::nanoseconds(0));
  if (!lock.ok()) return errors::Is(lock.error(), lockhome::ErrLocked());
  return false;
}

Error RunBackgroundPush(const ctx::Context& ctx, const BackgroundPushRequest& req, SyncEnv& env,
                        const SyncOptions& opts) {
  if (const char* unset = UnsetMember(req))
    return Error::New(fmt::format("secrets sync: the background push has no {}; nothing was pushed", unset));
  const std::string lockPath = Join(env.dir, kAutoPushLock);
  for (int pass = 0; pass < kPushPasses; ++pass) {
    auto lock = lockhome::AcquirePath(ctx, lockPath, std::chrono::nanoseconds(0));
    if (!lock.ok() && !errors::Is(lock.error(), lockhome::ErrUnsupported())) return {};
    std::string mark;
    Error err = PushUntilSettled(ctx, req, env, opts, mark);
    if (lock.ok()) (void)lock->Unlock();
    WriteAutoPushOutcome(env.dir, err, req.Clock.Now());
    if (err) return err;
    if (IndexMark(env.target.IndexPath) == mark) return {};
  }
  return {};
}

void WriteAutoPushOutcome(const std::string& dir, const Error& err, std::chrono::system_clock::time_point finished) {
  json::Object o;
  o.Set("finished_at", TimeJSON(finished).value_or(""));
  o.Set("exit_code", err ? SyncExitCode(err) : 0);
  if (err && !err.Message().empty()) o.Set("message", err.Message());
  // A unique temporary sibling and a rename: two children racing never
  // leave a torn file, and a reader sees the old outcome or the new one.
  (void)fsutil::WriteFileAtomicNoFollow(Join(dir, kAutoPushOutcome), json::Compact(o), 0600);
}

}  // namespace zv::secretsync
