// Running the command line again under the executable the lifecycle gate
// just replaced, so that to the user it stays one command: the child gets
// the same arguments and standard streams and a marked environment, lives
// in a group that ends with it (nothing it started outlives the run), and
// its exit code becomes this process's.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "commands/selfupdatecmd/selfupdatecmd.h"
#include "state/binaryupdate/handoff_os.h"

namespace zv::selfupdatecmd {

namespace {

constexpr std::string_view kDepthVar = "ZV_LIFECYCLE_REEXEC_DEPTH";
constexpr std::chrono::seconds kCancelGrace{3};
constexpr std::chrono::milliseconds kContextPoll{20};

using binaryupdate::KillGroup;
using binaryupdate::ReexecOS;

// The containment of a child after its assignment, or the error that ended
// the start (the child must then be killed).
Result<bool> attachAndResumeProcess(const ReexecOS& os, KillGroup& group, int64_t pid) {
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

// Beside the waiting flow: once the context ends, the child is asked to
// end and gets the grace; then the group (or the lone child) is ended.
class Watcher {
 public:
  Watcher(const ctx::Context& ctx, const ReexecOS& os, KillGroup& group, bool contained,
          int64_t pid)
      : thread_([this, ctx, &os, &group, contained, pid] {
          std::unique_lock<std::mutex> l(mu_);
          while (!done_ && !ctx.Done()) cv_.wait_for(l, kContextPoll);
          if (done_) return;
          if (contained) group.Interrupt();
          if (cv_.wait_for(l, kCancelGrace, [this] { return done_; })) return;
          if (contained)
            group.Terminate(1);
          else
            os.kill(pid);
        }) {}
  ~Watcher() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

bool hasReexecMarker(const std::vector<std::string>& env) {
  const std::string prefix = std::string(kDepthVar) + "=";
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return strutil::HasPrefix(e, prefix); });
}

Error reexecLifecycleProcess(const ctx::Context& ctx, const std::string& executable,
                             const std::vector<std::string>& command_line,
                             const std::vector<std::string>& env) {
  if (hasReexecMarker(env))
    return Error::New(
        fmt::format("re-exec lifecycle process: recursion depth exceeded; re-run `{}`",
                    lifecycleRerunCommand(command_line)));
  if (ctx.Done()) return Errorf("re-exec lifecycle process: {}", ctx.Err());
  std::vector<std::string> argv = {command_line.empty() ? executable : command_line.front()};
  if (command_line.size() > 1) argv.insert(argv.end(), command_line.begin() + 1, command_line.end());
  std::vector<std::string> marked = env;
  marked.push_back(std::string(kDepthVar) + "=1");

  const ReexecOS& os = binaryupdate::reexecOS();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<KillGroup> group, os.createKillOnCloseGroup());
  auto pid = os.startSuspended(executable, argv, marked);
  if (!pid.ok()) return Errorf("re-exec lifecycle process start: {}", pid.error());
  auto contained = attachAndResumeProcess(os, *group, *pid);
  if (!contained.ok()) {
    os.kill(*pid);
    (void)os.wait(*pid);
    return contained.error();
  }
  Result<binaryupdate::ChildExit> ended = Error::New("not waited");
  {
    Watcher watcher(ctx, os, *group, *contained, *pid);
    ended = os.wait(*pid);
  }
  if (ctx.Done()) return Errorf("re-exec lifecycle process: {}", ctx.Err());
  if (!ended.ok()) return Errorf("re-exec lifecycle process: {}", ended.error());
  const int code = ended->exited && ended->code >= 0 ? ended->code : 1;
  // Whatever the child left running ends now, as when the job closes.
  group->Close();
  os.exit(code);
  return {};
}

}  // namespace zv::selfupdatecmd
