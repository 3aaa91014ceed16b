/*
 * Turns plain install arguments into one InstallRequest and runs it in-process, giving back the
 * report or a single error. The install entry points check their arguments first, fill the request
 * and hand it to Run, which calls RunInstall or the replacement in ServiceDeps. Two other
 * functions fill a LifecycleRequest instead and pass it to the CLI preflight, and two predicates
 * sort errors for callers. Nothing is kept between calls: what a call needs arrives in its
 * arguments and its ServiceDeps.
 */
#include "kits/kitengine/service.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "adapters/framework/emit.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/remote_registry/registry.h"
#include "kits/kitengine/errors.h"
#include "platform/procx/procx.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "secrets/auth/reauth.h"

namespace zv::kitengine {

namespace fs = std::filesystem;

namespace {


// A refusal of the arguments: nothing was looked at or written.
Error Refusal(std::string message) {
  // The mark lets a caller test for an argument refusal in the same way as for a refusal
  // RunInstall makes before its first write.
  return MarkInstallNotAttempted(Error::New(std::move(message)));
}

// Runs one request. The service has no terminal: warnings the run raises
// before its report exists are kept and lead the report's own warnings, as
// a JSON run of the command shows them.
Result<InstallOutcome> Run(const ctx::Context& ctx, InstallRequest p, const ServiceDeps& deps) {
  std::vector<std::string> early;
  // The callback holds a reference to the local early, so it must not be called once Run has
  // returned. It also replaces a warn already set on the request.
  p.warn = [&early](const std::string& line) { early.push_back(line); };
  Result<InstallOutcome> vm =
      deps.run_install ? deps.run_install(ctx, std::move(p)) : RunInstall(ctx, std::move(p));
  // A failed run has no report to carry warnings, so the early ones end here and only the error
  // goes back.
  if (!vm.ok()) return vm.error();
  InstallOutcome report = std::move(vm).value();
  // Inserting at the front keeps the order of events: early {a, b} and a report with {c} give {a,
  // b, c}.
  report.Warnings.insert(report.Warnings.begin(), early.begin(), early.end());
  return report;
}

// Copies the mode fields that local and remote installs share. The session is left out, so a
// remote install has to set it itself.
void SetMode(InstallRequest& p, const InstallModeOptions& mode) {
  p.capabilityOptions.PluginDelivery.SwitchToPlugin = mode.PluginMode;
  p.modeTransitionApproved = mode.TransitionApproved;
  p.installLifecycleIntent = mode.LifecycleIntent;
}

}  // namespace

// Needs no argument checks of its own: the target is the runtime default and the install is
// global, so there is no project directory to require and no plugin mode to match against the
// target.
Result<InstallOutcome> InstallKitWithSelection(const ctx::Context& ctx, const std::string& kit,
                                          const std::string& kits_dir, bool force,
                                          const SkillSelectionOptions& selection,
                                          const ServiceDeps& deps) {
  InstallRequest p;
  p.kitName = kit;
  p.kitsDir = kits_dir;
  p.force = force;
  p.userForce = force;
  p.targets = {std::string(runtimeinfo::DefaultTarget())};
  p.global = true;
  p.skillSelection = selection;
  return Run(ctx, std::move(p), deps);
}

Result<InstallOutcome> InstallKitForTargetWithOptions(const ctx::Context& ctx, const std::string& kit,
                                                 const std::string& kits_dir,
                                                 const std::string& target, bool global,
                                                 const std::string& project_dir, bool force,
                                                 const SkillSelectionOptions& selection,
                                                 const InstallModeOptions& mode,
                                                 const ServiceDeps& deps) {
  // The default is filled in before the plugin check, so that check judges the target that will
  // really be installed. Only an empty string is replaced; a target of blanks stays as given.
  std::string t = target.empty() ? std::string(runtimeinfo::DefaultTarget()) : target;
  if (mode.PluginMode && !runtimeinfo::OffersPluginDelivery(t))
    return Refusal("install kit: plugin mode requires the claude-code target");
  // Trimmed before the test, so a directory of blanks counts as missing. A global install skips
  // the test but still passes the trimmed value on as baseDir.
  std::string project(strutil::TrimSpace(project_dir));
  if (!global && project.empty())
    return Refusal("install kit: projectDir is required for project install");

  InstallRequest p;
  p.kitName = kit;
  p.kitsDir = kits_dir;
  p.targets = {t};
  p.global = global;
  p.baseDir = project;
  p.force = force;
  p.userForce = force;
  p.skillSelection = selection;
  // A local install needs no sign-in, so the mode's session stays unused.
  SetMode(p, mode);
  return Run(ctx, std::move(p), deps);
}

Result<InstallOutcome> InstallRemoteKitWithOptions(
    const ctx::Context& ctx, const std::string& kit, const std::string& target,
    const std::string& registry_url, bool global, const std::string& channel,
    const std::string& version, const std::string& project_dir, bool force,
    const std::string& current_version, const SkillSelectionOptions& selection,
    const InstallModeOptions& mode, const ServiceDeps& deps) {
  // The fallback is RemoteDefaultTarget, not the DefaultTarget that local installs use.
  std::string t = target.empty() ? std::string(runtimeinfo::RemoteDefaultTarget()) : target;
  if (mode.PluginMode && !runtimeinfo::OffersPluginDelivery(t))
    return Refusal("remote install: plugin mode requires the claude-code target");
  std::string project(strutil::TrimSpace(project_dir));
  if (!global && project.empty())
    return Refusal("remote install: projectDir is required for project install");
  // The trimmed version is both tested and sent on: " 1.4.0 " travels as "1.4.0", while blanks
  // alone are refused before a request is built.
  std::string current(strutil::TrimSpace(current_version));
  if (current.empty()) return Refusal("remote install: current zv version is required");

  InstallRequest p;
  p.remote = true;
  p.kitName = kit;
  p.targets = {t};
  p.registryURL = registry_url;
  p.global = global;
  // The caller's channel as given: no receipt or preference is consulted.
  p.channel = channel.empty() ? "stable" : channel;
  p.version = version;
  p.baseDir = project;
  p.force = force;
  p.userForce = force;
  p.currentVersion = current;
  p.skillSelection = selection;
  SetMode(p, mode);
  p.session = mode.RemoteAuthSession;
  return Run(ctx, std::move(p), deps);
}

// Passes default mode options, so a caller who has a session or an approved mode transition to
// hand over must use InstallRemoteKitWithOptions.
Result<InstallOutcome> InstallRemoteKitWithSelection(
    const ctx::Context& ctx, const std::string& kit, const std::string& target,
    const std::string& registry_url, bool global, const std::string& channel,
    const std::string& version, const std::string& project_dir, bool force,
    const std::string& current_version, const SkillSelectionOptions& selection,
    const ServiceDeps& deps) {
  return InstallRemoteKitWithOptions(ctx, kit, target, registry_url, global, channel, version,
                                     project_dir, force, current_version, selection, {}, deps);
}

Result<InstallOutcome> InstallRemoteKit(const ctx::Context& ctx, const std::string& kit,
                                   const std::string& target, const std::string& registry_url,
                                   bool global, const std::string& channel,
                                   const std::string& version, const std::string& project_dir,
                                   bool force, const std::string& current_version,
                                   const ServiceDeps& deps) {
  return InstallRemoteKitWithSelection(ctx, kit, target, registry_url, global, channel, version,
                                       project_dir, force, current_version, {}, deps);
}

// Tests a local kit by building it for one target into a throwaway directory. Only success or
// failure comes back; the report, with its warnings, is dropped.
Error PreflightDevelopmentKitForTarget(const ctx::Context& ctx, const std::string& kit,
                                       const std::string& kits_dir, const std::string& target,
                                       const ServiceDeps& deps) {
  std::error_code ec;
  fs::path tmp_root = fs::temp_directory_path(ec);
  if (ec) {
    return Errorf("preflight development kit: create temporary output: {}",
                  Error::New(fmt::format("locate the temporary directory: {}", ec.message())));
  }
  std::string templ = pathx::Join({tmp_root.string(), "zv-kit-preflight-XXXXXX"});
  // mkdtemp creates the directory and writes the chosen name over the XXXXXX in place, so it needs
  // templ's own writable buffer, and the path may be copied to out only afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    return Errorf("preflight development kit: create temporary output: {}",
                  Error::New(fmt::format("mkdtemp {}: {}", templ, std::strerror(errno))));
  }
  const std::string out = templ;

  InstallRequest p;
  p.kitName = kit;
  p.kitsDir = kits_dir;
  p.buildOnly = true;
  p.outDir = out;
  // No default is applied here, unlike in the installs: an empty target reaches the run as it is.
  p.targets = {target};
  Result<InstallOutcome> vm = Run(ctx, std::move(p), deps);

  // Removed before the result is looked at, so a failed build is cleaned up too. The ec overload
  // keeps a failed removal from turning a good build into an error.
  fs::remove_all(out, ec);
  if (!vm.ok()) return Errorf("preflight development kit: {}", vm.error());
  return {};
}

// Runs the CLI preflight on its own, apart from an install. It uses deps.preflight unchanged, so a
// failed required-version lookup is not softened as it is in RunInstallLifecyclePreflight.
Error EnsureRemoteKitCLI(const ctx::Context& ctx, const RemoteKitCLIRequest& req,
                         const ServiceDeps& deps) {
  std::string current(strutil::TrimSpace(req.CurrentVersion));
  if (current.empty()) return Error::New("remote install: current zv version is required");

  kitpreflight::LifecycleRequest r;
  r.remote = true;
  r.kitName = req.KitID;
  r.targets = {req.Target.empty() ? std::string(runtimeinfo::RemoteDefaultTarget()) : req.Target};
  r.global = req.Global;
  r.baseDir = std::string(strutil::TrimSpace(req.ProjectDir));
  r.registryURL = req.RegistryURL;
  r.channel = req.Channel.empty() ? "stable" : req.Channel;
  r.lifecycleChannel = req.LifecycleChannel;
  r.currentVersion = current;
  // Arguments given by the caller win; otherwise the list comes from deps.process_args, or from
  // this process when that is unset.
  if (!req.ContinuationArgs.empty()) {
    r.lifecycleArgs = req.ContinuationArgs;
  } else {
    r.lifecycleArgs = deps.process_args ? deps.process_args() : procx::OwnArgs();
  }
  r.processArgs = r.lifecycleArgs;
  // Points into req's optional instead of copying it, so req must outlive the preflight call; null
  // means no session was given.
  r.session = req.Session ? &*req.Session : nullptr;
  return kitpreflight::RunLifecycleCLIPreflight(ctx, nullptr, r, deps.preflight);
}

// Sign-in failures come in three forms, from the errors, auth and registry layers, and matching
// one is enough. An empty Error means success and gives false.
bool IsSignInRequired(const Error& err) {
  if (!err) return false;
  return errors::LoginRequired(err) || auth::IsNotAuthenticated(err) ||
         errors::Is(err, remote_registry::ErrRemoteLoginRequired());
}

bool IsOccupiedDestination(const Error& err) {
  return err && errors::Is(err, framework::ErrDestinationOccupied());
}

Error RunInstallLifecyclePreflight(const ctx::Context& ctx, const InstallRequest& p,
                                   const ServiceDeps& deps) {
  // Local and build-only requests pass at once, before process arguments are read or a service is
  // called.
  if (!p.remote || p.buildOnly) return {};
  kitpreflight::LifecycleRequest r;
  r.remote = true;
  r.kitName = p.kitName;
  r.targets = p.targets;
  r.global = p.global;
  r.baseDir = p.baseDir;
  r.registryURL = p.registryURL;
  r.channel = p.channel;
  r.version = p.version;
  r.lifecycleChannel = p.lifecycleChannel;
  r.currentVersion = p.currentVersion;
  r.yes = p.yes;
  r.refresh = p.refresh;
  r.session = p.session ? &*p.session : nullptr;
  r.lifecycleArgs = deps.process_args ? deps.process_args() : procx::OwnArgs();
  r.processArgs = r.lifecycleArgs;
  // Asked only after r is filled, since the answer is drawn from the request as a whole; a no ends
  // the preflight without error.
  if (!kitpreflight::WantsLifecycleCLIPreflight(r)) return {};
  // A registry that cannot say (no sign-in, unreachable) leaves the
  // question to the install's own source step, which refuses a release
  // that needs a newer zv in its own words; the gate then has no
  // requirement to meet.
  kitpreflight::PreflightServices svc = deps.preflight;
  // Only this local copy of the services is changed. The lambda owns a copy of the original
  // lookup, so it calls that one and not itself: an answer of "2.1.0" passes through, while an
  // error becomes a successful empty string.
  svc.required_cli_version = [ask = deps.preflight.required_cli_version](
                                 const ctx::Context& c, const auth::Session* s,
                                 const remote_registry::MaterializeParams& params) {
    auto required = ask(c, s, params);
    return required.ok() ? required : Result<std::string>(std::string());
  };
  return kitpreflight::RunLifecycleCLIPreflight(ctx, nullptr, r, svc);
}

}  // namespace zv::kitengine
