/*
 * Turns the install command's flags into one install request, refusing combinations that cannot
 * run. CheckInstallFlags needs no valid kit name; CheckInstallKit then settles targets, reset mode
 * and source into InstallChoices. ResolveInstallChannel reads those choices, and
 * InstallRequestFrom joins flags, choices and channel. A fresh request can then be tested for a
 * nested legacy layout and turned into the forced request that migrates it. The steps share no
 * state beyond the values passed between them.
 */
#include "kits/kitengine/installflags.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "adapters/framework/behaviour.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/remote_registry/registry.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/targets.h"
#include "kits/kitengine/transition.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/config/config.h"

namespace zv::kitengine {

namespace {

// A comma-separated name list, trimmed, blanks and repeats dropped, in the
// order given.
std::vector<std::string> NameList(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& piece : strutil::Split(text, ",")) {
    std::string n(strutil::TrimSpace(piece));
    if (n.empty()) continue;
    // The text "a, b,,a" gives a and b: the blank piece is skipped and the second a is already in
    // the list.
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

// The fresh reset becomes a forced refresh where kit output and runtime
// files share one folder, and keeps plugin delivery where the kit is a
// plugin of its runtime.
Error AdjustFreshReset(const InstallFlags& f, InstallChoices& c, const InstallNotice& info) {
  // The probe carries only what the transition lookup is given here: kit, targets and scope. It
  // goes through a callback, so the lookup runs only if FreshAutoAdjust asks for it, and its error
  // comes back through the adjusted result.
  framework::InstallRequest probe;
  probe.kitName = f.Kit;
  probe.targets = c.Targets;
  probe.global = f.Global;
  auto adjusted =
      FreshAutoAdjust(f.Kit, c.Targets, c.SwitchToPlugin, [&]() -> Result<std::string> {
        ZV_ASSIGN_OR_RETURN(auto pending, DetectPendingInstallModeTransition(probe));
        return pending.Kind;
      });
  if (!adjusted.ok()) return adjusted.error();
  // Fresh and Force swap together, so later steps see a plain forced refresh. UserForce stays as
  // typed, which keeps a force chosen here distinguishable from one the user asked for.
  if (adjusted->useForce) {
    c.Fresh = false;
    c.Force = true;
  }
  if (adjusted->keepPlugin) c.SwitchToPlugin = true;
  if (info)
    for (const std::string& n : adjusted->notices) info(n);
  return {};
}

// Where the kit comes from: a named local source, a build's local default,
// or the remote registry, and the combinations of them that cannot run.
Error ResolveInstallSource(const InstallFlags& f, InstallChoices& c, const InstallNotice& warn) {
  // A non-empty ZOLVANE_KITS_DIR counts as naming a local source, just like the two flags.
  const bool named_local =
      !f.KitsDir.empty() || !f.NeutralPackages.empty() || !env::Get("ZOLVANE_KITS_DIR").empty();
  // A build-only run defaults to local without naming a folder, which is why the check further
  // down for a missing local source exempts it.
  const bool local_default = named_local || f.BuildOnly;
  Result<bool> remote = remote_registry::ResolveEffectiveRemote(
      "init", f.RemoteGiven, f.Remote, f.LocalGiven, f.Local, local_default);
  if (!remote.ok()) return CommandError(2, remote.error());
  // The test uses the resolved source, not the flag, so it has to come after
  // ResolveEffectiveRemote.
  if (!f.NeutralPackages.empty() && remote.value()) {
    return CommandError(
        2, "init: --neutral-package is a local source; it does not combine with --remote");
  }
  if (!remote.value() && !named_local && !f.BuildOnly) {
    return CommandError(2,
                        "init: --local requires --kits-dir, --neutral-package or "
                        "ZOLVANE_KITS_DIR; release installs resolve from the remote registry");
  }
  if (f.RemoteGiven && remote.value() && warn)
    warn("--remote is the default and will be deprecated soon; remove it from this command");
  c.Remote = remote.value();
  return {};
}

}  // namespace

Error CheckInstallFlags(const InstallFlags& f) {
  Result<std::vector<std::string>> parsed = ParseTargetList(f.TargetText);
  const std::vector<std::string> targets =
      parsed.ok() ? parsed.value() : std::vector<std::string>{};
  // A target list that fails to parse is passed on as its raw text, so the fresh checks still have
  // a target to judge. The parse error itself is reported later by CheckInstallKit.
  const std::vector<std::string> fresh_targets =
      parsed.ok() ? targets : std::vector<std::string>{f.TargetText};
  // Each refusal of a combination that cannot run (--zip beside a target
  // other than portable, --out without --build-only among them) is an
  // invalid invocation: exit 2, as the exit table of the help says, and so
  // validation_failed in the JSON envelope, where a plain failure of these
  // words would say only "unknown".
  if (!f.AcceptRisks.empty() && !f.Fresh) {
    return CommandError(2, "--accept-risks applies only with --fresh");
  }
  if (Error e = ValidateFreshFlags(f.Fresh, f.Force, f.NoBackup, f.BuildOnly, f.Out, fresh_targets))
    return e;
  // The zip check needs real target names, so it waits for CheckInstallKit when the list did not
  // parse.
  if (parsed.ok()) {
    if (Error e = ValidateZipSkillTargets(f.Zip, targets)) return CommandError(2, e);
  }
  if (Error e = ValidateOutDirForOS(CurrentOS(), f.Out)) return CommandError(2, e);
  if (!f.Out.empty() && !f.BuildOnly && !AllExportOnlyProjectTargets(targets)) {
    return CommandError(
        2, fmt::format("--out requires --build-only; re-run with --build-only --out {}", f.Out));
  }
  if (f.SwitchToPlugin && f.BuildOnly) {
    return CommandError(2, "--switch-to-plugin applies only to installs, not --build-only");
  }
  return {};
}

Result<InstallChoices> CheckInstallKit(const InstallFlags& f, const InstallNotice& info,
                                       const InstallNotice& warn) {
  if (Error e = kitloader::ValidateInstallableKitID(f.Kit)) {
    return CommandError(2, Errorf("init: {}", e));
  }
  Result<std::vector<std::string>> parsed = ParseTargetList(f.TargetText);
  if (!parsed.ok()) return CommandError(2, parsed.error());
  InstallChoices c;
  c.Targets = parsed.value();
  // The zip and fresh checks run again here, this time on a target list known to have parsed.
  if (Error e = ValidateZipSkillTargets(f.Zip, c.Targets)) return CommandError(2, e);
  if (Error e = ValidateFreshFlags(f.Fresh, f.Force, f.NoBackup, f.BuildOnly, f.Out, c.Targets))
    return e;
  c.Fresh = f.Fresh;
  c.Force = f.Force;
  c.UserForce = f.Force;
  c.SwitchToPlugin = f.SwitchToPlugin;
  // The adjustment comes before the plugin and source checks because it can set SwitchToPlugin,
  // and the next test must see the final value.
  if (c.Fresh) {
    if (Error e = AdjustFreshReset(f, c, info)) return e;
  }
  if (c.SwitchToPlugin && !runtimeinfo::AnyOffersPluginDelivery(c.Targets)) {
    return CommandError(2, "--switch-to-plugin requires --target to include claude-code");
  }
  c.ExportOnly = AllExportOnlyProjectTargets(c.Targets);
  // Export-only targets have no install folder, so without --out the run would have nowhere to
  // write.
  if (f.Out.empty() && c.ExportOnly) {
    return CommandError(
        2, fmt::format("init: target {} is export-only and has no install mode; re-run with --out "
                       "DIR to export a standalone build",
                       strutil::Quote(f.TargetText)));
  }
  // A neutral package excludes --kits-dir, --build-only and --out here; its clash with a remote
  // source can be seen only once ResolveInstallSource has settled the source.
  if (!f.NeutralPackages.empty()) {
    if (!f.KitsDir.empty()) {
      return CommandError(
          2, "init: --neutral-package and --kits-dir name different local sources; pass one");
    }
    if (f.BuildOnly || !f.Out.empty()) {
      return CommandError(2,
                          "init: --neutral-package installs a kit; it does not combine with "
                          "--build-only or --out");
    }
  }
  if (Error e = ResolveInstallSource(f, c, warn)) return e;
  return c;
}

kitchannel::KitChannelChoice ResolveInstallChannel(const InstallFlags& f,
                                                   const InstallChoices& c) {
  kitchannel::KitChannelReceipt receipt;
  // Builds and export-only targets have no installed destination to consult, so the receipt stays
  // empty and the flag and the saved setting are what remain to decide the channel.
  if (!f.BuildOnly && !c.ExportOnly) {
    receipt = kitchannel::InstalledKitChannelReceipt(f.Kit, c.Targets, f.Global, "",
                                                     {c.SwitchToPlugin},
                                                     InstalledKitLookupFor(DefaultEmitterLookup()));
  }
  return kitchannel::ResolveKitChannelWithReceipt(f.Channel, f.ChannelGiven,
                                                  config::PersistedKitChannel(), receipt);
}

framework::InstallRequest InstallRequestFrom(const InstallFlags& f, const InstallChoices& c,
                                             const kitchannel::KitChannelChoice& channel,
                                             const std::string& current, bool yes) {
  framework::InstallRequest p;
  p.kitName = f.Kit;
  p.kitsDir = f.KitsDir;
  p.neutralPackages = f.NeutralPackages;
  p.buildOnly = f.BuildOnly;
  p.outDir = f.Out;
  p.force = c.Force;
  // force may come from the fresh adjustment while userForce holds only the typed flag: --fresh
  // turned into a refresh gives force true and userForce false.
  p.userForce = c.UserForce;
  p.fresh = c.Fresh;
  p.freshAcceptedRiskToken = f.AcceptRisks;
  p.zipSkills = f.Zip;
  p.targets = c.Targets;
  p.global = f.Global;
  p.noBackup = f.NoBackup;
  p.remote = c.Remote;
  p.registryURL = f.RegistryURL;
  p.channel = channel.channel;
  p.channelSource = channel.source;
  // Set only for a channel given on the command line; one taken from a receipt or from the
  // configuration fills channel and channelSource but leaves this field at its default.
  if (f.ChannelGiven) p.lifecycleChannel = channel.channel;
  p.version = f.Version;
  p.currentVersion = current;
  p.yes = yes;
  p.capabilityOptions.PluginDelivery.SwitchToPlugin = c.SwitchToPlugin;
  p.skillSelection.Include = NameList(f.Skills);
  p.skillSelection.Exclude = NameList(f.ExcludeSkills);
  p.skillSelection.SelectInteractive = f.SelectSkills;
  return p;
}

bool NeedsLegacyLayoutMigration(const framework::InstallRequest& p) {
  // Global and build-only requests are ruled out because the nested layout is looked for inside a
  // project folder.
  if (!p.fresh || p.global || p.buildOnly) return false;
  std::string project = p.baseDir;
  // InstallRequestFrom does not fill baseDir, so a request straight from it is judged against the
  // current directory.
  if (project.empty()) {
    std::error_code ec;
    project = std::filesystem::current_path(ec).string();
  }
  for (const std::string& t : p.targets) {
    const framework::LegacyLayoutCapability* legacy_layouts =
        framework::BehaviourOf(t).legacy_layouts;
    // Runtimes without this capability have no nested layout to find. For the others, a failed
    // lookup counts as not found, and the first target that has the layout settles the answer.
    if (legacy_layouts == nullptr) continue;
    auto layout = legacy_layouts->NestedLayout(project, p.kitName);
    if (layout.ok() && *layout) return true;
  }
  return false;
}

framework::InstallRequest LegacyLayoutMigrationRequest(const framework::InstallRequest& fresh) {
  // Works on a copy, so the caller still holds the fresh request to run after the migration.
  // Clearing fresh also makes NeedsLegacyLayoutMigration answer false for the copy, so the
  // migration cannot ask for another one. With yes set and the risk callback removed, the copy
  // carries no fresh-reset confirmation of its own.
  framework::InstallRequest migrate = fresh;
  migrate.fresh = false;
  migrate.force = true;
  migrate.yes = true;
  migrate.lifecycleArgs.clear();
  migrate.confirmFreshRisks = nullptr;
  return migrate;
}

}  // namespace zv::kitengine
