// One run of a declared entrypoint of an installed skill tree, pinned by its
// tree digest, through the exec broker: the pinned reference, the tree's
// recorded origins in the project and global skill locks (nothing is ever
// fetched for a run), the release-state check over the registry source, the
// secret source over the secrets store, then the broker's run. The `skills
// exec` command and the skill tools' execute service both run through here;
// each fills ExecDeps, binding the registry opener to its own caller. A
// failure's exit code and envelope code come from ClassifyExec.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "core/execbroker/run.h"
#include "core/skillsource/provider.h"
#include "install/skillstate/state.h"
#include "secrets/secrets/store.h"

namespace zv::skillexec {

// Opens the registry as a skill source for the run in progress.
using ProviderOpener = std::function<Result<std::shared_ptr<skillsource::Provider>>()>;
// Loads the skill lock of a scope ("project" or "global"), refusing a
// project lock zv did not write.
using LockLoader =
    std::function<Result<skillstate::Lock>(const std::string& home, const std::string& dir, std::string_view scope)>;
// Opens the secrets store; prompts (only when allowed) go to prompts.
using SecretStoreOpener = std::function<Result<std::unique_ptr<secrets::Store>>(
    const ctx::Context& ctx, bool allowPrompt, io::Writer& prompts)>;

struct ExecDeps {
  std::function<Result<std::string>()> Home;    // none: userenv::Home
  std::function<Result<std::string>()> Getwd;   // none: the process's
  execbroker::LookupFn LookPath;                // none: the broker's
  std::function<sandbox::Report(const ctx::Context&)> Probe;
  std::map<std::string, std::shared_ptr<sandbox::Backend>> Backends;
  ProviderOpener Open;                          // none: every registry origin is refused
  std::function<Status()> RequireVendra;        // none: the registry is on when Open is given
  std::function<Result<bool>()> Elevated;
  std::function<std::chrono::system_clock::time_point()> Now;
  SecretStoreOpener SecretStore;                // none: secrets cannot be released
  LockLoader LoadLock;                          // none: LoadScopeLock
};

// The exit code and envelope code of a failure; the error as it goes to the
// frame.
Error ClassifyExec(const Error& err);
// A request refused as the caller gave it: exit 2, "validation_failed".
Error RequestRefusal(const Error& cause);
// The identity and tree digest of "@publisher/slug@sha256:<64 lowercase
// hex>", or none for anything else (versions, tags, ranges).
std::optional<std::pair<std::string, std::string>> SplitPinnedRef(const std::string& ref);
// SplitPinnedRef, refusing anything else with exit 2.
Result<std::pair<std::string, std::string>> ParseExecRef(const std::string& ref);
// The origins the project and global locks record for the tree.
Result<std::vector<execbroker::Origin>> LockedOrigins(const ExecDeps& deps, const std::string& home,
                                                      const std::string& cwd, const std::string& project,
                                                      const std::string& identity, const std::string& digest);
// The lock of a scope, refusing a project lock whose bytes the roots
// register does not hold for that project.
Result<skillstate::Lock> LoadScopeLock(const std::string& home, const std::string& dir, std::string_view scope);
// One broker run: the tree's locked origins, the release-state check, the
// secrets source, then the run. Prompts for the secrets store only when
// interactive.
Result<std::pair<execbroker::RunResult, Error>> BrokerRun(const ctx::Context& ctx, const ExecDeps& deps,
                                                          bool interactive, io::Writer& prompts,
                                                          execbroker::RunRequest req);
// The rendered data: the result, "untrusted", "provenance" and "outputDir".
json::Value NewExecData(const std::string& outputDir, const execbroker::RunResult& result);

}  // namespace zv::skillexec
