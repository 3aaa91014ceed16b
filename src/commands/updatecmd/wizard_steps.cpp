// The wizard's two kit steps. Neither refreshes anything itself: each plans
// from the wizard's options, hands the work to the refresh machinery of the
// update command, renders the result and tells the wizard what happened. A
// step that finds nothing to do returns a note, never an error.
#include <algorithm>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "commands/updatecmd/ssot.h"
#include "commands/updatecmd/targets.h"
#include "commands/updatecmd/view.h"
#include "commands/updatecmd/wizard.h"
#include "core/projects/ownership.h"
#include "platform/env/env.h"
#include "state/config/config.h"

namespace zv::updatecmd {

namespace {

// Runs the wizard's global and project refreshes and condenses each into a WizardStepOutcome.
// ApplyUnifiedGlobal turns the options into global parameters, plans, and then applies the plan or
// returns a note. The project side is split: PlanUnifiedProjectStep works out kits, runtimes and
// the remote choice, UnifiedProjectRuntimeLabels uses that plan for display, and
// ApplyUnifiedProject plans again, refreshes the project files and then the runtime installs. In
// an outcome, err stands for a hard stop, failed for rows that went wrong in a step that otherwise
// ran, and a note alone for nothing done.
GlobalUpdateParams WizardGlobalParams(const ProjectUpdateOptions& o) {
  GlobalUpdateParams p;
  p.kits = o.kits;
  p.kitsDir = o.kitsDir;
  p.remote = o.remote;
  p.local = o.local;
  p.remoteSet = o.remoteSet;
  p.localSet = o.localSet;
  p.registryURL = o.registryURL;
  // Must keep the same order of preference as GateParams, or the lifecycle check and the refresh
  // could use different channels.
  p.channel = o.requestedChannel.empty() ? o.channel : o.requestedChannel;
  p.beta = o.beta;
  p.channelSet = o.channelSet;
  p.preferredChannel = config::PersistedKitChannel();
  p.version = o.version;
  p.runtimeSpec = o.runtimeSpec;
  p.cliVersion = o.cliVersion;
  p.noBackup = o.noBackup;
  return WithHookServices(std::move(p));
}

// Runs f when the scope ends, whichever return is taken; an empty f is allowed. Do not copy it:
// each copy's destructor would call f again.
struct RestoreOnExit {
  std::function<void()> f;
  ~RestoreOnExit() {
    if (f) f();
  }
};

bool Has(const std::vector<std::string>& v, const std::string& id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

}  // namespace

WizardStepOutcome ApplyUnifiedGlobal(cmdtree::Command& c, render::Renderer& r,
                                     const flags::UniversalFlags& uf,
                                     const ProjectUpdateOptions& o) {
  WizardStepOutcome out;
  auto [restore, notice] = ApplySSOTPreference(true, "");
  // Declared before the first return so that restore runs on every way out, after planning,
  // applying and rendering are finished.
  RestoreOnExit guard{restore};
  (void)notice;
  const GlobalUpdateParams p = WizardGlobalParams(o);
  io::Writer& err = c.ErrOrStderr();

  auto remote = ResolveGlobalUpdateRemote(p);
  if (!remote.ok()) return {.err = remote.error()};
  auto kit_filter = ParseGlobalKitFilter(p.kits);
  if (!kit_filter.ok()) return {.err = kit_filter.error()};
  auto spec = GlobalWizardRuntimeSpec(p.runtimeSpec, *remote);
  if (!spec.ok()) return {.err = spec.error()};
  // Having no target left for this step is no error: it ends with a note, and the wizard moves on
  // to the project step.
  if (!spec->anyLeft) {
    out.note = fmt::format("--target {} has no applicable global refresh runtime; skipping "
                           "global step",
                           strutil::Join(spec->ignored, ","));
    return out;
  }
  if (!spec->ignored.empty() && !uf.Quiet)
    (void)err.Write("[i] global step ignores project-only target(s): " +
                    strutil::Join(spec->ignored, ", ") + "\n");
  auto planned = PlanGlobalUpdate(p, *kit_filter, spec->spec, *remote);
  if (!planned.ok()) return {.err = planned.error()};
  // Both are references into planned, so it must not be moved from or reassigned while they are in
  // use.
  const DiscoveredPlans& found = planned->Found;
  const std::vector<kitupdate::GlobalKitUpdateResult>& extra_rows = planned->SourceRows;

  if (!found.kits.empty()) {
    io::Writer* progress = (uf.JSON || uf.Quiet) ? nullptr : &err;
    kitupdate::AppliedRows applied =
        ApplyGlobalUpdate(c.Context(), planned->Plans, found.pluginOnly, *remote, p, progress);
    // Source rows join before the result is built, so the result and out.rows start from the same
    // list. applied.rows may be moved away only after that.
    applied.rows.insert(applied.rows.end(), extra_rows.begin(), extra_rows.end());
    kitupdate::UpdateResult res = GlobalAppliedResult(p, *planned, applied.rows);
    UpdateVM vm;
    vm.Result = std::move(res);
    vm.Verbose = uf.Verbose;
    out.rows = std::move(applied.rows);
    // Means that the refresh ran, not that it succeeded; rows that went wrong are signalled by
    // failed.
    out.applied = true;
    out.failed = applied.failed;
    out.redaction = {applied.redactor, applied.note};
    out.err = r.Render(vm);
    return out;
  }
  if (!found.pluginOnly.empty()) {
    std::vector<std::string> ids;
    for (const GlobalPluginOnlyKit& k : found.pluginOnly) ids.push_back(k.KitID);
    out.note = fmt::format("Claude Code user-plugin installs for [{}] need `zv kit refresh <kit> "
                           "--global --switch-to-plugin --yes`; skipping global step",
                           strutil::Join(ids, ", "));
    return out;
  }
  // With no installs to refresh, the rows from planning are still shown. applied and failed stay
  // false, so these rows alone do not make the wizard fail.
  if (!extra_rows.empty()) {
    UpdateVM vm;
    vm.Result.Scope = "global";
    vm.Result.Kits = extra_rows;
    vm.Verbose = uf.Verbose;
    out.rows = extra_rows;
    out.err = r.Render(vm);
    return out;
  }
  if (planned->NamedTargets)
    out.note = fmt::format("no Zolvane-owned global installs matched --target {}; skipping "
                           "global step",
                           strutil::TrimSpace(p.runtimeSpec));
  else
    out.note = "no Zolvane-owned global kit installs; skipped";
  return out;
}

Result<UnifiedProjectPlan> PlanUnifiedProjectStep(const ctx::Context& ctx,
                                                  const std::string& project_dir,
                                                  const ProjectUpdateOptions& o) {
  UnifiedProjectPlan plan;
  plan.projectDir = project_dir;
  ZV_ASSIGN_OR_RETURN(plan.selection, kitupdate::ParseProjectRuntimeSelection(o.runtimeSpec));
  plan.remote = o.remote;
  // An explicit local choice wins. A kits directory, from the option or the environment, also
  // turns remote off unless the remote option was set: kitsDir given with remoteSet false yields
  // false.
  if (o.localSet && o.local)
    plan.remote = false;
  else if ((!o.kitsDir.empty() || !env::Get("ZOLVANE_KITS_DIR").empty()) && !o.remoteSet)
    plan.remote = false;

  std::vector<std::string> explicit_kits, inferred;
  plan.kits = o.kits;
  if (!strutil::TrimSpace(o.kits).empty()) {
    ZV_ASSIGN_OR_RETURN(explicit_kits, kitupdate::ParseUpdateKitIDs(o.kits));
    // Named kits do not need the manifest, so a read error is kept rather than returned. Only a
    // missing manifest counts as no tree; another error still sets treePresent.
    auto found = kitupdate::InferUpdateKitsFromManifest(ctx, project_dir);
    if (!found.ok()) plan.manifestErr = found.error();
    plan.treePresent = found.ok() || !errors::Is(found.error(), projects::ErrManifestNotFound());
  } else {
    auto found = kitupdate::InferUpdateKitsFromManifest(ctx, project_dir);
    if (found.ok()) {
      // Without named kits the manifest is the sole source: an empty list or an error leaves
      // treePresent false, and plan.kits keeps its blank text.
      inferred = *found;
      plan.treePresent = !inferred.empty();
      if (plan.treePresent) plan.kits = kitupdate::FormatUpdateKitIDs(inferred);
    } else {
      plan.manifestErr = found.error();
    }
  }
  const kitupdate::ProjectRuntimeServices svc = ProjectRuntimeServicesFromHooks();
  plan.runtimePlan = kitupdate::PlanProjectRuntimeRefresh(
      project_dir, kitupdate::ProjectRuntimeCandidateKits(project_dir, explicit_kits, inferred, svc),
      plan.selection, plan.remote, svc);
  // Needs runtimePlan.installed, so it has to follow the runtime planning.
  ZV_ASSIGN_OR_RETURN(plan.treeRuntime,
                      kitupdate::ResolveProjectRuntime(kitupdate::TreeRuntime(plan.selection, plan.runtimePlan.installed)));
  return plan;
}

std::vector<std::string> UnifiedProjectRuntimeLabels(const ctx::Context& ctx,
                                                     const ProjectUpdateOptions& o) {
  auto dir = ResolveProjectDir({});
  // Failures give no labels instead of an error; ApplyUnifiedProject repeats the same work and
  // reports them.
  if (!dir.ok()) return {};
  auto plan = PlanUnifiedProjectStep(ctx, pathx::Clean(*dir), o);
  if (!plan.ok()) return {};
  std::vector<std::string> labels;
  for (const kitupdate::ProjectRuntimePass& p : plan->runtimePlan.passes) labels.push_back(kitupdate::PassLabel(p));
  return labels;
}

WizardStepOutcome ApplyUnifiedProject(cmdtree::Command& c, render::Renderer& r,
                                      const flags::UniversalFlags& uf,
                                      const ProjectUpdateOptions& o) {
  WizardStepOutcome out;
  const ctx::Context ctx = c.Context();
  io::Writer& err = c.ErrOrStderr();
  auto dir = ResolveProjectDir({});
  if (!dir.ok()) return {.err = kitupdate::CommandError(1, dir.error())};
  const std::string project_dir = pathx::Clean(*dir);
  auto planned = PlanUnifiedProjectStep(ctx, project_dir, o);
  if (!planned.ok()) {
    out.note = fmt::format("skipping project step: {}", planned.error().Message());
    return out;
  }
  UnifiedProjectPlan& plan = *planned;
  const bool no_runtime_work = plan.runtimePlan.passes.empty() && plan.runtimePlan.rows.empty();
  const bool kits_given = !strutil::TrimSpace(o.kits).empty();
  if (!plan.treePresent && no_runtime_work) {
    if (!kits_given) {
      out.note = plan.manifestErr ? UnifiedProjectSkipReason(project_dir, plan.manifestErr)
                                  : "no project kits in .zolvane/ownership.json; skipped";
      return out;
    }
    // Kits named by the user are refreshed even without a manifest when there is no runtime work.
    // If there is, treePresent stays false and just the runtimes are handled.
    plan.treePresent = true;
  }
  std::string channel = o.channel, channel_source = o.channelSource;
  // Accepting the wizard's beta offer sets beta and so counts as explicit. Without a tree the
  // channel and its source stay as the options gave them.
  const bool channel_explicit = o.channelSet || o.beta;
  if (plan.treePresent) {
    kitchannel::KitChannelChoice ch = ResolveProjectKitChannel(
        o.requestedChannel.empty() ? o.channel : o.requestedChannel, channel_explicit,
        project_dir, plan.treeRuntime, plan.kits);
    channel = ch.channel;
    channel_source = ch.source;
    if (!ch.warning.empty() && !uf.Quiet && !uf.JSON) (void)err.Write("[!] " + ch.warning + "\n");
  }

  kitupdate::ProjectRuntimeParams params;
  params.services = ProjectRuntimeServicesFromHooks();
  params.projectDir = project_dir;
  params.kitsDir = o.kitsDir;
  params.remote = plan.remote;
  params.registryURL = o.registryURL;
  params.requestedChannel = channel_explicit ? channel : o.requestedChannel;
  params.channelExplicit = channel_explicit;
  params.version = o.version;
  params.cliVersion = o.cliVersion;
  params.noBackup = o.noBackup;

  kitupdate::UpdateResult result;
  std::vector<kitupdate::GlobalKitUpdateResult> source_rows;
  if (plan.treePresent) {
    // Tree runtime first, then the other installed ones without repeating it: tree runtime "a"
    // with installed "b", "a" gives "a", "b".
    std::vector<std::string> baseline_rts{plan.treeRuntime};
    for (const std::string& rt : plan.runtimePlan.installed)
      if (rt != plan.treeRuntime) baseline_rts.push_back(rt);
    kitupdate::IncomingOptions inc;
    inc.kitsDir = o.kitsDir;
    inc.kits = plan.kits;
    inc.remote = plan.remote;
    inc.channel = channel;
    inc.registryURL = o.registryURL;
    inc.version = o.version;
    inc.runtime = plan.treeRuntime;
    inc.currentCLIVersion = o.cliVersion;
    // skipRows and resolvedVersions point at locals of this method, so both must outlive
    // buildIncoming, and that call has to come before params and source_rows are used below.
    inc.skipRows = &source_rows;
    inc.installedVersionOf = kitupdate::ProjectKitBaseline(baseline_rts, project_dir, channel, params.services);
    inc.resolvedVersions = &params.incomingVersions;
    auto incoming = ProjectHooksSlot().buildIncoming(ctx, inc);
    if (!incoming.ok()) return {.err = kitupdate::CommandError(1, incoming.error())};
    params.incomingChannel = channel;
    kitupdate::ProjectFileRefreshOptions fo;
    fo.ProjectDir = project_dir;
    fo.Incoming = std::move(*incoming);
    fo.Force = o.force;
    fo.NoBackup = o.noBackup;
    fo.Backup = o.wholeProjectBackup;
    fo.ShowDiff = o.showDiff;
    fo.CreatedBy = "zv " + o.cliVersion;
    auto refreshed = kitupdate::RunUpdate(ctx, fo);
    if (!refreshed.ok()) {
      // An error that already carries an exit code passes unchanged; others get code 1.
      if (errors::ExitCode(refreshed.error())) return {.err = refreshed.error()};
      return {.err = kitupdate::CommandError(1, refreshed.error())};
    }
    result = std::move(*refreshed);
  }
  // Set after the move above, which would overwrite these fields.
  result.Scope = "project";
  result.Channel = channel;
  result.ChannelSource = channel_source;

  io::Writer* progress = (uf.JSON || uf.Quiet) ? nullptr : &err;
  // Runtime installs come after the project files, so a failed file refresh returns before this
  // call touches them.
  kitupdate::AppliedRows applied = kitupdate::ApplyProjectRuntimeRefresh(ctx, progress, plan.runtimePlan, params);
  // Without passes the redaction stays unset, and the wizard keeps the one from the global step.
  if (!plan.runtimePlan.passes.empty()) out.redaction = {applied.redactor, applied.note};
  result.Kits = source_rows;
  result.Kits.insert(result.Kits.end(), applied.rows.begin(), applied.rows.end());
  // Lists requested targets that are not installed: asking for "a" and "b" with only "a" installed
  // adds "b".
  for (const std::string& id : plan.selection.ordered)
    if (!Has(plan.runtimePlan.selectedInstalled, id)) result.SkippedTargets.push_back(id);
  out.rows = result.Kits;
  UpdateVM vm;
  vm.Result = std::move(result);
  vm.Verbose = uf.Verbose;
  out.applied = true;
  out.failed = applied.failed;
  out.err = r.Render(vm);
  return out;
}

}  // namespace zv::updatecmd
