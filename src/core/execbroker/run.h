// Run: the one way a skill script is executed. A request names a release by
// identity and tree digest, one entrypoint of its exec manifest, inputs,
// arguments and an optional output folder; the run verifies the stored
// tree, checks the release state, decides the capability policy, binds the
// interpreter, matches a digest-bound grant, checks the secrets, and only
// then binds inputs, installs dependencies, starts the egress proxy,
// releases secrets and spawns the entrypoint inside exactly one enforcing
// isolation backend. What comes back is redacted and neutralized, declared
// outputs are copied, and every real run leaves a run record. A dry run
// goes through every check and spawns, binds, installs, releases and
// records nothing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/outputs.h"
#include "core/execbroker/releasestate.h"
#include "core/execbroker/secretdelivery.h"
#include "install/sandbox/sandbox.h"
#include "platform/egress/egress.h"
#include "state/scriptaudit/scan.h"

namespace zv::execbroker {

inline constexpr std::string_view kCodeElevatedRefused = "exec.elevated_refused";
inline constexpr std::string_view kCodeRedactionUnavailable = "exec.redaction_unavailable";
inline constexpr std::string_view kCodeDependenciesFailed = "exec.dependencies_failed";
inline constexpr std::string_view kCodeTimeout = "exec.timeout";
inline constexpr std::string_view kCodeCanceled = "exec.canceled";

struct InputBinding {
  std::string Name;
  std::string Path;
};

struct RunRequest {
  std::string Identity;
  std::string TreeDigest;
  std::string Entrypoint;
  std::string Project;
  std::vector<Origin> Origins;
  std::vector<InputBinding> Inputs;
  std::vector<std::string> Args;
  std::string OutputDir;  // absolute; empty: none
  std::chrono::nanoseconds Timeout{0};
  bool DryRun = false;
  std::string Via;  // "", "cli" or "mcp"
};

// The replaceable services of a run; an absent one takes its default.
struct RunDeps {
  LookupFn LookPath;
  std::function<sandbox::Report(const ctx::Context&)> Probe;
  std::map<std::string, std::shared_ptr<sandbox::Backend>> Backends;
  execbroker::StateCheck StateCheck;
  std::optional<Redactor> Redact;
  std::function<zv::Result<bool>()> Elevated;
  std::function<std::optional<std::string>(const std::string&)> LookupEnv;
  std::function<std::chrono::system_clock::time_point()> Now;
  std::shared_ptr<SecretSource> Secrets;
  std::shared_ptr<egress::Resolver> Resolver;
  egress::DialFunc Dial;
  std::string DepsCA;
  std::function<std::vector<std::string>(const std::string& kind, const std::vector<std::string>& args)> DepsArgs;
};

struct RunResult {
  std::string RunID;
  bool DryRun = false;
  bool WouldRun = false;
  std::string Identity;
  bool IdentityVerified = false;
  std::string TreeDigest;
  std::string EntrypointName;
  std::string EntrypointPath;
  std::string CapabilityDigest;
  std::string InterpreterName;
  std::string InterpreterSHA256;
  std::string InterpreterImage;
  std::string GrantID;
  std::string GrantCode;
  std::string GrantDetail;
  execbroker::Decision Decision;
  StateResult State;
  std::vector<std::string> Summary;
  std::optional<scriptaudit::Report> Audit;
  std::optional<int64_t> ExitCode;
  int64_t DurationMS = 0;
  std::string Stdout;
  std::string Stderr;
  bool OutputTruncated = false;
  bool ControlBytes = false;
  std::vector<OutputFile> Outputs;
  std::vector<std::string> SkippedOutputs;
  std::vector<std::string> Warnings;
};

json::Value RunResultJSON(const RunResult& r);

// One run, synchronous; the result is filled as far as the run got.
std::pair<RunResult, zv::Error> Run(const ctx::Context& ctx, const std::string& home, const RunRequest& req,
                                    RunDeps deps);

// Whether this process runs as root (effective uid 0).
zv::Result<bool> ElevatedProcess();

}  // namespace zv::execbroker
