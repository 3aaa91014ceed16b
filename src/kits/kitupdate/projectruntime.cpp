// A failed pass never stops the others.
#include "kits/kitupdate/projectruntime.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitupdate/targets.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/config/config.h"

namespace zv::kitupdate {

namespace {

// Turns a project's installed kit and runtime pairs into refresh passes, runs them one after
// another, and gives result rows for the pairs that are left alone. PlanProjectRuntimeRefresh
// builds a plan with the passes to run beside rows that are already settled. SplitLifecycle can
// then take out passes whose CLI requirement can't be met, and PreviewRows, BackgroundRows or
// ApplyProjectRuntimeRefresh turn the plan into rows. They share ProjectRuntimeParams, whose
// ResolveChannel decides the channel of each pass wherever one is needed.
constexpr std::string_view kRedactionNote =
    "release manifests unreadable; released values were not checked";

GlobalKitUpdateResult Row(const std::string& kit, const std::string& runtime,
                                     const std::string& project_dir, const std::string& status) {
  GlobalKitUpdateResult r;
  r.Kit = kit;
  r.Runtime = runtime;
  r.Status = status;
  r.Locations = {project_dir};
  return r;
}

// Adds the channel fields to a plain row. The channel is resolved for this kit and runtime
// together, so two runtimes of one kit may show different channels.
GlobalKitUpdateResult PassRow(const ProjectRuntimePass& pass,
                                         const ProjectRuntimeParams& p, const std::string& status) {
  GlobalKitUpdateResult r = Row(pass.Kit, pass.Runtime, p.projectDir, status);
  kitchannel::KitChannelChoice ch = p.ResolveChannel(pass.Kit, pass.Runtime);
  r.Channel = ch.channel;
  r.ChannelSource = ch.source;
  if (!ch.warning.empty()) r.Warnings = {ch.warning};
  return r;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string PassLabel(const ProjectRuntimePass& p) { return p.Kit + " [" + p.Runtime + "]"; }

// Only "1", with or without spaces around it, counts; a value such as "true" does not.
bool IsBackgroundUpdateChild() {
  return strutil::TrimSpace(env::Get("ZV_AUTO_UPDATE_CHILD")) == "1";
}

// A blank spec gives an empty selection, which Has() reads as every runtime. Repeated ids keep
// their first place: r1, r2, r1 leaves r1, r2 in the ordered list.
Result<ProjectRuntimeSelection> ParseProjectRuntimeSelection(const std::string& spec) {
  ProjectRuntimeSelection sel;
  if (strutil::TrimSpace(spec).empty()) return sel;
  auto ids = ParseRuntimeTargetSpec(spec, WizardTargetIDs());
  if (!ids.ok()) return Errorf("update: {}", ids.error());
  for (const std::string& id : *ids) {
    if (sel.set.insert(id).second) sel.ordered.push_back(id);
  }
  return sel;
}

// Claude Code wins when nothing was selected, when it was selected, or when it is installed, even
// if the selection names only others. Otherwise the first selected id that is a remote target is
// taken, in the order the user gave, with Claude Code as the fallback.
std::string TreeRuntime(const ProjectRuntimeSelection& sel,
                        const std::vector<std::string>& installed) {
  const std::string cc(runtimeinfo::kClaudeCode);
  if (!sel.Any() || sel.set.count(cc)) return cc;
  if (Contains(installed, cc)) return cc;
  const std::vector<std::string> remote = ProjectRemoteTargetIDs();
  for (const std::string& id : sel.ordered)
    if (Contains(remote, id)) return id;
  return cc;
}

std::vector<std::string> ProjectRuntimeCandidateKits(const std::string& project_dir,
                                                     const std::vector<std::string>& explicit_kits,
                                                     const std::vector<std::string>& inferred,
                                                     const ProjectRuntimeServices& svc) {
  // Explicit kits go back exactly as given, so the trimming, filtering and sorting below apply
  // only to inferred and installed ids.
  if (!explicit_kits.empty()) return explicit_kits;
  std::vector<std::string> all = inferred;
  if (svc.installedKitIDs)
    for (const std::string& id : svc.installedKitIDs(project_dir)) all.push_back(id);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& raw : all) {
    const std::string id(strutil::TrimSpace(raw));
    if (id.empty() || id == "core" || seen.count(id)) continue;
    // Ids that fail either check are dropped without a row. For example "b ", "a", "b" and "core"
    // end as a, b, provided both are valid ids.
    if (kitsource::KitID{id}.Validate() || kitloader::ValidateInstallableKitID(id)) continue;
    seen.insert(id);
    out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Only plans; it refreshes nothing. For each selected install the checks run in a fixed order and
// the first that applies settles it as a row; an install that passes them all becomes a pass. A
// kit whose probe finds no runtimes leaves neither.
ProjectRuntimePlan PlanProjectRuntimeRefresh(const std::string& project_dir,
                                             const std::vector<std::string>& kits,
                                             const ProjectRuntimeSelection& sel, bool remote,
                                             const ProjectRuntimeServices& svc) {
  const std::vector<std::string> remote_ids = ProjectRemoteTargetIDs();
  ProjectRuntimePlan plan;
  for (const std::string& kit : kits) {
    auto runtimes = svc.detectRuntimeInstalls
                        ? svc.detectRuntimeInstalls(project_dir, kit)
                        : Result<std::vector<std::string>>(Error::New("no runtime install probe"));
    if (!runtimes.ok()) {
      // The runtime stays blank because the probe failed before any was known, so this one row
      // stands for the whole kit.
      GlobalKitUpdateResult r = Row(kit, "", project_dir, "failed");
      r.Why = "could not inspect this kit's project runtime installs";
      r.Next = fmt::format(
          "fix the error above, then run `zv kit refresh {}` from the project directory", kit);
      r.Error = runtimes.error().Message();
      plan.rows.push_back(std::move(r));
      continue;
    }
    for (const std::string& rt : *runtimes) {
      // Recorded before the selection test, so this list also holds runtimes the user did not
      // select.
      if (!Contains(plan.installed, rt)) plan.installed.push_back(rt);
      if (!sel.Has(rt)) continue;
      // Recorded before the checks below, so a runtime is listed here even when its install ends
      // as a failed or skipped row.
      if (!Contains(plan.selectedInstalled, rt)) plan.selectedInstalled.push_back(rt);
      // The result has three outcomes: an error means the test could not decide, a non-empty text
      // is the reason the two installs are the same, and an empty text lets the install go on.
      // This must come before a pass is added, or a project refresh could rewrite the user-level
      // install.
      auto collision = svc.routeGlobalCollision
                           ? svc.routeGlobalCollision(project_dir, kit, rt)
                           : Result<std::string>(Error::New("no user-level collision test"));
      if (!collision.ok()) {
        GlobalKitUpdateResult r = Row(kit, rt, project_dir, "failed");
        r.Why = "could not prove this project install is separate from the user-level install";
        r.Next = fmt::format(
            "fix the error above, then run `zv kit refresh {} --target {}` from the project "
            "directory",
            kit, rt);
        r.Error = collision.error().Message();
        plan.rows.push_back(std::move(r));
        continue;
      }
      if (!collision->empty()) {
        GlobalKitUpdateResult r = Row(kit, rt, project_dir, "skipped");
        r.Reason = "project_is_global_home";
        r.Why = *collision + "; a project refresh would rewrite the user-level install";
        r.Next = "run `zv update --global` to refresh the user-level install";
        plan.rows.push_back(std::move(r));
        continue;
      }
      // pluginOnly knows just the project and the kit, so the runtime test must stand in front of
      // it; without it, the kit's installs for other runtimes would be marked plugin_only too.
      if (runtimeinfo::OffersPluginDelivery(rt) && svc.pluginOnly &&
          svc.pluginOnly(project_dir, kit)) {
        GlobalKitUpdateResult r = Row(kit, rt, project_dir, "plugin_only");
        r.Why =
            "installed as a project Claude Code plugin, which refreshes only on an explicit plugin "
            "switch";
        r.Next = fmt::format(
            "run `zv kit refresh {} --target claude-code --switch-to-plugin --yes` from the "
            "project directory",
            kit);
        plan.rows.push_back(std::move(r));
        continue;
      }
      // Applies to remote updates only; with a local source the same runtime becomes a pass.
      if (remote && !Contains(remote_ids, rt)) {
        GlobalKitUpdateResult r = Row(kit, rt, project_dir, "skipped");
        r.Reason = "source_inapplicable";
        r.Why = "remote update does not support this runtime";
        r.Next = "re-run with --local --kits-dir <dir> to refresh it from an explicit local source";
        plan.rows.push_back(std::move(r));
        continue;
      }
      plan.passes.push_back({kit, rt});
    }
  }
  return plan;
}

// The receipt is read only when the channel was not explicitly requested. In the other case, or
// with no receipt hook, an empty receipt is handed on.
kitchannel::KitChannelChoice ProjectRuntimeParams::ResolveChannel(
    const std::string& kit, const std::string& runtime) const {
  kitchannel::KitChannelReceipt receipt;
  if (!channelExplicit && services.projectChannelReceipt)
    receipt = services.projectChannelReceipt(kit, runtime, projectDir);
  return kitchannel::ResolveKitChannelWithReceipt(requestedChannel, channelExplicit,
                                                  config::PersistedKitChannel(), receipt);
}

// A requested version wins and is returned untrimmed with false. Otherwise the incoming version is
// used only on the channel it was found for: with 1.4.0 incoming on beta, a beta pass gets {1.4.0,
// true} and a stable pass {"", false}.
std::pair<std::string, bool> ProjectRuntimeParams::PassVersion(const std::string& kit,
                                                               const std::string& channel) const {
  if (!strutil::TrimSpace(version).empty()) return {version, false};
  auto it = incomingVersions.find(kit);
  if (it != incomingVersions.end()) {
    const std::string v(strutil::TrimSpace(it->second));
    if (!v.empty() && channel == incomingChannel) return {v, true};
  }
  return {"", false};
}

// Passes come first, then the plan's settled rows. Rows that SplitLifecycle returns beside its
// plan are not part of this list.
std::vector<GlobalKitUpdateResult> PreviewRows(const ProjectRuntimePlan& plan,
                                                          const ProjectRuntimeParams& p) {
  std::vector<GlobalKitUpdateResult> out;
  for (const ProjectRuntimePass& pass : plan.passes) out.push_back(PassRow(pass, p, "preview"));
  out.insert(out.end(), plan.rows.begin(), plan.rows.end());
  return out;
}

// Covers the passes alone; unlike PreviewRows, it leaves out the rows already in the plan.
std::vector<GlobalKitUpdateResult> BackgroundRows(const ProjectRuntimePlan& plan,
                                                             const ProjectRuntimeParams& p) {
  std::vector<GlobalKitUpdateResult> out;
  for (const ProjectRuntimePass& pass : plan.passes) {
    GlobalKitUpdateResult r = PassRow(pass, p, "skipped");
    r.Reason = "background_update";
    r.Why = "background auto-update does not refresh project runtime installs";
    r.Next =
        fmt::format("run `zv update {} --yes`, or `zv kit refresh {}` from the project directory",
                    p.projectDir, pass.Kit);
    out.push_back(std::move(r));
  }
  return out;
}

// Blank means no version yet, so a blank current gives way to the candidate and a blank candidate
// changes nothing. 1.2.0 against 1.3.0 gives 1.3.0; on a tie current stays. Trimming serves the
// comparison only, and the chosen argument is returned as it came.
std::string MaxCLIVersion(const std::string& current, const std::string& candidate) {
  const std::string c(strutil::TrimSpace(current));
  const std::string n(strutil::TrimSpace(candidate));
  if (c.empty()) return candidate;
  if (!n.empty() && versioncmp::Compare(n, c) > 0) return candidate;
  return current;
}

// Asks the lifecycle hook about the passes of a remote update and parts those that can run from
// those blocked by a CLI requirement. A local update returns the plan unchanged with no required
// version.
LifecycleSplit SplitLifecycle(const ctx::Context& ctx, const ProjectRuntimePlan& plan,
                              const ProjectRuntimeParams& p) {
  LifecycleSplit out;
  out.plan = plan;
  if (!p.remote) return out;
  struct group {
    std::string runtime, channel;
    std::vector<std::string> ids;
  };
  // One lifecycle request carries one runtime and one channel, so passes are grouped by both. Kits
  // a and b on r1 and kit a on r2, all stable, make two groups: {a, b} and {a}. A vector keeps
  // them in first-seen order.
  std::vector<group> groups;
  for (const ProjectRuntimePass& pass : plan.passes) {
    const std::string ch = p.ResolveChannel(pass.Kit, pass.Runtime).channel;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const group& x) {
      return x.runtime == pass.Runtime && x.channel == ch;
    });
    if (g == groups.end()) {
      groups.push_back({pass.Runtime, ch, {}});
      // push_back may move the vector's storage, which would leave the earlier iterator invalid.
      g = std::prev(groups.end());
    }
    if (!Contains(g->ids, pass.Kit)) g->ids.push_back(pass.Kit);
  }
  std::map<std::string, KitCLIRequirement> blocked;  // runtime \0 kit
  for (const group& g : groups) {
    if (!p.services.resolveKitOnlyLifecycle) break;
    IncomingOptions o;
    o.registryURL = p.registryURL;
    o.channel = g.channel;
    o.version = p.version;
    o.runtime = g.runtime;
    o.currentCLIVersion = p.cliVersion;
    auto r = p.services.resolveKitOnlyLifecycle(ctx, p.cliVersion, "", g.ids, o);
    // A group whose lookup fails blocks nothing and adds no required version; its passes stay in
    // the plan.
    if (!r.ok()) continue;
    out.required = MaxCLIVersion(out.required, r->updateFirstTo);
    // The NUL keeps the joined key unambiguous, so "ab" with "c" can't match "a" with "bc". It is
    // built with a count because appending the literal "\0" would add nothing. The lookup below
    // must build the key the same way.
    for (const KitCLIRequirement& req : r->unsatisfiable)
      blocked[g.runtime + std::string(1, '\0') + req.ID] = req;
  }
  if (blocked.empty()) return out;
  // The passes are refilled from the original plan in their old order. Blocked ones go to
  // out.rows, not to out.plan.rows, so a caller that wants them shown must add them itself.
  out.plan.passes.clear();
  for (const ProjectRuntimePass& pass : plan.passes) {
    auto it = blocked.find(pass.Runtime + std::string(1, '\0') + pass.Kit);
    if (it == blocked.end()) {
      out.plan.passes.push_back(pass);
      continue;
    }
    std::vector<GlobalKitUpdateResult> rows =
        UnsatisfiableKitResults({it->second}, "");
    if (rows.empty()) continue;
    GlobalKitUpdateResult row = rows.front();
    // Built only to borrow the channel fields and warnings, which the requirement row is then
    // given for this pass.
    GlobalKitUpdateResult base = PassRow(pass, p, row.Status);
    row.Runtime = pass.Runtime;
    row.Locations = {p.projectDir};
    row.Channel = base.Channel;
    row.ChannelSource = base.ChannelSource;
    for (const std::string& w : base.Warnings)
      if (!Contains(row.Warnings, w)) row.Warnings.push_back(w);
    out.rows.push_back(std::move(row));
  }
  return out;
}

namespace {

// The version is looked up with the channel resolved here, so an incoming version is never paired
// with a different channel.
kitengine::RefreshInstalledKitParams PassParams(const ProjectRuntimePass& pass,
                                                const ProjectRuntimeParams& p) {
  const std::string ch = p.ResolveChannel(pass.Kit, pass.Runtime).channel;
  kitengine::RefreshInstalledKitParams out;
  out.KitName = pass.Kit;
  out.KitsDir = p.kitsDir;
  out.Targets = {pass.Runtime};
  out.Global = false;
  out.Remote = p.remote;
  out.RegistryURL = p.registryURL;
  out.Channel = ch;
  out.Version = p.PassVersion(pass.Kit, ch).first;
  out.CurrentVersion = p.cliVersion;
  out.NoBackup = p.noBackup;
  out.ProjectDir = p.projectDir;
  return out;
}

}  // namespace

AppliedRows ApplyProjectRuntimeRefresh(const ctx::Context& ctx, io::Writer* progress,
                                       const ProjectRuntimePlan& plan,
                                       const ProjectRuntimeParams& p) {
  AppliedRows out;
  // A null progress writer becomes a discarding one, so the code below can write without a check.
  io::Writer& w = progress ? *progress : io::Discard();
  // Loaded once for all passes, and not at all when there is nothing to run. A load error does not
  // stop the refresh; it only sets the note, and the redactor that came back is still used.
  if (!plan.passes.empty() && p.services.loadRedactor) {
    secrets::LoadedRedactor loaded = p.services.loadRedactor();
    out.redactor = loaded.redactor;
    if (loaded.err) out.note = std::string(kRedactionNote);
  }
  std::vector<kitengine::RefreshInstalledKitParams> params;
  // All parameters are built before the first refresh because a pass also needs those of its
  // neighbours, later ones included. params[i] must stay in step with plan.passes[i].
  for (const ProjectRuntimePass& pass : plan.passes) params.push_back(PassParams(pass, p));
  const size_t n = plan.passes.size();
  for (size_t i = 0; i < n; ++i) {
    const ProjectRuntimePass& pass = plan.passes[i];
    kitchannel::KitChannelChoice ch = p.ResolveChannel(pass.Kit, pass.Runtime);
    // Checked before each pass. It goes on rather than breaking out, so after a cancel every
    // remaining pass still gets its own failed row.
    if (Error e = ctx.Err()) {
      GlobalKitUpdateResult r = PassRow(pass, p, "failed");
      r.Why = "update interrupted";
      r.Next = fmt::format("re-run `zv update {} --yes` to continue the remaining runtime installs",
                           p.projectDir);
      r.Error = e.Message();
      out.rows.push_back(std::move(r));
      continue;
    }
    (void)w.Write(
        fmt::format("[i] updating {} [{}] ({}/{})...\n", pass.Kit, pass.Runtime, i + 1, n));
    KitRuntimeRefresh req;
    req.params = params[i];
    // Tells the refresh which other kits in this plan share the runtime. With a [r1], b [r1] and a
    // [r2], the first pass lists b, the second lists a, and the third lists nothing.
    for (size_t j = 0; j < n; ++j)
      if (j != i && plan.passes[j].Runtime == pass.Runtime && plan.passes[j].Kit != pass.Kit)
        req.params.CoRefresh.push_back(params[j]);
    req.location = p.projectDir;
    req.channel = ch.channel;
    req.channelSource = ch.source;
    req.channelWarning = ch.warning;
    req.versionAligned = p.PassVersion(pass.Kit, ch.channel).second;
    req.refresh = p.services.refreshInstalledKit;
    out.rows.push_back(RefreshKitRuntime(ctx, out.redactor, req));
  }
  // Runs once after the loop, since it needs the final statuses. The plan's own rows can wait
  // until afterwards because none that the planner makes has the status "updated".
  ReconcileSkillReceipts(ctx, out.rows, p.projectDir, &w,
                                    p.services.migrateLegacySkills);
  out.rows.insert(out.rows.end(), plan.rows.begin(), plan.rows.end());
  // Computed after the plan's rows are added, so an install that failed during planning also marks
  // the whole run as failed.
  out.failed =
      std::any_of(out.rows.begin(), out.rows.end(),
                  [](const GlobalKitUpdateResult& r) { return r.Status == "failed"; });
  return out;
}

// Counts only "failed" and "updated"; one failed, two updated and one skipped row read as 1
// failure, 2 updated.
std::string ProjectRuntimeFailureMessage(
    const std::vector<GlobalKitUpdateResult>& rows) {
  int failed = 0, updated = 0;
  for (const GlobalKitUpdateResult& r : rows) {
    if (r.Status == "failed") ++failed;
    if (r.Status == "updated") ++updated;
  }
  return fmt::format("update: finished with {} runtime failure(s), {} updated; see rows above",
                     failed, updated);
}

// The returned function owns copies of its inputs, so it may outlive the caller's arguments. For a
// kit it gives the highest valid version recorded across the runtimes: 1.2.0 and 1.3.0 give 1.3.0.
// The result is empty when there is no hook or no valid version.
std::function<std::string(const std::string&)> ProjectKitBaseline(
    const std::vector<std::string>& runtimes, const std::string& project_dir,
    const std::string& channel, const ProjectRuntimeServices& svc) {
  return [runtimes, project_dir, channel,
          installed = svc.installedRegistryVersion](const std::string& kit) {
    std::string best;
    if (!installed) return best;
    for (const std::string& rt : runtimes) {
      std::string v = installed(kit, rt, project_dir, channel);
      if (v.empty() || !versioncmp::IsValid(v)) continue;
      if (best.empty() || versioncmp::Compare(v, best) > 0) best = v;
    }
    return best;
  };
}

}  // namespace zv::kitupdate
