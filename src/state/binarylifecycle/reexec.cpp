// Running the command line again under the executable the lifecycle gate
// just replaced, so that to the user it stays one command: the child gets
// the same arguments and standard streams and a marked environment, lives
// in a group that ends with it (nothing it started outlives the run), and
// its exit code becomes this process's.
#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "state/binaryupdate/handoff_os.h"

namespace zv::binarylifecycle {

namespace {

constexpr std::string_view kDepthVar = "ZV_LIFECYCLE_REEXEC_DEPTH";
constexpr std::chrono::seconds kCancelGrace{3};
constexpr std::chrono::milliseconds kContextPoll{20};

using binaryupdate::KillGroup;
using binaryupdate::ReexecOS;

// The containment of a child after its assignment, or the error that ended
// the start (the child must then be killed).
Result<bool> AttachAndResumeProcess(const ReexecOS& os, KillGroup& group, int64_t pid) {
  if (pid <= 0) return Error::New(fmt::format("invalid process pid {}", pid));
  bool contained = true;
  if (Error e = group.Assign(pid)) {
    contained = false;
    (void)io::Stderr().Write(fmt::format(
        "warning: could not contain the restarted zv process in a Job Object ({}); continuing "
        "without process-tree cleanup\n",
        e.Message()));
  }
  if (Error e = os.resume(pid)) {
    if (contained) group.Terminate(1);
    return Errorf("resume process {}: {}", pid, e);
  }
  return contained;
}

// Waits for the child on this thread, looking at the context between short
// waits: once it ends, the child is asked to end and gets the grace; then
// the group (or the lone child) is ended, and the wait goes on until the
// child is gone.
Result<binaryupdate::ChildExit> AwaitChild(const ctx::Context& ctx, const ReexecOS& os,
                                           KillGroup& group, bool contained, int64_t pid) {
  std::optional<std::chrono::steady_clock::time_point> asked;
  bool ended = false;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<binaryupdate::ChildExit> exit, os.wait(pid, kContextPoll));
    if (exit) return *exit;
    if (ended || !ctx.Done()) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!asked) {
      if (contained) group.Interrupt();
      asked = now;
    } else if (now - *asked >= kCancelGrace) {
      if (contained)
        group.Terminate(1);
      else
        os.kill(pid);
      ended = true;
    }
  }
}

}  // namespace

bool HasReexecMarker(const std::vector<std::string>& env) {
  const std::string prefix = std::string(kDepthVar) + "=";
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return strutil::HasPrefix(e, prefix); });
}

Error ReexecLifecycleProcess(const ctx::Context& ctx, const std::string& executable,
                             const std::vector<std::string>& command_line,
                             const std::vector<std::string>& env) {
  if (HasReexecMarker(env))
    return Error::New(
        fmt::format("re-exec lifecycle process: recursion depth exceeded; re-run `{}`",
                    LifecycleRerunCommand(command_line)));
  if (ctx.Done()) return Errorf("re-exec lifecycle process: {}", ctx.Err());
  std::vector<std::string> argv = {command_line.empty() ? executable : command_line.front()};
  if (command_line.size() > 1) argv.insert(argv.end(), command_line.begin() + 1, command_line.end());
  std::vector<std::string> marked = env;
  marked.push_back(std::string(kDepthVar) + "=1");

  const ReexecOS& os = binaryupdate::ActiveReexecOS();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<KillGroup> group, os.createKillOnCloseGroup());
  auto pid = os.startSuspended(executable, argv, marked);
  if (!pid.ok()) return Errorf("re-exec lifecycle process start: {}", pid.error());
  auto contained = AttachAndResumeProcess(os, *group, *pid);
  if (!contained.ok()) {
    os.kill(*pid);
    while (true) {
      auto gone = os.wait(*pid, kContextPoll);
      if (!gone.ok() || *gone) break;
    }
    return contained.error();
  }
  Result<binaryupdate::ChildExit> ended = AwaitChild(ctx, os, *group, *contained, *pid);
  if (ctx.Done()) return Errorf("re-exec lifecycle process: {}", ctx.Err());
  if (!ended.ok()) return Errorf("re-exec lifecycle process: {}", ended.error());
  const int code = ended->exited && ended->code >= 0 ? ended->code : 1;
  // Whatever the child left running ends now, as when the job closes.
  group->Close();
  os.exit(code);
  return {};
}

}  // namespace zv::binarylifecycle
