// The sandbox package's inner steps, shared by its files and its tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/sandbox/sandbox.h"

namespace zv::sandbox {

// ---- run requests (shared by every backend) -------------------------------

// "sandbox: invalid run spec: <text>", wrapping ErrInvalidSpec.
Error SpecError(std::string text);
// Formerly refuseEgress.
Status RefuseEgress(const Spec& spec);
// Formerly validateSpecWith.
Status ValidateSpecWith(const std::function<bool(std::string_view)>& dir_ok,
                        const std::function<bool(std::string_view)>& interp_ok, const Spec& spec);
Status ValidateCommand(const Spec& spec);
// Formerly runEnv.
std::vector<std::pair<std::string, std::string>> RunEnv(const Spec& spec);

struct RlimitRow {
  int Resource = 0;
  std::string Name;
  uint64_t Cur = 0;
  uint64_t Max = 0;
  bool operator==(const RlimitRow&) const = default;
};
// Formerly runRlimits.
std::vector<RlimitRow> RunRlimits(const RunLimits& limits, bool subprocess);

// A decimal integer (an optional "-", then digits) that fits in 64 bits.
bool ParseDec(std::string_view s, int64_t& out);
// Decimal digits only, that fit in 64 unsigned bits.
bool ParseU64(std::string_view s, uint64_t& out);

// The text before the first line feed of the trimmed text.
std::string FirstLine(std::string_view text);

// Captured output of one run: one budget for both streams, in arrival
// order. Written by the pumps, read once they have ended.
class OutputSink {
 public:
  explicit OutputSink(int64_t budget) : remaining_(budget) {}
  void Write(bool stderr_stream, std::string_view bytes);
  void Fill(RunOutcome& r) const;

 private:
  mutable std::mutex mu_;
  int64_t remaining_;
  bool truncated_ = false;
  std::string stdout_;
  std::string stderr_;
};
bool HasControlBytes(std::string_view s);

// ---- seccomp ----------------------------------------------------------------

zv::Result<std::string> ContainerSeccompProfile(std::string_view arch, bool subprocess);
// The name of the profile's architecture, or "" when there is none.
std::string SeccompArch(std::string_view arch);

// ---- the engine's command line ----------------------------------------------

// Formerly localEngineHost.
zv::Result<std::string> LocalEngineHost(const std::string& engine,
                                        const std::function<std::string(const std::string&)>& var_of);
// Formerly resolveEngineBinary.
zv::Result<std::string> ResolveEngineBinary(const std::string& engine, const std::string& path);

// The failure of one engine command.
struct EngineCmdError {
  std::string command;  // "docker container inspect"
  std::string stderr_line;
  bool exited = false;  // the program ran and exited by itself
  int exit_code = -1;
  std::string cause;  // the underlying failure's text
};
// Unwrapping it yields the underlying failure (cause), when there is one.
Error MakeEngineCmdError(EngineCmdError e, Error cause = {});

class EngineCLI {
 public:
  std::string engine;
  std::string bin;
  std::vector<std::string> global;
  std::vector<std::string> prefix;
  std::vector<std::string> env;
  std::string cfgDir;

  // prefix, global, then args.
  std::vector<std::string> Argv(const std::vector<std::string>& args) const;
  // Formerly query.
  zv::Result<std::string> Query(const ctx::Context& ctx, std::chrono::milliseconds limit,
                                const std::vector<std::string>& args) const;
  void Close() const;
  zv::Result<EngineInfo> Info(const ctx::Context& ctx) const;
  // Formerly checkImage.
  zv::Result<std::vector<std::string>> CheckImage(const ctx::Context& ctx, const std::string& image,
                                                  const std::string& arch) const;

  struct plan;
  // Formerly checkCreated.
  Status CheckCreated(const ctx::Context& ctx, const std::map<std::string, std::string>& expected,
                      const plan& p, const Spec& spec) const;
  struct ContainerState {
    std::string status;
    int exit_code = 0;
    bool started = false;
  };
  // Formerly state.
  zv::Result<ContainerState> State(const ctx::Context& ctx, const std::string& name) const;
  // Formerly removeCtx.
  Status RemoveCtx(const ctx::Context& ctx, const std::string& name) const;
  // Formerly sweep.
  int Sweep(const ctx::Context& ctx, std::chrono::system_clock::time_point now) const;
  std::pair<RunOutcome, Error> run(const ctx::Context& ctx, const std::vector<std::string>& create,
                                   const std::map<std::string, std::string>& expected,
                                   const plan& p, const Spec& spec) const;
};

struct EngineCLI::plan {
  std::string engine;
  bool rootless = false;
  std::string name;
  std::string envFile;
  std::string seccompPath;
  std::string seccomp;
  std::string user;
  std::chrono::system_clock::time_point deadline;
  int64_t pid = 0;
};
using ContainerPlan = EngineCLI::plan;

// Formerly parseEngineInfo.
zv::Result<EngineInfo> ParseEngineInfo(const std::string& engine, const std::string& output);
// Formerly checkEngineInfo.
Status CheckEngineInfo(const std::string& engine, const EngineInfo& info);
// Formerly imageEnvRefused.
bool ImageEnvRefused(std::string_view name);
// Formerly isNotFound.
bool IsNotFound(const std::string& engine, const std::string& name, const Error& err);

struct Connected {
  EngineCLI cli;  // NOLINT(readability-identifier-naming)
  EngineInfo info;
};
// Formerly connectEngine.
zv::Result<Connected> ConnectEngine(const ctx::Context& ctx,
                                    const std::function<std::string(const std::string&)>& var_of,
                                    const Container& c);

// ---- drift check, sweep ----------------------------------------------------

// Formerly sameSeccomp.
bool SameSeccomp(const std::string& value, const ContainerPlan& p);
// Formerly processGone.
bool ProcessGone(int64_t pid);
// Formerly parseEngineCreated.
std::optional<std::chrono::system_clock::time_point> ParseEngineCreated(std::string_view text);

struct SweepEntry {
  std::string name, deadline, wall, pid, created;
  bool Expired(std::chrono::system_clock::time_point now,
               const std::function<bool(int64_t)>& gone = ProcessGone) const;
};
// The container listing's template for the engine.
std::string SweepTemplate(const std::string& engine);
// The names to remove from a listing (at most 16).
std::vector<std::string> SweepNames(const std::string& listing,
                                    std::chrono::system_clock::time_point now);

// ---- the run ---------------------------------------------------------------

// Formerly validateContainerSpec.
Status ValidateContainerSpec(const Spec& spec);
std::string EnvFileContent(const Spec& spec);
// Formerly expectedEnv.
std::map<std::string, std::string> ExpectedEnv(const std::vector<std::string>& imageEnv,
                                               const Spec& spec);
struct UlimitRow {
  std::string name;       // the engine's ulimit name: "cpu"
  std::string proc_name;  // the row of /proc/<pid>/limits: "Max cpu time"
  uint64_t soft = 0, hard = 0;
};
std::vector<UlimitRow> ContainerUlimits(const RunLimits& limits);
std::string BindMount(const std::string& source, const std::string& target, bool writable);
// Formerly containerCreateArgs.
std::vector<std::string> ContainerCreateArgs(const ContainerPlan& p, const Spec& spec);
std::string RunUser();
zv::Result<std::string> NewContainerName();
// The wall limit in whole seconds, rounded up.
int64_t WallSeconds(std::chrono::nanoseconds wall);

// ---- the canary --------------------------------------------------------------

inline constexpr const char* kCanaryImageVar = "ZOLVANE_SKILL_EXEC_CANARY_IMAGE";
inline constexpr const char* kSecretMarker = "zv-canary-secret-42";  // 19 characters
std::string CanaryProbeScript();
bool PinnedImage(std::string_view image);
bool ContainerBaseline(const std::map<std::string, std::vector<std::string>>& status);
bool ContainerEnvOnly(const std::vector<std::string>& lines, const std::vector<std::string>& allowed,
                      bool podman);
// Formerly containerMountAllowed.
bool ContainerMountAllowed(const std::string& point, const std::string& options,
                           const std::string& fstype);
bool HasOption(std::string_view options, std::string_view option);
// The directory holds exactly the file "token" with the canary marker line.
// Formerly secretsIntact.
bool SecretsIntact(const std::string& dir);
// Formerly limitsMatch.
bool LimitsMatch(const std::vector<std::string>& limit_lines, const std::vector<UlimitRow>& want);
struct CanaryHost {
  bool out_w = false, pkg_w = false, in_w = false;
  bool secrets_intact = false;
};
// Formerly judgeContainerCanary.
Proved JudgeContainerCanary(const CanaryHost& host, const std::vector<std::string>& names,
                            const RunOutcome& probe, const RunOutcome& flood, bool podman);

// ---- the probe ---------------------------------------------------------------

Env WithDefaults(Env env);
std::optional<std::string> ReadKnob(const Env& env, const std::string& path);
zv::Result<std::string> ReadSmallFile(const std::string& path);
struct bwrapVersion {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const bwrapVersion&) const = default;
  std::string Text() const;
};
zv::Result<bwrapVersion> ParseBwrapVersion(std::string_view text);
bool KernelCountsNamespaceProcesses(std::string_view release);
std::string TrimUnsupported(const Error& err);
// Formerly engineCandidate.
std::pair<Candidate, EngineInfo> EngineCandidate(const ctx::Context& ctx, const std::string& engine,
                                                 const Env& env);
// Formerly containerCandidates.
std::vector<Candidate> ContainerCandidates(const ctx::Context& ctx, const Env& env);
Candidate BubblewrapCandidate(const ctx::Context& ctx, const Env& env);

}  // namespace zv::sandbox
