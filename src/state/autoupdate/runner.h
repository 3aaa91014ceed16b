// The background auto-update pass behind `zv auto-update-run`: one runner
// per pass, the pass itself, the project screening and loop, the child
// steps, and how a failed child and a cut-short pass are named.
//
// The pass never refreshes anything itself. It runs this same executable
// as children (`update --global`, `update <dir>`, `self-update`) one at a
// time and reads only how each ended, so a background refresh behaves
// exactly like one the user typed. Every effect outside the runner's memory
// (children, clocks, locks, the registry, git, session markers, release
// probes) goes through Deps, so whole passes are exercised with stand-ins.
//
// Cancellation: the command's context ends on an interrupt or terminate
// signal; the running child is asked to stop (SIGTERM to its process
// group) and killed only after a grace, and the outcome is still recorded
// because recording runs on a context that ignores the interrupt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "state/autoupdate/state.h"
#include "state/binaryupdate/lifecycle.h"
#include "state/config/config.h"

namespace zv::autoupdate {

// What one child step is given.
struct ChildCommand {
  std::string Path;               // the running executable
  std::vector<std::string> Args;  // after the program name
  std::vector<std::string> Env;   // NAME=value, the child's whole environment
  std::string Dir;                // working directory: the home
  io::Writer* Stdout = nullptr;
  io::Writer* Stderr = nullptr;
  // How long a child is given to end after its limit or a cancellation
  // before it is killed; zero or below means 120 s.
  std::chrono::milliseconds Grace{120000};
};

// A redaction of free text.
using TextRedactor = std::function<std::string(std::string_view)>;

// The replaceable operations of a pass. DefaultDeps fills all but three,
// which need what lies above the pass (the lifecycle gate's probe, the
// home's released secrets, the kit packages' install probe): the command
// that runs the pass fills those.
struct Deps {
  // Exit code, and an error when the child could not be started or waited.
  std::function<Result<int>(const ctx::Context&, const ChildCommand&)> RunChild;
  std::function<Result<binaryupdate::LifecycleProbe>(const ctx::Context&,
                                                     const binaryupdate::LifecycleOptions&)>
      ProbeLifecycle;
  std::function<Time()> Now;
  std::function<Result<bool>(const std::string& home, const std::string& exe)> ReplacementPending;
  std::function<bool(const ctx::Context&, const std::string& home)> LifecycleBusy;
  std::function<Result<bool>(const std::string& heartbeats_dir, const std::string& dir, Time now,
                             std::chrono::nanoseconds max_age)>
      LiveSession;
  std::function<Result<std::string>(const ctx::Context&, const std::string& dir)> GitState;
  // True when the process has exited.
  std::function<bool(const ctx::Context&, int64_t pid)> WaitParent;
  // Only the error of the registry lookup matters.
  std::function<Error(const ctx::Context&, const std::string& home, const std::string& dir)>
      LookupProject;
  std::function<std::vector<std::string>()> Environ;
  // Unset: no project has runtime installs.
  std::function<bool(const std::string& dir)> HasRuntimeInstalls;
  // The first redaction of a failed child's standard error, by the home's
  // secrets. Unset, or a home whose redactor cannot be built, leaves the
  // failure without a detail rather than risk an unredacted one.
  std::function<Result<TextRedactor>(const std::string& home)> HomeRedactor;
  // Whether a skill-store rollback journal exists; unset skips the test.
  std::function<Result<bool>()> RollbackJournal;
};

struct PassResult {
  std::string Result;
  std::string Reason;
  std::string Detail;
  std::string Global;
  std::vector<ProjectResult> Projects;
  std::string ToVersion;
};

struct StepResult {
  std::string Outcome;  // "updated", "nothing_to_refresh", "deferred", "failed"
  std::string Reason;
  std::string Detail;
  // A deferral for anything but the lifecycle lock ends the project loop.
  bool StopsRun() const { return Outcome == "deferred" && Reason != "lifecycle_busy"; }
};

// The last 8192 bytes a child wrote to standard error, and whether more
// was written than that.
class StderrTail : public io::Writer {
 public:
  Error Write(std::string_view s) override;
  // One redacted line that names the failure, or "" when the text is too
  // long, holds control or format characters, or has no candidate line.
  std::string Cause(const std::function<std::string(std::string_view)>& redact) const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  bool clipped_ = false;
};

inline constexpr size_t kTailLimit = 8192;
inline constexpr size_t kDetailLimit = 240;

// The environment of every child: no GIT_ variables, exactly one
// ZV_AUTO_UPDATE_CHILD=1 at the end.
std::vector<std::string> ChildEnv(const std::vector<std::string>& environ);

// Runs a child in its own process group; at the context's end it gets
// SIGTERM, then SIGKILL after the grace. The child's exit code, -1 when it
// was ended by a signal; an error only when it could not be started.
Result<int> ExecChild(const ctx::Context& ctx, const ChildCommand& cmd);

// The version word of "zv <version> ..." output, "" when it has no such form.
std::string VersionFromOutput(std::string_view out);

// A line of at most 240 characters (code points): longer ones keep 237 and "...".
std::string TruncateDetail(std::string_view line);

// The test of the kit lifecycle lock: busy only when another process holds it.
bool KitLifecycleLockBusy(const ctx::Context& ctx, const std::string& home);

// Waits for pid to exit, polling alive: true when it has exited (or never
// ran), false when it still runs at the limit or the context ended first.
bool WaitForExit(const ctx::Context& ctx, int64_t pid, std::chrono::nanoseconds limit,
                 std::chrono::nanoseconds poll, const std::function<bool(int64_t)>& alive);

// Every directory pending with the reason; the directories that are pending.
std::vector<ProjectResult> PendingAll(const std::vector<std::string>& dirs,
                                      const std::string& reason);
std::vector<std::string> PendingDirs(const std::vector<ProjectResult>& projects);

// The schedule word of the configuration; "off" when it does not parse.
std::string ScheduleOf(const config::Config& cfg);

// How a pass that stopped early is named: "interrupted", "deadline" or "".
std::string CutShort(const ctx::Context& budget, const ctx::Context& run, const std::string& global,
                     std::vector<ProjectResult>& projects);

struct RunnerOptions {
  autoupdate::Paths Paths;
  std::string Executable;
  std::string Version;
  int64_t ParentPID = 0;
  std::chrono::nanoseconds StepTimeout = std::chrono::minutes(20);
  std::chrono::nanoseconds RunBudget = std::chrono::minutes(60);
  std::chrono::milliseconds ChildGrace{120000};
};

// How long a pass waits for the command that started it to exit.
inline constexpr std::chrono::seconds kParentWaitLimit{30};
inline constexpr std::chrono::milliseconds kParentPoll{100};

class Runner {
 public:
  Runner(Deps deps, RunnerOptions opts);

  // One pass: lock, claim, wait for the parent, execute, record.
  Error Run(const ctx::Context& ctx);

  // The parts of a pass, for callers that drive them one by one.
  struct Claim {
    std::string Schedule;
    bool Claimed = false;
    Error Err;
  };
  Claim ClaimRun(const ctx::Context& ctx);
  PassResult Execute(const ctx::Context& budget, const ctx::Context& run);
  Error Finalize(const ctx::Context& ctx, const std::string& claimed_schedule,
                 const PassResult& result);
  std::string PreGate(const ctx::Context& budget);

  std::vector<std::string> OptedInProjects();
  std::string CurrentSchedule();
  struct Screened {
    std::vector<ProjectResult> Projects;
    std::vector<size_t> Eligible;
  };
  Screened ScreenProjects(const ctx::Context& budget, const std::vector<std::string>& dirs);
  std::pair<std::string, std::string> Eligibility(const ctx::Context& budget,
                                                  const std::string& dir);
  std::pair<std::string, std::string> IdleAndClean(const ctx::Context& budget,
                                                   const std::string& dir);
  std::string RunProjects(const ctx::Context& budget, const ctx::Context& run,
                          std::vector<ProjectResult>& projects,
                          const std::vector<size_t>& eligible);

  StepResult RunStep(const ctx::Context& run, const std::vector<std::string>& args);
  std::pair<std::string, std::string> ClassifyFailure(const ctx::Context& run,
                                                      const std::vector<std::string>& args);
  Result<binaryupdate::LifecycleProbe> ProbeRelease(const ctx::Context& ctx,
                                                    const std::vector<std::string>& args);
  binaryupdate::LifecycleOptions LifecycleOptionsFor(const ctx::Context& ctx,
                                                     const std::vector<std::string>& args);
  std::string InstalledVersion(const ctx::Context& ctx);
  ChildCommand ChildSpec(const std::vector<std::string>& args, io::Writer* out);

  // Where log lines go until the run log is open (and for tests).
  void SetLog(io::Writer* log) { log_ = log; }
  void Logf(const std::string& line);
  const std::string& Channel() const { return channel_; }

 private:
  Result<config::Config> LoadConfig();
  void PruneHeartbeats();
  Error RetryStateLock(const std::function<Error()>& step);

  Deps deps_;
  RunnerOptions opts_;
  io::Writer* log_;
  std::string channel_;
  bool probed_ = false;
  binaryupdate::LifecycleProbe probe_;
  Error probe_err_;
};

// The defaults of every operation but the three the command fills: real
// children, locks, git, registry. Without a lifecycle probe a failed step
// is named a failure, never a deferral.
Deps DefaultDeps();

}  // namespace zv::autoupdate
