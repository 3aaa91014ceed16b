// The working state of one run, confined to the calling thread, and the
// steps of the pipeline, the launch and the dependency install that share
// it. Not for other packages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/execbroker/deps.h"
#include "core/execbroker/run.h"
#include "core/execbroker/runegress.h"
#include "core/execbroker/runrecord.h"
#include "core/execbroker/snapshot.h"

namespace zv::execbroker {

struct RunState {
  const ctx::Context& ctx;
  std::string home;
  RunRequest req;
  RunDeps deps;
  std::unique_ptr<Snapshot> snap;
  RunResult result;
  RunRecord record;
  Redactor outputRedactor;
  DeliveredSecrets secrets;
  std::unique_ptr<EgressRun> egress;

  // Sets the record's outcome and code, writes it (not for dry runs) and
  // returns err, joined with a write failure.
  zv::Error Finish(std::string_view outcome, zv::Error err);
  // Writes the record; a pruning failure alone becomes a warning.
  zv::Error WriteRecord();
};

// The cache entry directory of the plan's installed tree.
zv::Result<std::string> dependencies(RunState& run, sandbox::Backend& backend, const DepsPlan& plan,
                                     const InterpreterBinding& binding);
// A backend's failure as the broker reports it.
zv::Error BackendError(const ctx::Context& ctx, const zv::Error& err);

// The cache key of a plan for an interpreter binding.
std::string DepsCacheKey(const DepsPlan& plan, const std::string& interpreterSHA256, const std::string& image);
// "sha256:<hex>" of a tree walk, with its entry count and file bytes.
struct TreeDigest {
  std::string digest;
  int64_t entries = 0;
  int64_t bytes = 0;
};
zv::Result<TreeDigest> DepsTreeDigest(const std::string& path);
// The CA bundle handed to an install: the override, or the system's.
zv::Result<std::string> DepsCa(const std::string& override, const std::vector<std::string>& candidates);
// npm's CLI script beside a node interpreter.
zv::Result<std::string> LocateNpm(const std::string& node, const std::vector<std::string>& candidates);
// The last 2,048 bytes of stderr (else stdout), redacted; "no output".
std::string ErrorTail(const std::string& stderrText, const std::string& stdoutText, const Redactor& redactor);
// The installer arguments of a kind, with the registry filled in.
std::vector<std::string> InstallArgs(std::string_view kind);
// The relay script of a kind.
std::string_view RelayScript(std::string_view kind);

}  // namespace zv::execbroker
