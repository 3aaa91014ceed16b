// `zv update [project-dir]` at project scope: the project's kits and
// runtime installs, the kit source and channel, the CLI gate when applying,
// the incoming kit content, the one question on a terminal, the refresh of
// the tracked kits/ tree, then the runtime passes, one rendered result and
// the exit code (3 for a preview that was not confirmed).
#include <algorithm>

#include <fmt/format.h>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "commands/updatecmd/project.h"
#include "commands/updatecmd/targets.h"
#include "commands/updatecmd/view.h"
#include "kits/kitengine/kitengine.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/ids.h"
#include "state/config/config.h"

namespace zv::updatecmd {

namespace {

constexpr std::string_view kCloneHint =
    "for a fresh clone of a committed install run `zv kit init <kit> --yes` to adopt the "
    "unchanged kit files, then re-run `zv update`";

bool SameDir(const std::string& a, const std::string& b) {
  auto sa = fsutil::Stat(a);
  auto sb = fsutil::Stat(b);
  if (sa.ok() && sb.ok()) return fsutil::SameFile(*sa, *sb);
  return a == b;
}

bool IsUserHome(const std::string& dir) {
  const std::string home = env::UserHome();
  return !home.empty() && SameDir(dir, home);
}

bool IsGlobalClaudeHome(const std::string& dir) {
  auto home = framework::ResolveClaudeHome("");
  return !home.ok() || SameDir(dir, *home);
}

// Where a failure ends the run: the JSON error envelope first under --json.
struct ending {
  render::Renderer& renderer;
  const flags::UniversalFlags& uf;
  Error operator()(int code, const Error& e) const {
    return render::EmitError(&renderer, uf.JSON, kitupdate::CommandError(code, e));
  }
};

// Whether the project has an ownership manifest in any state: only its
// absence leaves the tree out when the kits are named (the refresh reads
// it, and reports one it cannot read).
bool ManifestStands(const std::string& project_dir) {
  auto st = fsutil::Stat(projects::ManifestPath(project_dir));
  return st.ok() || !fsutil::IsNotExist(st.error());
}

bool Wants(const std::vector<std::string>& v, const std::string& id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

}  // namespace

bool ProjectHasCommittedRuntimeMarker(const std::string& project_dir) {
  auto info = fsutil::LstatIfPresent(project_dir + "/.claude/hooks/.zolvane-runtime.json");
  if (!info.ok() || !*info || !(*info)->IsRegular()) return false;
  return !IsUserHome(project_dir) && !IsGlobalClaudeHome(project_dir + "/.claude");
}

std::string UnifiedProjectSkipReason(const std::string& project_dir, const Error& err) {
  if (errors::Is(err, projects::ErrManifestNotFound()) && ProjectHasCommittedRuntimeMarker(project_dir))
    return "this project has committed Zolvane kit output but no local ownership manifest; " +
           std::string(kCloneHint) + "; skipped";
  return "current directory is not a Zolvane project; skipped";
}

kitchannel::KitChannelChoice ResolveProjectKitChannel(const std::string& requested, bool explicit_,
                                                      const std::string& project_dir,
                                                      const std::string& runtime,
                                                      const std::string& kits) {
  std::vector<kitchannel::KitChannelReceipt> receipts;
  if (!explicit_) {
    if (auto ids = ParseUpdateKitIDs(kits); ids.ok()) {
      std::string rt(strutil::TrimSpace(runtime));
      if (rt.empty()) rt = std::string(runtimeinfo::kClaudeCode);
      for (const std::string& id : *ids)
        receipts.push_back(ProjectHooksSlot().projectChannelReceipt(id, rt, project_dir));
    }
  }
  return kitchannel::ResolveKitChannelWithReceipt(requested, explicit_, config::PersistedKitChannel(),
                                                  kitchannel::MergeKitChannelReceipts(receipts));
}

Error RunProjectScope(cmdtree::Command& c, render::Renderer& renderer,
                      const flags::UniversalFlags& uf, const ProjectUpdateOptions& o) {
  const ending end{renderer, uf};
  io::Writer& err = c.ErrOrStderr();
  const bool stdout_tty = IsTTY();
  WithInteractiveLifecycleLockPatience(c, uf, stdout_tty);
  const ctx::Context ctx = c.Context();

  // P1-P3
  auto dir = ResolveProjectDir(o.args);
  if (!dir.ok()) return end(1, dir.error());
  const std::string project_dir = pathx::Clean(*dir);
  auto sel = ParseProjectRuntimeSelection(o.runtimeSpec);
  if (!sel.ok()) return end(2, sel.error());
  const bool background = IsBackgroundUpdateChild();

  // P4
  bool remote = o.remote;
  if (o.localSet && o.local && o.remoteSet && o.remote)
    return end(2, Error::New("update: --remote and --local are mutually exclusive"));
  if (o.localSet && o.local) {
    remote = false;
  } else if ((!o.kitsDir.empty() || !env::Get("ZOLVANE_KITS_DIR").empty()) && !o.remoteSet) {
    remote = false;
  }
  if (o.remoteSet && remote && uf.Verbose)
    (void)err.Write("[!] --remote is the default and will be deprecated soon; remove it from this command\n");

  // P5
  std::vector<std::string> explicit_kits, inferred;
  std::string kits;
  bool tree_wanted = false;
  Error manifest_err;
  if (!strutil::TrimSpace(o.kits).empty()) {
    auto ids = ParseUpdateKitIDs(o.kits);
    if (!ids.ok()) return end(2, ids.error());
    explicit_kits = *ids;
    kits = FormatUpdateKitIDs(explicit_kits);
    tree_wanted = ManifestStands(project_dir);
  } else {
    auto found = InferUpdateKitsFromManifest(ctx, project_dir);
    if (found.ok()) {
      inferred = *found;
      tree_wanted = !inferred.empty();
      if (tree_wanted) kits = FormatUpdateKitIDs(inferred);
    } else {
      manifest_err = found.error();
    }
  }

  // P6-P7
  ProjectRuntimeParams params;
  params.projectDir = project_dir;
  params.kitsDir = o.kitsDir;
  params.remote = remote;
  params.registryURL = o.registryURL;
  params.requestedChannel = o.requestedChannel;
  params.channelExplicit = o.channelSet || o.beta;
  params.version = o.version;
  params.cliVersion = o.cliVersion;
  params.noBackup = o.noBackup;
  ProjectRuntimePlan plan = PlanProjectRuntimeRefresh(
      project_dir, ProjectRuntimeCandidateKits(project_dir, explicit_kits, inferred), *sel, remote);
  const bool runtime_work = (!plan.passes.empty() || !plan.rows.empty()) && !background;

  // P8
  if (!tree_wanted && !runtime_work) {
    if (!explicit_kits.empty()) {
      tree_wanted = true;
    } else if (sel->Any() && !plan.installed.empty()) {
      return end(2, Error::New(fmt::format(
                        "update: no project runtime installs matched --target {}; drop --target "
                        "to refresh every installed runtime",
                        strutil::Join(sel->ordered, ","))));
    } else if (manifest_err) {
      if (errors::Is(manifest_err, projects::ErrManifestNotFound()))
        return end(1, Errorf("update: cannot infer kits from this project: {}; {}; otherwise run "
                             "`zv init` first, or pass `--kits <id>` for an explicit project kit "
                             "refresh",
                             manifest_err, kCloneHint));
      return end(1, Errorf("update: cannot infer kits from this project: {}; run `zv init` first, "
                           "or pass `--kits <id>` for an explicit project kit refresh",
                           manifest_err));
    } else {
      return end(2, Error::New("update: no project kits found in .zolvane/ownership.json; pass "
                               "`--kits <id>` to refresh project-owned kit content"));
    }
  }

  // P9-P10
  auto runtime = ResolveProjectRuntime(TreeRuntime(*sel, plan.installed));
  if (!runtime.ok()) return end(2, Errorf("update: {}", runtime.error()));
  std::string channel = o.channel, channel_source = o.channelSource;
  if (tree_wanted) {
    kitchannel::KitChannelChoice ch = ResolveProjectKitChannel(
        o.requestedChannel, params.channelExplicit, project_dir, *runtime, kits);
    channel = ch.channel;
    channel_source = ch.source;
    if (!ch.warning.empty() && !uf.Quiet && !uf.JSON) (void)err.Write("[!] " + ch.warning + "\n");
  }

  // P11
  std::vector<kitupdate::GlobalKitUpdateResult> lifecycle_rows;
  std::vector<KitCLIRequirement> unmet;
  if (uf.Yes) {
    std::string required;
    if (remote && runtime_work) {
      LifecycleSplit split = SplitLifecycle(ctx, plan, params);
      required = split.required;
      lifecycle_rows = std::move(split.rows);
      plan = std::move(split.plan);
    }
    if (remote && tree_wanted) {
      auto ids = ParseUpdateKitIDs(kits);
      if (!ids.ok()) return end(2, ids.error());
      std::vector<std::string> baseline_rts{*runtime};
      for (const std::string& rt : plan.installed)
        if (rt != *runtime) baseline_rts.push_back(rt);
      IncomingOptions lo;
      lo.registryURL = o.registryURL;
      lo.channel = channel;
      lo.version = o.version;
      lo.runtime = *runtime;
      lo.currentCLIVersion = o.cliVersion;
      lo.installedVersionOf = ProjectKitBaseline(baseline_rts, project_dir, channel);
      auto lc = HooksSlot().resolveKitOnlyLifecycle(ctx, o.cliVersion, "", *ids, lo);
      if (!lc.ok()) return end(1, lc.error());
      required = MaxCLIVersion(required, lc->updateFirstTo);
      kits = FormatUpdateKitIDs(lc->goOn);
      unmet = lc->unsatisfiable;
    }
    binaryupdate::LifecycleOptions gate;
    gate.CurrentVersion = o.cliVersion;
    gate.RequiredVersion = required;
    gate.AllowOfflineFallback = !required.empty();
    gate.Mode = "kit-only";
    gate.Args = HooksSlot().processArgs();
    if (Error e = HooksSlot().ensureLifecycleCLI(ctx, gate)) return end(1, e);
  }

  // P12-P13
  std::vector<kitupdate::GlobalKitUpdateResult> source_rows;
  IncomingTree incoming;
  if (tree_wanted) {
    IncomingOptions inc;
    inc.kitsDir = o.kitsDir;
    inc.kits = kits;
    inc.remote = remote;
    inc.channel = channel;
    inc.registryURL = o.registryURL;
    inc.version = o.version;
    inc.runtime = *runtime;
    inc.currentCLIVersion = o.cliVersion;
    inc.skipRows = &source_rows;
    inc.installedVersionOf = ProjectKitBaseline({*runtime}, project_dir, channel);
    inc.resolvedVersions = &params.incomingVersions;
    auto in = ProjectHooksSlot().buildIncoming(ctx, inc);
    if (!in.ok()) return end(1, in.error());
    incoming = std::move(*in);
    params.incomingChannel = channel;
  }

  // P14-P15
  std::vector<std::string> labels;
  if (runtime_work)
    for (const ProjectRuntimePass& p : plan.passes) labels.push_back(PassLabel(p));
  bool accepted = false;
  if (!o.dryRun && !uf.Yes && !uf.Quiet && !uf.NoInteractive && !uf.JSON && stdout_tty) {
    std::vector<TuiFilePlan> files;
    bool ask = true;
    if (tree_wanted) {
      auto tracker = projects::Open(ctx, project_dir);
      if (tracker.ok()) {
        files = BuildTUIPlans(ctx, project_dir, **tracker, incoming, o.force);
      } else {
        ask = false;
      }
    }
    if (ask) {
      auto yes = ProjectHooksSlot().confirm(ctx, c.OutOrStdout(), files, labels);
      if (!yes.ok()) return end(1, Errorf("tui: {}", yes.error()));
      if (!*yes) return {};
      accepted = true;
    }
  }

  // P16-P18
  const bool applying = uf.Yes || accepted;
  const bool not_confirmed = !applying && !o.dryRun;
  kitupdate::UpdateResult result;
  result.DryRun = o.dryRun || not_confirmed;
  if (tree_wanted) {
    ProjectFileRefreshOptions fo;
    fo.ProjectDir = project_dir;
    fo.Incoming = incoming;
    fo.Force = o.force;
    fo.NoBackup = o.noBackup;
    fo.Backup = o.wholeProjectBackup;
    fo.DryRun = result.DryRun;
    fo.ShowDiff = o.showDiff;
    fo.CreatedBy = "zv " + o.cliVersion;
    auto r = RunUpdate(ctx, fo);
    if (!r.ok()) {
      if (errors::ExitCode(r.error())) return render::EmitError(&renderer, uf.JSON, r.error());
      return end(1, r.error());
    }
    result = std::move(*r);
  }
  result.Scope = "project";
  result.Channel = channel;
  result.ChannelSource = channel_source;

  // P19
  std::vector<kitupdate::GlobalKitUpdateResult> runtime_rows;
  bool failed = false;
  Redactor redactor;
  std::string note;
  if (background) {
    runtime_rows = BackgroundRows(plan, params);
    if (!runtime_rows.empty() && !uf.JSON && !uf.Quiet) {
      std::vector<std::string> bl;
      for (const ProjectRuntimePass& p : plan.passes) bl.push_back(PassLabel(p));
      (void)err.Write(fmt::format(
          "[i] background update does not refresh project runtime installs ({}); run `zv update "
          "{} --yes` or `zv kit refresh <kit>`\n",
          strutil::Join(bl, ", "), project_dir));
    }
  } else if (result.DryRun) {
    runtime_rows = PreviewRows(plan, params);
  } else {
    io::Writer* progress = (uf.JSON || uf.Quiet) ? nullptr : &err;
    AppliedRows applied = ApplyProjectRuntimeRefresh(ctx, progress, plan, params);
    runtime_rows = std::move(applied.rows);
    failed = applied.failed;
    if (!plan.passes.empty()) {
      redactor = applied.redactor;
      note = applied.note;
    }
  }
  runtime_rows.insert(runtime_rows.end(), lifecycle_rows.begin(), lifecycle_rows.end());
  if (!lifecycle_rows.empty()) failed = true;

  // P20-P21
  result.Kits = source_rows;
  result.Kits.insert(result.Kits.end(), runtime_rows.begin(), runtime_rows.end());
  for (kitupdate::GlobalKitUpdateResult& r : UnsatisfiableKitResults(unmet, ""))
    result.Kits.push_back(std::move(r));
  if (!background)
    for (const std::string& id : sel->ordered)
      if (!Wants(plan.selectedInstalled, id)) result.SkippedTargets.push_back(id);
  UpdateVM vm;
  vm.Result = std::move(result);
  vm.Verbose = uf.Verbose;
  ZV_TRY_STATUS(renderer.Render(vm));

  // P22
  if (failed) {
    MaybeWriteFailureReport(ctx, err, {uf, o.cliVersion, channel, runtime_rows, Error(), redactor, note});
    return kitupdate::CommandError(1, ProjectRuntimeFailureMessage(runtime_rows));
  }
  if (applying || o.dryRun) return {};
  if (!uf.Quiet && !uf.JSON) (void)err.Write("[i] preview only; re-run with --yes to apply\n");
  return kitupdate::CommandError(3, ErrNotConfirmed());
}

namespace {

ProjectHooks DefaultProjectHooks() {
  ProjectHooks h;
  h.detectRuntimeInstalls = kitengine::DetectProjectRuntimeInstalls;
  h.routeGlobalCollision = kitengine::ProjectRouteGlobalCollisionFor;
  h.pluginOnly = kitengine::ProjectPluginInstalledWithoutNative;
  h.installedKitIDs = kitengine::ProjectInstalledKitIDs;
  h.installedRegistryVersion = [](const std::string& kit, const std::string& runtime,
                                  const std::string& project, const std::string& channel) {
    return kitchannel::InstalledKitRegistryVersion(
        kit, {runtime}, false, project, channel,
        kitengine::InstalledKitLookupFor(kitengine::DefaultEmitterLookup()));
  };
  h.projectChannelReceipt = [](const std::string& kit, const std::string& runtime,
                               const std::string& project) {
    return kitchannel::InstalledKitChannelReceipt(
        kit, {runtime}, false, project, {false, true},
        kitengine::InstalledKitLookupFor(kitengine::DefaultEmitterLookup()));
  };
  h.buildIncoming = BuildIncoming;
  h.confirm = RunTUIConfirm;
  return h;
}

}  // namespace

ProjectHooks& ProjectHooksSlot() {
  static ProjectHooks h = DefaultProjectHooks();
  return h;
}

}  // namespace zv::updatecmd
