// `zv update [project-dir]` at project scope: the project's kits and
// runtime installs, the kit source and channel, the CLI gate when applying,
// the incoming kit content, the one question on a terminal, the refresh of
// the tracked kits/ tree, then the runtime passes, one rendered result and
// the exit code (3 for a preview that was not confirmed).
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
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

// Both users place this text in the middle of a longer sentence, after a semicolon and before
// another, so it starts in lower case and has no full stop.
constexpr std::string_view kCloneHint =
    "for a fresh clone of a committed install run `zv kit init <kit> --yes` to adopt the "
    "unchanged kit files, then re-run `zv update`";

// Compares the files behind the paths when both can be read, so two spellings of one directory can
// match. If either stat fails, the plain strings decide, and then `/p/x` and `/p/x/` count as
// different.
bool SameDir(const std::string& a, const std::string& b) {
  auto sa = fsutil::Stat(a);
  auto sb = fsutil::Stat(b);
  if (sa.ok() && sb.ok()) return fsutil::SameFile(*sa, *sb);
  return a == b;
}

bool IsUserHome(const std::string& dir) {
  const std::string home = env::UserHome();
  // With no known home the answer is false, and no comparison against an empty path is made.
  return !home.empty() && SameDir(dir, home);
}

bool IsGlobalClaudeHome(const std::string& dir) {
  auto home = framework::ResolveClaudeHome("");
  // A Claude home that cannot be resolved counts as a match, so the marker check then answers
  // false rather than take a possibly global directory for a project's own.
  return !home.ok() || SameDir(dir, *home);
}

// Where a failure ends the run: the JSON error envelope first under --json.
struct ending {
  render::Renderer& renderer;
  const flags::UniversalFlags& uf;
  // The steps pass 2 for a request they cannot act on, such as clashing flags or an unknown
  // runtime, and 1 when reading, fetching or refreshing fails.
  Error operator()(int code, const Error& e) const {
    return render::EmitError(&renderer, uf.JSON, kitupdate::CommandError(code, e));
  }
};

// Whether the project has an ownership manifest in any state: only its
// absence leaves the tree out when the kits are named (the refresh reads
// it, and reports one it cannot read).
bool ManifestStands(const std::string& project_dir) {
  auto st = fsutil::Stat(projects::ManifestPath(project_dir));
  // Any stat error other than "does not exist" still counts as standing. A manifest behind a
  // permission error therefore keeps the tree in the run, and the problem is reported instead of
  // being passed over.
  return st.ok() || !fsutil::IsNotExist(st.error());
}

bool Wants(const std::vector<std::string>& v, const std::string& id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

}  // namespace

bool ProjectHasCommittedRuntimeMarker(const std::string& project_dir) {
  // The lookup is on the entry itself, so a symlink with this name is not a regular file and does
  // not count. A missing file and a failed lookup also give false.
  auto info = fsutil::LstatIfPresent(project_dir + "/.claude/hooks/.zolvane-runtime.json");
  if (!info.ok() || !*info || !(*info)->IsRegular()) return false;
  // The marker's path also exists below the user's home and the global Claude home, where it says
  // nothing about a project. Both are ruled out because the Claude home may resolve to somewhere
  // other than `.claude` in the user's home.
  return !IsUserHome(project_dir) && !IsGlobalClaudeHome(project_dir + "/.claude");
}

std::string UnifiedProjectSkipReason(const std::string& project_dir, const Error& err) {
  // Both conditions must hold. A manifest that exists but cannot be read gets the general reason
  // below, even when the marker is present, because adopting a fresh clone would not be the cure.
  if (errors::Is(err, projects::ErrManifestNotFound()) && ProjectHasCommittedRuntimeMarker(project_dir))
    return "this project has committed Zolvane kit output but no local ownership manifest; " +
           std::string(kCloneHint) + "; skipped";
  return "current directory is not a Zolvane project; skipped";
}

// Settles one channel for all the kits given. An explicit request goes on without receipts;
// otherwise the receipts of the kits' installs are gathered and merged, and the persisted channel
// from the config is passed along with them for the final choice.
kitchannel::KitChannelChoice ResolveProjectKitChannel(const std::string& requested, bool explicit_,
                                                      const std::string& project_dir,
                                                      const std::string& runtime,
                                                      const std::string& kits) {
  std::vector<kitchannel::KitChannelReceipt> receipts;
  if (!explicit_) {
    // A kit list that does not parse adds no receipts, and its error is dropped here. The choice
    // then rests on the request and the persisted channel.
    if (auto ids = kitupdate::ParseUpdateKitIDs(kits); ids.ok()) {
      std::string rt(strutil::TrimSpace(runtime));
      // A blank runtime is looked up as Claude Code, since a receipt lookup needs a runtime name.
      if (rt.empty()) rt = std::string(runtimeinfo::kClaudeCode);
      for (const std::string& id : *ids)
        receipts.push_back(ProjectHooksSlot().runtime.projectChannelReceipt(id, rt, project_dir));
    }
  }
  return kitchannel::ResolveKitChannelWithReceipt(requested, explicit_, config::PersistedKitChannel(),
                                                  kitchannel::MergeKitChannelReceipts(receipts));
}

namespace {

// A step's way out of the run: the error the run ends with (an empty one
// for a clean end, as when the user declines), or nothing: go on.
using Exit = std::optional<Error>;

// What the project scope's steps hand on to one another.
struct ScopeRun {
  // RunProjectScope fills the first eight fields, Cmd to StdoutTTY, by position. A field added
  // among them or a changed order must be matched there; the later ones rely on their defaults.
  cmdtree::Command& Cmd;
  render::Renderer& Out;
  const flags::UniversalFlags& Flags;
  const ProjectUpdateOptions& Opts;
  ending End;
  io::Writer& Err;
  ctx::Context Ctx;
  bool StdoutTTY = false;
  bool Background = false;
  bool Remote = true;
  std::string ProjectDir;
  kitupdate::ProjectRuntimeSelection Sel;
  // At most one of the two lists is filled: ExplicitKits when --kits was given, Inferred when the
  // manifest was read instead.
  std::vector<std::string> ExplicitKits, Inferred;
  std::string Kits;  // the kits of the tracked tree, as `--kits` spells them
  bool TreeWanted = false;
  // Kept rather than ending the run at once, because runtime installs may still be refreshed
  // without a manifest. RefuseNothingToRefresh reports it when there is nothing else to do.
  Error ManifestErr;
  kitupdate::ProjectRuntimeParams Params;
  kitupdate::ProjectRuntimePlan Plan;
  bool RuntimeWork = false;
  std::string Runtime;  // the runtime whose files the tracked tree holds
  std::string Channel, ChannelSource;
  // LifecycleRows holds kits set apart by the gate and SourceRows what the fetch left out.
  // RefreshRuntimes appends the first to RuntimeRows, and Report puts SourceRows ahead of them
  // all.
  std::vector<kitupdate::GlobalKitUpdateResult> LifecycleRows, SourceRows, RuntimeRows;
  std::vector<kitupdate::KitCLIRequirement> Unmet;
  kitupdate::IncomingTree Incoming;
  bool Applying = false;
  kitupdate::UpdateResult Doc;
  bool Failed = false;
  kitupdate::Redactor ReportRedactor;
  std::string ReportNote;
};

// The project folder, the runtimes asked for, and whether the kits come
// from the registry or a local folder.
Exit ResolveScope(ScopeRun& r) {
  const ProjectUpdateOptions& o = r.Opts;
  auto dir = ResolveProjectDir(o.args);
  if (!dir.ok()) return r.End(1, dir.error());
  r.ProjectDir = pathx::Clean(*dir);
  auto sel = kitupdate::ParseProjectRuntimeSelection(o.runtimeSpec);
  if (!sel.ok()) return r.End(2, sel.error());
  r.Sel = std::move(*sel);
  r.Background = kitupdate::IsBackgroundUpdateChild();
  r.Remote = o.remote;
  // The values are tested as well as the presence of the flags, so `--remote=false --local` is not
  // a clash.
  if (o.localSet && o.local && o.remoteSet && o.remote)
    return r.End(2, Error::New("update: --remote and --local are mutually exclusive"));
  if (o.localSet && o.local) {
    // --local wins first. Next, a kits folder from the option or the environment turns the
    // registry off, unless a remote flag was given. For example, ZOLVANE_KITS_DIR alone gives
    // Remote false, while adding --remote keeps it true.
    r.Remote = false;
  } else if ((!o.kitsDir.empty() || !env::Get("ZOLVANE_KITS_DIR").empty()) && !o.remoteSet) {
    r.Remote = false;
  }
  if (o.remoteSet && r.Remote && r.Flags.Verbose)
    (void)r.Err.Write(
        "[!] --remote is the default and will be deprecated soon; remove it from this command\n");
  return std::nullopt;
}

// The kits named with --kits, else the ones the ownership manifest lists.
Exit ChooseKits(ScopeRun& r) {
  // A value of blanks counts as no --kits at all and falls through to the manifest.
  if (!strutil::TrimSpace(r.Opts.kits).empty()) {
    auto ids = kitupdate::ParseUpdateKitIDs(r.Opts.kits);
    if (!ids.ok()) return r.End(2, ids.error());
    r.ExplicitKits = *ids;
    r.Kits = kitupdate::FormatUpdateKitIDs(r.ExplicitKits);
    r.TreeWanted = ManifestStands(r.ProjectDir);
  } else {
    auto found = kitupdate::InferUpdateKitsFromManifest(r.Ctx, r.ProjectDir);
    if (found.ok()) {
      r.Inferred = *found;
      // A readable manifest that lists no kits is not an error: TreeWanted stays false and
      // ManifestErr empty. The run goes on if there are runtime installs, and otherwise reaches
      // the last refusal in RefuseNothingToRefresh.
      r.TreeWanted = !r.Inferred.empty();
      if (r.TreeWanted) r.Kits = kitupdate::FormatUpdateKitIDs(r.Inferred);
    } else {
      r.ManifestErr = found.error();
    }
  }
  return std::nullopt;
}

// The runtime installs of the project that a pass refreshes.
Exit PlanRuntimes(ScopeRun& r) {
  const ProjectUpdateOptions& o = r.Opts;
  kitupdate::ProjectRuntimeParams& params = r.Params;
  // This is a copy of the hooks as they stand now. A hook replaced after this step does not reach
  // the plan or the passes, which use these services.
  params.services = ProjectRuntimeServicesFromHooks();
  params.projectDir = r.ProjectDir;
  params.kitsDir = o.kitsDir;
  params.remote = r.Remote;
  params.registryURL = o.registryURL;
  params.requestedChannel = o.requestedChannel;
  // --beta counts as naming a channel, so ResolveProjectKitChannel then leaves the install
  // receipts out.
  params.channelExplicit = o.channelSet || o.beta;
  params.version = o.version;
  params.cliVersion = o.cliVersion;
  params.noBackup = o.noBackup;
  r.Plan = kitupdate::PlanProjectRuntimeRefresh(
      r.ProjectDir,
      kitupdate::ProjectRuntimeCandidateKits(r.ProjectDir, r.ExplicitKits, r.Inferred, params.services), r.Sel,
      r.Remote, params.services);
  // Plan rows without any pass still count as work, because they have to be reported. A background
  // run never counts runtime work, whatever the plan holds; RefreshRuntimes then only lists it.
  r.RuntimeWork = (!r.Plan.passes.empty() || !r.Plan.rows.empty()) && !r.Background;
  return std::nullopt;
}

// With neither a tree nor a runtime to refresh, the reason nothing can be.
Exit RefuseNothingToRefresh(ScopeRun& r) {
  if (r.TreeWanted || r.RuntimeWork) return std::nullopt;
  if (!r.ExplicitKits.empty()) {
    // Reached when kits were named but there is neither a manifest nor a runtime install, as with
    // `--kits demo` in a bare folder. The tree is switched back on so that the refresh itself
    // gives the outcome. Had a runtime install been found, the first line would have returned and
    // left the tree out.
    r.TreeWanted = true;
    return std::nullopt;
  }
  // Here installs exist but the --target filter left none to refresh, so the message names the
  // filter rather than a missing kit.
  if (r.Sel.Any() && !r.Plan.installed.empty())
    return r.End(2, Error::New(fmt::format(
                        "update: no project runtime installs matched --target {}; drop --target "
                        "to refresh every installed runtime",
                        strutil::Join(r.Sel.ordered, ","))));
  if (r.ManifestErr) {
    // Only a missing manifest gets the advice for a fresh clone. One that exists but cannot be
    // read gets the shorter message, with the cause in it.
    if (errors::Is(r.ManifestErr, projects::ErrManifestNotFound()))
      return r.End(1, Errorf("update: cannot infer kits from this project: {}; {}; otherwise run "
                             "`zv init` first, or pass `--kits <id>` for an explicit project kit "
                             "refresh",
                             r.ManifestErr, kCloneHint));
    return r.End(1, Errorf("update: cannot infer kits from this project: {}; run `zv init` first, "
                           "or pass `--kits <id>` for an explicit project kit refresh",
                           r.ManifestErr));
  }
  return r.End(2, Error::New("update: no project kits found in .zolvane/ownership.json; pass "
                             "`--kits <id>` to refresh project-owned kit content"));
}

// The tree's runtime and the channel its kits come from.
Exit ResolveTreeChannel(ScopeRun& r) {
  // This runs even when no tree is wanted, so a runtime that cannot be resolved ends the run with
  // 2 before anything is fetched or written.
  auto runtime = kitupdate::ResolveProjectRuntime(kitupdate::TreeRuntime(r.Sel, r.Plan.installed));
  if (!runtime.ok()) return r.End(2, Errorf("update: {}", runtime.error()));
  r.Runtime = *runtime;
  // The option values stand when only runtime installs are refreshed, and RefreshTree still copies
  // them into the result. With a tree, the resolved choice below replaces both.
  r.Channel = r.Opts.channel;
  r.ChannelSource = r.Opts.channelSource;
  if (r.TreeWanted) {
    kitchannel::KitChannelChoice ch = ResolveProjectKitChannel(
        r.Opts.requestedChannel, r.Params.channelExplicit, r.ProjectDir, r.Runtime, r.Kits);
    r.Channel = ch.channel;
    r.ChannelSource = ch.source;
    if (!ch.warning.empty() && !r.Flags.Quiet && !r.Flags.JSON)
      (void)r.Err.Write("[!] " + ch.warning + "\n");
  }
  return std::nullopt;
}

// When applying, the CLI version the kits require: kits this zv cannot
// take are set apart, and the gate updates zv first or refuses.
Exit PassLifecycleGate(ScopeRun& r) {
  if (!r.Flags.Yes) return std::nullopt;
  const ProjectUpdateOptions& o = r.Opts;
  std::string required;
  if (r.Remote && r.RuntimeWork) {
    kitupdate::LifecycleSplit split = kitupdate::SplitLifecycle(r.Ctx, r.Plan, r.Params);
    required = split.required;
    r.LifecycleRows = std::move(split.rows);
    // From here on the plan holds the part of the split that can go on. It is replaced before the
    // installed runtimes are read below and before any pass is run.
    r.Plan = std::move(split.plan);
  }
  if (r.Remote && r.TreeWanted) {
    auto ids = kitupdate::ParseUpdateKitIDs(r.Kits);
    if (!ids.ok()) return r.End(2, ids.error());
    // The tree's runtime comes first and the other installed ones follow without repeating it.
    // With Runtime `a` and installed `b, a`, the list becomes `a, b`.
    std::vector<std::string> baseline_rts{r.Runtime};
    for (const std::string& rt : r.Plan.installed)
      if (rt != r.Runtime) baseline_rts.push_back(rt);
    kitupdate::IncomingOptions lo;
    lo.registryURL = o.registryURL;
    lo.channel = r.Channel;
    lo.version = o.version;
    lo.runtime = r.Runtime;
    lo.currentCLIVersion = o.cliVersion;
    lo.installedVersionOf = kitupdate::ProjectKitBaseline(baseline_rts, r.ProjectDir, r.Channel, r.Params.services);
    auto lc = HooksSlot().resolveKitOnlyLifecycle(r.Ctx, o.cliVersion, "", *ids, lo);
    if (!lc.ok()) return r.End(1, lc.error());
    // The gate is called once for the whole run, so the runtime installs' requirement and the
    // tree's are joined into the higher of the two.
    required = kitupdate::MaxCLIVersion(required, lc->updateFirstTo);
    r.Kits = kitupdate::FormatUpdateKitIDs(lc->goOn);
    r.Unmet = lc->unsatisfiable;
  }
  binaryupdate::LifecycleOptions gate;
  gate.CurrentVersion = o.cliVersion;
  gate.RequiredVersion = required;
  gate.AllowOfflineFallback = !required.empty();
  gate.Mode = "kit-only";
  gate.Args = HooksSlot().processArgs();
  // The gate is also called with an empty requirement, as in a local run. It must come before
  // FetchIncoming and the refresh steps, so that a refusal leaves the project's kit files as they
  // were.
  if (Error e = HooksSlot().ensureLifecycleCLI(r.Ctx, gate)) return r.End(1, e);
  return std::nullopt;
}

// The incoming content of the tree's kits, from the registry or the folder.
Exit FetchIncoming(ScopeRun& r) {
  if (!r.TreeWanted) return std::nullopt;
  const ProjectUpdateOptions& o = r.Opts;
  kitupdate::IncomingOptions inc;
  inc.kitsDir = o.kitsDir;
  inc.kits = r.Kits;
  inc.remote = r.Remote;
  inc.channel = r.Channel;
  inc.registryURL = o.registryURL;
  inc.version = o.version;
  inc.runtime = r.Runtime;
  inc.currentCLIVersion = o.cliVersion;
  // This pointer and resolvedVersions below lead into the run's own state, so whatever
  // buildIncoming records there reaches Report and the runtime passes without being copied. Both
  // targets outlive the call.
  inc.skipRows = &r.SourceRows;
  inc.installedVersionOf = kitupdate::ProjectKitBaseline({r.Runtime}, r.ProjectDir, r.Channel, r.Params.services);
  inc.resolvedVersions = &r.Params.incomingVersions;
  auto in = ProjectHooksSlot().buildIncoming(r.Ctx, inc);
  if (!in.ok()) return r.End(1, in.error());
  r.Incoming = std::move(*in);
  // Recorded after a successful fetch, so the passes can tell which channel the versions in
  // incomingVersions belong to. It stays unset when no tree was fetched.
  r.Params.incomingChannel = r.Channel;
  return std::nullopt;
}

// On a terminal, without --yes, the one question; a "no" ends the run.
Exit Confirm(ScopeRun& r) {
  const flags::UniversalFlags& uf = r.Flags;
  std::vector<std::string> labels;
  if (r.RuntimeWork)
    for (const kitupdate::ProjectRuntimePass& p : r.Plan.passes) labels.push_back(kitupdate::PassLabel(p));
  bool accepted = false;
  // Each of these rules out a question: nothing to confirm, an answer already given, or nobody to
  // read it. When the block is skipped without --yes, Applying stays false and the run becomes a
  // preview.
  if (!r.Opts.dryRun && !uf.Yes && !uf.Quiet && !uf.NoInteractive && !uf.JSON && r.StdoutTTY) {
    std::vector<TuiFilePlan> files;
    bool ask = true;
    if (r.TreeWanted) {
      auto tracker = projects::Open(r.Ctx, r.ProjectDir);
      if (tracker.ok()) {
        files = BuildTUIPlans(r.Ctx, r.ProjectDir, **tracker, r.Incoming, r.Opts.force);
      } else {
        // Without an open manifest the file list cannot be built, so no question is asked. The run
        // goes on unconfirmed, and RefreshTree works on the same project as a dry run.
        ask = false;
      }
    }
    if (ask) {
      auto yes = ProjectHooksSlot().confirm(r.Ctx, r.Cmd.OutOrStdout(), files, labels);
      if (!yes.ok()) return r.End(1, Errorf("tui: {}", yes.error()));
      // An empty Error inside the optional is still a value, so the step loop stops and the
      // command ends without an error. Returning nullopt here would carry on with the refresh
      // after a "no".
      if (!*yes) return Error();
      accepted = true;
    }
  }
  r.Applying = uf.Yes || accepted;
  return std::nullopt;
}

// The tracked kits/ tree, refreshed or previewed.
Exit RefreshTree(ScopeRun& r) {
  const ProjectUpdateOptions& o = r.Opts;
  const bool not_confirmed = !r.Applying && !o.dryRun;
  // A run nobody confirmed is handled exactly like --dry-run here; the two differ only in Report.
  // With both --yes and --dry-run, Applying is true, yet this is still true and nothing is
  // applied.
  r.Doc.DryRun = o.dryRun || not_confirmed;
  if (r.TreeWanted) {
    kitupdate::ProjectFileRefreshOptions fo;
    fo.ProjectDir = r.ProjectDir;
    fo.Incoming = r.Incoming;
    fo.Force = o.force;
    fo.NoBackup = o.noBackup;
    fo.Backup = o.wholeProjectBackup;
    fo.DryRun = r.Doc.DryRun;
    fo.ShowDiff = o.showDiff;
    fo.CreatedBy = "zv " + o.cliVersion;
    auto done = kitupdate::RunUpdate(r.Ctx, fo);
    if (!done.ok()) {
      // An error that already carries an exit code is emitted as it is. Passing it through End
      // would wrap it with code 1.
      if (errors::ExitCode(done.error()))
        return render::EmitError(&r.Out, r.Flags.JSON, done.error());
      return r.End(1, done.error());
    }
    r.Doc = std::move(*done);
  }
  // The scope and channel are set after the refresh because its result replaces the whole
  // document. Set earlier, they would be lost whenever a tree was refreshed.
  r.Doc.Scope = "project";
  r.Doc.Channel = r.Channel;
  r.Doc.ChannelSource = r.ChannelSource;
  return std::nullopt;
}

// The runtime passes: applied, previewed, or (in the background) left for
// a run in the foreground.
Exit RefreshRuntimes(ScopeRun& r) {
  const flags::UniversalFlags& uf = r.Flags;
  if (r.Background) {
    r.RuntimeRows = kitupdate::BackgroundRows(r.Plan, r.Params);
    if (!r.RuntimeRows.empty() && !uf.JSON && !uf.Quiet) {
      std::vector<std::string> bl;
      for (const kitupdate::ProjectRuntimePass& p : r.Plan.passes) bl.push_back(kitupdate::PassLabel(p));
      (void)r.Err.Write(fmt::format(
          "[i] background update does not refresh project runtime installs ({}); run `zv update "
          "{} --yes` or `zv kit refresh <kit>`\n",
          strutil::Join(bl, ", "), r.ProjectDir));
    }
  } else if (r.Doc.DryRun) {
    r.RuntimeRows = kitupdate::PreviewRows(r.Plan, r.Params);
  } else {
    // Progress goes to the error stream, and a null writer turns it off under --json and --quiet.
    io::Writer* progress = (uf.JSON || uf.Quiet) ? nullptr : &r.Err;
    kitupdate::AppliedRows applied = kitupdate::ApplyProjectRuntimeRefresh(r.Ctx, progress, r.Plan, r.Params);
    r.RuntimeRows = std::move(applied.rows);
    r.Failed = applied.failed;
    // The redactor and note are kept for the failure report only if there were passes to run;
    // otherwise the defaults stay.
    if (!r.Plan.passes.empty()) {
      r.ReportRedactor = applied.redactor;
      r.ReportNote = applied.note;
    }
  }
  r.RuntimeRows.insert(r.RuntimeRows.end(), r.LifecycleRows.begin(), r.LifecycleRows.end());
  // Kits set apart before the gate make the run fail even when each remaining pass succeeds, so
  // the exit code shows that the update was not complete.
  if (!r.LifecycleRows.empty()) r.Failed = true;
  return std::nullopt;
}

// One rendered result, the support report of a failure, and the exit code
// (3 for a preview that was not confirmed).
Error Report(ScopeRun& r) {
  const flags::UniversalFlags& uf = r.Flags;
  kitupdate::UpdateResult& result = r.Doc;
  result.Kits = r.SourceRows;
  result.Kits.insert(result.Kits.end(), r.RuntimeRows.begin(), r.RuntimeRows.end());
  for (kitupdate::GlobalKitUpdateResult& row : kitupdate::UnsatisfiableKitResults(r.Unmet, ""))
    result.Kits.push_back(std::move(row));
  // Runtimes asked for but not installed are listed as skipped. With `--target a,b` and only `a`
  // installed, `b` is listed. A background run leaves this out because it refreshes no runtimes.
  if (!r.Background)
    for (const std::string& id : r.Sel.ordered)
      if (!Wants(r.Plan.selectedInstalled, id)) result.SkippedTargets.push_back(id);
  UpdateVM vm;
  // The document is moved away here and must not be read afterwards. The failure code below uses
  // r.RuntimeRows, which was copied into the result and is still whole.
  vm.Result = std::move(result);
  vm.Verbose = uf.Verbose;
  ZV_TRY_STATUS(r.Out.Render(vm));
  // The result is rendered before the failure is returned, so the rows of kits that did succeed
  // are shown too. The error is not sent through End, which under --json would add an envelope
  // after the result.
  if (r.Failed) {
    MaybeWriteFailureReport(
        r.Ctx, r.Err,
        {uf, r.Opts.cliVersion, r.Channel, r.RuntimeRows, Error(), r.ReportRedactor, r.ReportNote});
    return kitupdate::CommandError(1, kitupdate::ProjectRuntimeFailureMessage(r.RuntimeRows));
  }
  // A requested dry run is a success, while a preview that came about for lack of confirmation
  // ends with 3. --quiet and --json drop the hint but keep that code.
  if (r.Applying || r.Opts.dryRun) return {};
  if (!uf.Quiet && !uf.JSON) (void)r.Err.Write("[i] preview only; re-run with --yes to apply\n");
  return kitupdate::CommandError(3, ErrNotConfirmed());
}

}  // namespace

Error RunProjectScope(cmdtree::Command& c, render::Renderer& renderer,
                      const flags::UniversalFlags& uf, const ProjectUpdateOptions& o) {
  const bool stdout_tty = IsTTY();
  WithInteractiveLifecycleLockPatience(c, uf, stdout_tty);
  // The command's context is read here, after the call above, so the steps work with the context
  // as that call leaves it.
  ScopeRun run{c, renderer, uf, o, ending{renderer, uf}, c.ErrOrStderr(), c.Context(), stdout_tty};
  // The order matters, since each step reads fields set by earlier ones: the kits before the plan,
  // the plan before the tree's runtime, the channel before the fetch, the answer before any
  // refresh. The first step that returns a value ends the run and skips Report, even if that value
  // is an empty Error.
  for (Exit (*step)(ScopeRun&) :
       {ResolveScope, ChooseKits, PlanRuntimes, RefuseNothingToRefresh, ResolveTreeChannel,
        PassLifecycleGate, FetchIncoming, Confirm, RefreshTree, RefreshRuntimes})
    if (Exit e = step(run)) return std::move(*e);
  return Report(run);
}

namespace {

// Fills the table with the real implementations. The two receipt lookups build their emitter
// lookup on each call, not when the table is made.
ProjectHooks DefaultProjectHooks() {
  ProjectHooks h;
  h.runtime.detectRuntimeInstalls = kitengine::DetectProjectRuntimeInstalls;
  h.runtime.routeGlobalCollision = kitengine::ProjectRouteGlobalCollisionFor;
  h.runtime.pluginOnly = kitengine::ProjectPluginInstalledWithoutNative;
  h.runtime.installedKitIDs = kitengine::ProjectInstalledKitIDs;
  h.runtime.installedRegistryVersion = [](const std::string& kit, const std::string& runtime,
                                  const std::string& project, const std::string& channel) {
    return kitchannel::InstalledKitRegistryVersion(
        kit, {runtime}, false, project, channel,
        kitengine::InstalledKitLookupFor(kitengine::DefaultEmitterLookup()));
  };
  h.runtime.projectChannelReceipt = [](const std::string& kit, const std::string& runtime,
                               const std::string& project) {
    return kitchannel::InstalledKitChannelReceipt(
        kit, {runtime}, false, project, {false, true},
        kitengine::InstalledKitLookupFor(kitengine::DefaultEmitterLookup()));
  };
  h.buildIncoming = kitupdate::BuildIncoming;
  h.confirm = RunTUIConfirm;
  return h;
}

}  // namespace

// The table is made on first use and handed out by reference, so an assignment through it changes
// what later calls in the process get. Nothing here locks it against changes from another thread.
ProjectHooks& ProjectHooksSlot() {
  static ProjectHooks h = DefaultProjectHooks();
  return h;
}

// Starts from the project's own runtime hooks and then sets four services from the table shared
// with the global update. A value put in ProjectHooksSlot().runtime for one of those four is
// therefore overwritten.
kitupdate::ProjectRuntimeServices ProjectRuntimeServicesFromHooks() {
  const Hooks& h = HooksSlot();
  kitupdate::ProjectRuntimeServices s = ProjectHooksSlot().runtime;
  s.resolveKitOnlyLifecycle = h.resolveKitOnlyLifecycle;
  s.loadRedactor = h.loadRedactor;
  s.refreshInstalledKit = h.refreshInstalledKit;
  s.migrateLegacySkills = h.migrateLegacySkills;
  return s;
}

}  // namespace zv::updatecmd
