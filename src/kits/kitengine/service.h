// The install entry points of the desktop window, the dashboard, onboarding
// and the legacy migration: each checks its arguments, fills one install
// request and runs it, returning what the command line would have rendered.
// Nothing here prompts or prints; warnings raised before the report exists
// are captured into the returned report.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitengine/batch.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/skill_selection.h"
#include "kits/kitpreflight/kitpreflight.h"
#include "secrets/auth/session.h"

namespace zv::kitengine {

using SkillSelectionOptions = SkillSelection;

struct RemoteKitCLIRequest {
  std::string KitID;
  std::string Target;  // "" means "codex"
  std::string RegistryURL;
  std::string Channel;  // "" means "stable"
  std::string CurrentVersion;  // required
  std::string LifecycleChannel;
  bool Global = false;
  std::string ProjectDir;
  // The command line a self-update re-runs; empty: this process's own.
  std::vector<std::string> ContinuationArgs;
  std::optional<auth::Session> Session;
};

// What the entry points call; tests replace them.
struct ServiceDeps {
  // Unset: RunInstall.
  std::function<Result<InstallOutcome>(const ctx::Context&, InstallRequest)> run_install;  // NOLINT(readability-identifier-naming)
  // The lifecycle preflight's registry question and self-update hand-over.
  kitpreflight::PreflightServices preflight = kitpreflight::DefaultPreflightServices();  // NOLINT(readability-identifier-naming)
  // Unset: this process's own argument vector, program first.
  std::function<std::vector<std::string>()> process_args;  // NOLINT(readability-identifier-naming)
};

// Installs a kit from a local kits directory into Claude Code, globally.
Result<InstallOutcome> InstallKitWithSelection(const ctx::Context& ctx, const std::string& kit,
                                          const std::string& kits_dir, bool force,
                                          const SkillSelectionOptions& selection,
                                          const ServiceDeps& deps = {});

// Installs a kit from a local kits directory into one target ("" is
// claude-code). Argument refusals match ErrInstallNotAttempted. Formerly
// `installKitForTargetWithOptions`.
Result<InstallOutcome> InstallKitForTargetWithOptions(const ctx::Context& ctx, const std::string& kit,
                                                 const std::string& kits_dir,
                                                 const std::string& target, bool global,
                                                 const std::string& project_dir, bool force,
                                                 const SkillSelectionOptions& selection,
                                                 const InstallModeOptions& mode,
                                                 const ServiceDeps& deps = {});

// Installs a kit from the registry into one target ("" is codex), on the
// given channel ("" is stable) with no channel receipt consulted. Argument
// refusals match ErrInstallNotAttempted.
Result<InstallOutcome> InstallRemoteKitWithOptions(
    const ctx::Context& ctx, const std::string& kit, const std::string& target,
    const std::string& registry_url, bool global, const std::string& channel,
    const std::string& version, const std::string& project_dir, bool force,
    const std::string& current_version, const SkillSelectionOptions& selection,
    const InstallModeOptions& mode, const ServiceDeps& deps = {});

Result<InstallOutcome> InstallRemoteKitWithSelection(
    const ctx::Context& ctx, const std::string& kit, const std::string& target,
    const std::string& registry_url, bool global, const std::string& channel,
    const std::string& version, const std::string& project_dir, bool force,
    const std::string& current_version, const SkillSelectionOptions& selection,
    const ServiceDeps& deps = {});

Result<InstallOutcome> InstallRemoteKit(const ctx::Context& ctx, const std::string& kit,
                                   const std::string& target, const std::string& registry_url,
                                   bool global, const std::string& channel,
                                   const std::string& version, const std::string& project_dir,
                                   bool force, const std::string& current_version,
                                   const ServiceDeps& deps = {});

// Builds a kit from a local kits directory for one target into a temporary
// directory that is removed again, whatever the outcome.
Error PreflightDevelopmentKitForTarget(const ctx::Context& ctx, const std::string& kit,
                                       const std::string& kits_dir, const std::string& target,
                                       const ServiceDeps& deps = {});

// Makes sure the running CLI can install the release a remote install would
// resolve: the lifecycle preflight, without a hand-over hook. Writes nothing
// itself.
Error EnsureRemoteKitCLI(const ctx::Context& ctx, const RemoteKitCLIRequest& req,
                         const ServiceDeps& deps = {});

// What a failed remote install was refused for, for callers that recover
// (sign in again, or ask to overwrite) instead of reading the message.
// The sign-in is missing, expired or refused by the registry.
bool IsSignInRequired(const Error& err);
// The destination already holds files the install would not overwrite
// without force.
bool IsOccupiedDestination(const Error& err);

// The lifecycle CLI gate of a confirmed remote install or refresh: asks the
// registry which zv the release needs and hands over to the self-update
// service, before anything is previewed or written. A local or unconfirmed
// run, a plan and a build-only run pass.
Error RunInstallLifecyclePreflight(const ctx::Context& ctx, const InstallRequest& p,
                                   const ServiceDeps& deps = {});

}  // namespace zv::kitengine
