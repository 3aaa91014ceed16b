// Checks an install makes before it touches anything: the hand-over to the
// self-update service when a release needs a newer CLI, the command line
// that repeats the install, and the refusal of a project that still holds
// the legacy product's kit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/remote_registry/materialize.h"
#include "kits/kitchannel/kitchannel.h"
#include "kits/kitprovenance/kitprovenance.h"
#include "secrets/auth/session.h"
#include "state/migrate/legacy.h"

namespace zv::kitpreflight {

// The parts of an install request these checks read: those of the source
// step, which the preflight asks the registry about, and the rest.
struct LifecycleRequest : kitprovenance::SourceRequest {
  std::string outDir;
  std::string lifecycleChannel;  // the channel the user asked for, or ""
  bool yes = false;
  bool force = false;
  bool fresh = false;
  std::string acceptedRiskToken;
  bool noBackup = false;
  bool switchToPlugin = false;
  bool refresh = false;
  bool rebuildOwnership = false;
  bool skipLifecyclePreflight = false;
  std::vector<std::string> lifecycleArgs;  // the whole command line, program first
  std::string installLifecycleIntent;      // "" or e.g. "migration-owned"
  bool planOnly = false;
  // The process's own arguments; the first is the program.
  std::vector<std::string> processArgs;
};

// The request's intent, else "build-only", "refresh" or "normal" (formerly
// `installLifecycleIntent`).
std::string InstallLifecycleIntent(const LifecycleRequest& req);

// The command line that repeats the install or refresh; never with
// credentials, and with only the channel the user asked for (formerly
// `lifecycleContinuationArgs`).
std::vector<std::string> LifecycleContinuationArgs(const LifecycleRequest& req);

// A given command line with the user information taken out of every
// registry address ("--registry-url URL" and "--registry-url=URL"); every
// other word is kept as it is.
std::vector<std::string> WithoutRegistryCredentials(std::vector<std::string> args);

// What the self-update service is handed.
struct LifecycleCLIRequest {
  std::string currentVersion;
  std::string requiredVersion;
  bool remote = false;
  std::string channel;
  std::vector<std::string> continuationArgs;
  bool operator==(const LifecycleCLIRequest&) const = default;
};

struct PreflightServices {
  std::function<Result<std::string>(const ctx::Context&, const auth::Session*,
                                    const remote_registry::MaterializeParams&)>
      required_cli_version = remote_registry::RequiredCLIVersion;
  // The self-update service: returns when the install may go on with the
  // running program. Unset: nothing can update, so the install goes on.
  std::function<Error(const ctx::Context&, const LifecycleCLIRequest&)> ensure_lifecycle_cli;
  kitchannel::InstalledKitLookup lookup;
};

// The self-update service every default preflight hands over to. The
// self-update command sits above the engine, so the program fills this slot
// at start (selfupdatecmd::InstallKitPreflightGate); while it is empty
// nothing can update and an install goes on.
using EnsureLifecycleCLIFunc = std::function<Error(const ctx::Context&, const LifecycleCLIRequest&)>;
EnsureLifecycleCLIFunc& SelfUpdateSlot();

// The preflight's services with the slot's self-update as the gate, read
// when the gate runs, so services made before the slot is filled still
// reach it.
PreflightServices DefaultPreflightServices();

// Whether the install run makes the preflight at all: only a confirmed
// (--yes) run that is not a plan and has not been told to skip it.
bool WantsLifecycleCLIPreflight(const LifecycleRequest& req);

// Asks the registry which CLI the release needs (remote installs), calls
// the hand-over hook and hands over to the self-update service (formerly
// `runLifecycleCLIPreflight`).
Error RunLifecycleCLIPreflight(const ctx::Context& ctx, const std::function<void()>& hand_over,
                               const LifecycleRequest& req, const PreflightServices& svc);

// The legacy product's installs, as its discovery reports them.
using LegacyArtifact = migrate::LegacyArtifact;
using LegacyFinding = migrate::LegacyFinding;

// Whether a project-scope finding of a plugin-delivery runtime holds a legacy
// plugin or a native skill not named zv-* (formerly `projectHasQuillmereFinding`).
bool ProjectHasQuillmereFinding(const std::vector<LegacyFinding>& findings);

// "Quillmere project detected; run zv migrate --from=qm --yes".
const Error& ErrQuillmereProject();

// Finds the legacy product's installs in one project only.
using LegacyDiscovery = std::function<Result<std::vector<LegacyFinding>>(
    const ctx::Context&, const std::string& project)>;

Error RejectQuillmereProjectInstall(const ctx::Context& ctx, const LifecycleRequest& req,
                                    const LegacyDiscovery& discover);

}  // namespace zv::kitpreflight
