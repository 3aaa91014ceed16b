// The run of `zv update --global`: preview, per-runtime questions or the
// batch apply, the lifecycle partition before the first kit is written,
// the rows, and the exit codes.
#include <algorithm>
#include <istream>
#include <optional>

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "commands/updatecmd/project.h"
#include "commands/updatecmd/ssot.h"
#include "commands/updatecmd/targets.h"
#include "commands/updatecmd/update.h"
#include "commands/updatecmd/view.h"
#include "install/skillstore/migrate.h"
#include "kits/kitengine/kitengine.h"
#include "platform/lockhome/lockhome.h"
#include "platform/procx/procx.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/binarylifecycle/binarylifecycle.h"

namespace zv::updatecmd {

namespace {

// Does nothing when the hook is empty, so reporting can be switched off by clearing it. An empty
// err means the failure is described by the rows; callers with no rows pass the error instead.
void WriteReport(const flags::UniversalFlags& uf, const GlobalUpdateParams& p,
                 const std::vector<kitupdate::GlobalKitUpdateResult>& rows, const Error& err,
                 const kitupdate::Redactor& redactor, const std::string& note) {
  if (!HooksSlot().writeFailureReport) return;
  HooksSlot().writeFailureReport({uf, p.cliVersion, p.channel, rows, err, redactor, note});
}

// Rows of the blocked requirements, once per required version and kit.
void AddUnsatisfiable(std::vector<kitupdate::GlobalKitUpdateResult>& rows,
                      std::set<std::string>& seen, const kitupdate::KitCLIRequirement& req) {
  // The zero byte keeps the two parts of the key apart: without it, version `1.1` with kit `0x`
  // and version `1.10` with kit `x` would both read `1.10x`. It is built with a count because the
  // literal "\0" would convert to an empty string.
  if (!seen.insert(req.Required + std::string(1, '\0') + req.ID).second) return;
  for (kitupdate::GlobalKitUpdateResult& r : kitupdate::UnsatisfiableKitResults({req}, "--global"))
    rows.push_back(std::move(r));
}

// For requests turned down before any kit is touched; they end with code 2, while failures during
// the update end with 1.
Error Refuse(render::Renderer& renderer, const flags::UniversalFlags& uf, const Error& err) {
  Error e = kitupdate::CommandError(2, err);
  return render::EmitError(&renderer, uf.JSON, e);
}

Error RenderGlobal(render::Renderer& renderer, const flags::UniversalFlags& uf,
                   kitupdate::UpdateResult r) {
  UpdateVM vm;
  vm.Result = std::move(r);
  vm.Verbose = uf.Verbose;
  return renderer.Render(vm);
}

// Used when no kit was updated but the plan still left source rows that the user should see.
kitupdate::UpdateResult SourceOnlyResult(
    const std::vector<kitupdate::GlobalKitUpdateResult>& source_rows) {
  kitupdate::UpdateResult r;
  r.Scope = "global";
  r.Kits = source_rows;
  return r;
}

}  // namespace

// One shared value, so that callers can recognise it with errors::Is rather than by its text. Both
// scopes return it with exit code 3.
const Error& ErrNotConfirmed() {
  static const Error e =
      Error::Sentinel("update: operation not confirmed; re-run with --yes or confirm interactively");
  return e;
}

const Error& ErrGlobalLifecycleHardGate() {
  static const Error e = Error::Sentinel("update --global: lifecycle CLI hard-gate");
  return e;
}

// Runs the CLI gate before the first kit is written and turns a refusal into a message with its
// cause and next step. An empty requirement still calls the gate, but without the offline
// fallback.
Error EnsureGlobalLifecycleCLI(const ctx::Context& ctx, const std::string& required,
                               const std::string& mode, const GlobalUpdateParams& p) {
  binaryupdate::LifecycleOptions o;
  o.CurrentVersion = p.cliVersion;
  o.RequiredVersion = required;
  o.AllowOfflineFallback = !required.empty();
  o.Mode = mode;
  o.Channel = p.ExplicitChannel();
  o.Args = HooksSlot().processArgs();
  Error gate = HooksSlot().ensureLifecycleCLI(ctx, o);
  if (!gate) return {};
  kitupdate::FsErrorClass c = kitupdate::ClassifyFSError(gate);
  kitupdate::ErrorGuidance g =
      kitupdate::GuidanceForKitErrorClass("", gate.Message(), "", true, "", c);
  // Both errors are wrapped: the sentinel lets RunGlobalUpdate tell a gate refusal from a failed
  // prompt, and the original keeps its own identity for errors::Is.
  return Error::Wrapping(fmt::format("{}: {}\nWhy: {}\nNext: {}\n{}",
                                     ErrGlobalLifecycleHardGate().Message(), gate.Message(), g.Why,
                                     g.Next, DocsLine()),
                         {ErrGlobalLifecycleHardGate(), gate});
}

// The summary goes to the output stream and the question to the error stream, so the prompt does
// not end up in captured output.
Result<bool> ConfirmGlobalRuntime(io::Writer& out, io::Writer& err, const GlobalRuntimePlan& plan) {
  std::vector<std::string> ids;
  for (const kitupdate::GlobalRuntimeKit& k : plan.Kits) ids.push_back(k.KitID);
  ZV_TRY_STATUS(out.Write(fmt::format("Runtime {} \u2014 {} kit(s): {}\n", plan.Runtime,
                                      plan.Kits.size(), strutil::Join(ids, ", "))));
  ZV_TRY_STATUS(err.Write(fmt::format("Update {}? [y/N]: ", plan.Runtime)));
  ZV_ASSIGN_OR_RETURN(std::string answer, HooksSlot().readAnswer());
  // Case and surrounding blanks, including the newline that was read, are dropped. ` Yes` and `y`
  // accept; an empty line, `yep` or end of input decline.
  std::string a = strutil::ToLower(strutil::TrimSpace(answer));
  return a == "y" || a == "yes";
}

// Asks about one runtime at a time and refreshes its kits straight after a yes, before the next
// question. A declined runtime gets a skipped row for each kit, and accepted stays false until one
// runtime has been agreed to.
Result<kitupdate::AppliedRows> ApplyGlobalUpdateInteractive(
    const ctx::Context& ctx, io::Writer& out, io::Writer& err,
    const std::vector<GlobalRuntimePlan>& plans,
    const std::vector<GlobalPluginOnlyKit>& plugin_only, const GlobalUpdateParams& p,
    bool remote) {
  kitupdate::AppliedRows res;
  LoadGlobalRedaction(p.Services, res);
  bool prepared = false;
  GlobalLifecyclePartition part;
  std::set<std::string> seen;
  for (const GlobalRuntimePlan& plan : plans) {
    ZV_ASSIGN_OR_RETURN(bool yes, ConfirmGlobalRuntime(out, err, plan));
    if (!yes) {
      for (const kitupdate::GlobalRuntimeKit& k : plan.Kits)
        res.rows.push_back(ChannelStatusRow(p, k.KitID, plan.Runtime, k.Location, "skipped"));
      continue;
    }
    // The partition and the gate wait for the first yes and run once, so a user who declines
    // everything never sets off a CLI update. The partition covers all the plans, because its
    // result also serves the runtimes accepted later.
    if (!prepared) {
      prepared = true;
      if (remote) part = PartitionGlobalLifecycle(ctx, plans, p);
      ZV_TRY_STATUS(EnsureGlobalLifecycleCLI(ctx, part.required, "kit-only", p));
    }
    for (const kitupdate::GlobalRuntimeKit& k : plan.Kits) {
      // A blocked kit is set aside with its own row and marks the run as failed, but the other
      // kits of the runtime are still refreshed. The seen set stops a second row when the same kit
      // is blocked for another runtime at the same version.
      if (auto req = part.Blocked(k.KitID, k.Location, p)) {
        AddUnsatisfiable(res.rows, seen, *req);
        res.failed = true;
        continue;
      }
      kitupdate::GlobalKitUpdateResult row =
          kitupdate::RefreshGlobalKitRuntime(ctx, k.KitID, k.Location, plan.Kits,
                                  GlobalRefreshRequestFor(p, plan.Runtime, remote, res.redactor));
      // One failed kit marks the whole run, and a later success does not clear it.
      res.failed = res.failed || row.Status == "failed";
      res.rows.push_back(std::move(row));
    }
    res.accepted = true;
  }
  for (const GlobalPluginOnlyKit& k : plugin_only) res.rows.push_back(PluginOnlyRow(p, k));
  return res;
}

// Checks the request, plans the installs, then takes one of three ways: questions on a terminal, a
// preview, or the batch apply under --yes. The checks end with 2, failures with 1, and an
// unconfirmed preview with 3.
Error RunGlobalUpdate(const ctx::Context& ctx, io::Writer& out, io::Writer& err,
                      render::Renderer& renderer, const flags::UniversalFlags& uf,
                      const GlobalUpdateParams& given) {
  // Done before any use of p, since the planning and the channel lookups go through its services.
  const GlobalUpdateParams p = WithHookServices(given);
  if (!p.args.empty())
    return Refuse(renderer, uf,
                  Error::New(fmt::format("update --global: does not accept a project directory "
                                         "argument ({}); drop the argument, or omit --global to "
                                         "update a project",
                                         strutil::Quote(p.args.front()))));
  auto remote = ResolveGlobalUpdateRemote(p);
  if (!remote.ok()) return Refuse(renderer, uf, remote.error());
  auto kit_filter = ParseGlobalKitFilter(p.kits);
  if (!kit_filter.ok()) return Refuse(renderer, uf, kit_filter.error());
  auto planned = PlanGlobalUpdate(p, *kit_filter, p.runtimeSpec, *remote);
  if (!planned.ok()) return Refuse(renderer, uf, planned.error());
  const kitupdate::GlobalUpdatePlan& plan = *planned;
  const DiscoveredPlans& found = plan.Found;
  const std::vector<kitupdate::GlobalKitUpdateResult>& source_rows = plan.SourceRows;
  // Having no kits is refused unless the plan left source rows. If only plugin installs were
  // found, the error says so; otherwise it depends on whether targets were named or not.
  if (found.kits.empty()) {
    if (!found.pluginOnly.empty()) return Refuse(renderer, uf, PluginOnlyError(found.pluginOnly));
    if (source_rows.empty())
      return Refuse(renderer, uf,
                    plan.NamedTargets ? NoGlobalTargetInstallsError(p.runtimeSpec)
                                      : NoGlobalInstallsError(p.kits));
  }
  const std::vector<GlobalRuntimePlan>& plans = plan.Plans;

  const bool interactive = !p.dryRun && !uf.Yes && !uf.Quiet && !uf.NoInteractive && !uf.JSON &&
                           HooksSlot().stdoutIsTTY();
  // Shared ending of the interactive and batch ways. It renders all the rows first and only then
  // returns a failure, so the user also sees the kits that were updated. Blocked requirements
  // count as failure even if each refresh succeeded.
  auto finish = [&](kitupdate::AppliedRows applied, std::vector<kitupdate::KitCLIRequirement> blocked) -> Error {
    applied.rows.insert(applied.rows.end(), source_rows.begin(), source_rows.end());
    std::set<std::string> seen;
    for (const kitupdate::KitCLIRequirement& req : blocked) AddUnsatisfiable(applied.rows, seen, req);
    const bool failed = !blocked.empty() || applied.failed;
    ZV_TRY_STATUS(RenderGlobal(renderer, uf, GlobalAppliedResult(p, plan, applied.rows)));
    if (!failed) return {};
    WriteReport(uf, p, applied.rows, {}, applied.redactor, applied.note);
    return kitupdate::CommandError(1, kitupdate::GlobalBatchFailureMessage(applied.rows));
  };

  if (interactive) {
    auto applied = ApplyGlobalUpdateInteractive(ctx, out, err, plans, found.pluginOnly, p, *remote);
    if (!applied.ok()) {
      const Error& e = applied.error();
      // Errors that already speak for the command pass through with a failure report. Anything
      // else is taken as a failed prompt and gets that wording. No JSON envelope is needed, as
      // --json rules out the interactive way.
      if (errors::Is(e, ErrGlobalLifecycleHardGate()) ||
          strutil::Contains(e.Message(), "update --global:")) {
        WriteReport(uf, p, {}, e, nullptr, "");
        return kitupdate::CommandError(1, e);
      }
      return kitupdate::CommandError(1, Errorf("update --global: read confirmation: {}", e));
    }
    // Declining every runtime is a clean end, and the skipped rows are not shown. Source rows, if
    // there are any, are still rendered.
    if (!applied->accepted) {
      if (source_rows.empty()) return {};
      return RenderGlobal(renderer, uf, SourceOnlyResult(source_rows));
    }
    kitupdate::ReconcileSkillReceipts(ctx, applied->rows, "", &err, p.Services.MigrateLegacySkills);
    // Interactive rows keep their own order: the source rows follow them.
    return finish(std::move(*applied), {});
  }

  // Without --yes the batch way only shows what would be done, and this comes before the gate, so
  // a preview cannot set off a CLI update. A requested dry run succeeds, while the unconfirmed one
  // ends with 3.
  if (p.dryRun || !uf.Yes) {
    kitupdate::UpdateResult r = BuildGlobalPreviewResult(plans, found.pluginOnly, plan.Locations, p);
    r.Kits.insert(r.Kits.end(), source_rows.begin(), source_rows.end());
    r.SkippedTargets = plan.SkippedTargets;
    ZV_TRY_STATUS(RenderGlobal(renderer, uf, std::move(r)));
    if (p.dryRun) return {};
    if (!uf.Quiet && !uf.JSON) (void)err.Write("[i] preview only; re-run with --yes to apply\n");
    return kitupdate::CommandError(3, ErrNotConfirmed());
  }

  // With only source rows left there is nothing to write, so the gate is not called.
  if (plans.empty()) return RenderGlobal(renderer, uf, SourceOnlyResult(source_rows));
  GlobalLifecyclePartition part;
  // A local run keeps the full plans and has no blocked kits, since the CLI requirements are
  // looked up only for registry kits.
  std::vector<GlobalRuntimePlan> kept = plans;
  std::vector<kitupdate::KitCLIRequirement> blocked;
  if (*remote) {
    part = PartitionGlobalLifecycle(ctx, plans, p);
    std::tie(kept, blocked) = part.Split(plans, p);
  }
  // The gate must pass before ApplyGlobalUpdate writes the first kit. Nothing has been rendered
  // yet at this point, so the error is sent out through EmitError.
  if (Error gate = EnsureGlobalLifecycleCLI(ctx, part.required, "kit-only", p)) {
    WriteReport(uf, p, {}, gate, nullptr, "");
    Error e = kitupdate::CommandError(1, gate);
    return render::EmitError(&renderer, uf.JSON, e);
  }
  io::Writer* progress = (uf.JSON || uf.Quiet) ? nullptr : &err;
  return finish(ApplyGlobalUpdate(ctx, kept, found.pluginOnly, *remote, p, progress), blocked);
}

// ---- hooks -----------------------------------------------------------------------

namespace {

// Reads up to and including the first newline, so later lines stay in the stream for the next
// question. At end of input it returns what it has: `y` without a newline is still an answer, and
// nothing at all gives an empty string, which declines. Only a broken stream is an error.
Result<std::string> ReadAnswerFromStdin() {
  std::istream& in = io::Stdin();
  std::string line;
  char c;
  while (in.get(c)) {
    line.push_back(c);
    if (c == '\n') return line;
  }
  if (in.bad()) return Error::New("read standard input failed");
  return line;
}

// The refreshed kits' skills recorded in the skill store again, through
// the store's own adoption of kit-installed skills.
Result<kitupdate::SkillMigrationReport> MigrateRefreshedSkills(const ctx::Context& ctx,
                                                    const kitupdate::SkillMigrationRequest& req) {
  skillstore::MigrateOptions o;
  o.Home = req.home;
  o.ProjectDir = req.projectDir;
  o.Scope = req.scope;
  o.DryRun = req.dryRun;
  o.Root = kitupdate::AdapterSkillsRoot(req.scope == "global", req.projectDir);
  // The refreshes took and gave back the kit lifecycle lock; the store is
  // written under it, so it is taken once more unless the caller holds it.
  std::optional<skillstore::SkillStoreLock> lock;
  // Taking the lock again while the caller holds it could make the run wait on itself, so it is
  // acquired only when the context does not show it as held.
  if (!lockhome::KitLifecycleLockHeld(ctx)) {
    ZV_ASSIGN_OR_RETURN(skillstore::SkillStoreLock held, skillstore::AcquireSkillStoreLock(ctx, req.home));
    lock = std::move(held);
  }
  // Gives the lock back on each way out, including the error return below. It is declared after
  // `lock`, so it is destroyed first and the reference is still valid. When the caller owns the
  // lock, the optional is empty and nothing is released.
  struct Release {
    std::optional<skillstore::SkillStoreLock>& l;
    ~Release() {
      if (l && l->Release) l->Release();
    }
  } release{lock};
  // When the lock was taken here, its own context is passed on, so that the code below can see
  // that it is held.
  auto done = skillstore::MigrateLegacySkills(lock ? lock->Ctx : ctx, o);
  if (!done.ok()) return done.error();
  kitupdate::SkillMigrationReport out;
  // Each change becomes one line of text: runtime `r`, kit `k` and alias `a` give `r k/a`.
  for (const skillstore::SkillMigrationItem& c : done->Changes)
    out.Changes.push_back(c.Runtime + " " + c.Kit + "/" + c.Alias);
  return out;
}

Hooks DefaultHooks() {
  Hooks h;
  h.refreshInstalledKit = kitengine::RefreshInstalledKit;
  h.discoverGlobalKitInstalls = [] {
    return installtxn::DiscoverGlobalKitInstalls(kitengine::InstallInventoryServices());
  };
  h.kitChannelReceipt = [](const std::string& kit, const std::string& location) {
    return kitchannel::KitChannelReceiptFromDirs(kit, {location});
  };
  h.globalRemoteTargetIDs = kitupdate::GlobalRemoteTargetIDs;
  // The two inner hooks are read from HooksSlot() when this is called, so a replacement made later
  // takes effect. They must not be read while this table is being built, because HooksSlot() is
  // then still initialising its static value.
  h.resolveKitOnlyLifecycle = [](const ctx::Context& ctx, const std::string& running,
                                 const std::string& cli_channel,
                                 const std::vector<std::string>& ids,
                                 const kitupdate::IncomingOptions& o) {
    return kitupdate::ResolveKitOnlyLifecycle(
        ctx, running, cli_channel, ids, o,
        {HooksSlot().probeLifecycleCLI, HooksSlot().remoteKitCLIRequirements});
  };
  h.remoteKitCLIRequirements = kitupdate::RemoteKitCLIRequirements;
  h.probeLifecycleCLI = binarylifecycle::ProbeLifecycleCLI;
  h.ensureLifecycleCLI = binarylifecycle::EnsureLifecycleCLI;
  h.loadRedactor = secrets::LoadHomeReleasedValueRedactor;
  h.stdoutIsTTY = [] { return io::IsTerminal(1); };
  h.readAnswer = ReadAnswerFromStdin;
  h.processArgs = procx::OwnArgs;
  h.migrateLegacySkills = MigrateRefreshedSkills;
  // The report gets a background context rather than the run's own, as the request carries none.
  h.writeFailureReport = [](const FailureReportRequest& req) {
    MaybeWriteFailureReport(ctx::Context::Background(), io::Stderr(), req);
  };
  return h;
}

}  // namespace

// The table is created on first use and shared by both scopes. Callers get a reference and may
// replace single entries; code that copied entries before keeps the old ones.
Hooks& HooksSlot() {
  static Hooks h = DefaultHooks();
  return h;
}

// Copies the entries as they are now, so one run keeps the same services from planning to the last
// kit, even if the table changes meanwhile.
GlobalUpdateServices GlobalServicesFromHooks() {
  const Hooks& h = HooksSlot();
  GlobalUpdateServices s;
  s.DiscoverInstalls = h.discoverGlobalKitInstalls;
  s.KitChannelReceipt = h.kitChannelReceipt;
  s.RemoteTargetIDs = h.globalRemoteTargetIDs;
  s.ResolveKitOnlyLifecycle = h.resolveKitOnlyLifecycle;
  s.RefreshInstalledKit = h.refreshInstalledKit;
  s.MigrateLegacySkills = h.migrateLegacySkills;
  s.LoadRedactor = h.loadRedactor;
  return s;
}

// Replaces any services the caller had set. The parameter is taken by value, so the caller's own
// copy stays as it was.
GlobalUpdateParams WithHookServices(GlobalUpdateParams p) {
  p.Services = GlobalServicesFromHooks();
  return p;
}

}  // namespace zv::updatecmd
