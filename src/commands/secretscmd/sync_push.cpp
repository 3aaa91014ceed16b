/*
 * Decides after a secret change whether the store should be pushed, and if so starts this program
 * again as a detached child. AutoPushAfterMutation checks the flag, the environment, the saved
 * sync config and the store target in turn, and ends silently when one of them rules a push out.
 * It then reports a bad outcome left by the last child, and spawns a new one unless the file
 * backend is involved or a push is already running. BackgroundPushFor serves the child with the
 * engine opening, clock and error classification it needs.
 */
#include "commands/secretscmd/sync_push.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_now.h"
#include "platform/env/env.h"
#include "secrets/secretsync/config.h"

namespace zv::secretscmd {

namespace {

constexpr std::chrono::minutes kChildLockWait{10};

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

Result<std::string> SelfExecutable() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::New("secrets: the program path is unknown");
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> WorkingDirectory() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return Error::New("secrets: the working directory is unknown");
  return std::string(buf);
}

bool FileBackendInvolved(const SyncEnv& env, const secretsync::Config& cfg) {
  // Either side is enough: the store as this command resolved it, or the keystore backend saved in
  // the sync config.
  return env.target.Backend == "file" || cfg.Target.KeystoreBackend == "file";
}

}  // namespace

bool AutoPushDisabledByEnv() {
  std::optional<std::string> v = env::Lookup("ZOLVANE_SECRETS_AUTO_PUSH");
  if (!v) return false;
  // An unset variable or any other value leaves pushing on: " Off " becomes off and disables it,
  // while 1 does not.
  std::string s = strutil::ToLower(std::string(strutil::TrimSpace(*v)));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

std::vector<std::string> AutoPushArgs(Command& cmd) {
  std::vector<std::string> args = {"secrets",     "sync",
                                   "now",         "--background",
                                   "--wait-lock", timefmt::FormatDuration(kChildLockWait)};
  for (const char* name : {"backend", "index-path", "vault-path"}) {
    // Only flags the user set are passed on; the lookup comes first because a command may not
    // define all three.
    if (!cmd.Flags().Lookup(name) || !cmd.Flags().Changed(name)) continue;
    auto v = cmd.Flags().GetString(name);
    if (!v.ok()) continue;
    args.push_back(std::string("--") + name);
    args.push_back(*v);
  }
  return args;
}

void AutoPushAfterMutation(Command& cmd) {
  if (cmd.Flags().Lookup("no-push")) {
    auto noPush = cmd.Flags().GetBool("no-push");
    if (noPush.ok() && *noPush) return;
  }
  if (AutoPushDisabledByEnv()) return;
  auto env = ResolveSyncEnv(cmd);
  if (!env.ok()) return;
  auto cfg = secretsync::ReadConfig(env->dir);
  if (!cfg.ok() || !*cfg || !(*cfg)->Enabled) return;
  if (secretsync::CheckStoreTarget((*cfg)->Target, env->target)) return;
  // Comes before the two checks below, so an earlier failure is reported even when no child is
  // started now.
  WarnLastAutoPush(cmd, env->dir);
  io::Writer& err = cmd.ErrOrStderr();
  if (FileBackendInvolved(*env, **cfg)) {
    (void)err.Write(
        "note: zv secrets: the file backend needs your passphrase to sync, so this change was not "
        "pushed in the background; run `zv secrets sync now` to push it\n");
    return;
  }
  if (AutoPushRunning(env->dir)) return;
  Error started;
  auto exe = SelfExecutable();
  auto cwd = WorkingDirectory();
  if (!exe.ok()) started = exe.error();
  else if (!cwd.ok()) started = cwd.error();
  else started = Ops().spawnPush(*exe, AutoPushArgs(cmd), *cwd);
  if (!started) return;
  // A job object that keeps children from breaking away exists only on
  // Windows; here every failure is one that kept the child from starting.
  (void)err.Write(
      "warning: zv secrets: the background push did not start (it could not be started); the "
      "change stays queued, run `zv secrets sync now` to push it\n");
}

BackgroundPushRequest BackgroundPushFor(Command& cmd) {
  BackgroundPushRequest req;
  // The callback holds cmd by reference, so the request must not outlive the command.
  req.Open = [&cmd](const ctx::Context& ctx, SyncEnv& env) {
    return Ops().openEngine(ctx, SyncRequest(cmd, kSyncNowName), env);
  };
  req.Clock = OpsClock();
  req.Classify = [](const Error& e) { return ClassifySyncError(kSyncNowName, e); };
  return req;
}

void WarnLastAutoPush(Command& cmd, const std::string& dir) {
  auto text = secretsync::ReadSmallFile(Join(dir, kAutoPushOutcome), 64 << 10);
  if (!text.ok()) return;
  auto doc = json::Decode(*text);
  if (!doc.ok() || !doc->is_object()) return;
  int64_t code = 0;
  const json::Value* c = doc->as_object().Find("exit_code");
  // A missing or zero exit code stays silent, as an unreadable or malformed file does.
  if (!c || !c->GetInt64(&code) || code == 0) return;
  std::string message;
  if (const json::Value* m = doc->as_object().Find("message"); m && m->is_string())
    message = m->as_string();
  (void)cmd.ErrOrStderr().Write(fmt::format(
      "warning: zv secrets: the last background push {} (exit {}: {}); queued changes stay on "
      "this device, run `zv secrets sync now` to see and retry\n",
      code == 12 ? "finished but needs attention" : "did not finish", code, message));
}

}  // namespace zv::secretscmd
