// The plan of `zv update --global`: the source, the kit and runtime
// filters, the owned user-level installs grouped per kit and per runtime,
// the channel of each kit, the refusals, the preview, the partition by the
// kits' required zv versions and the apply.
#include "kits/kitupdate/globalplan.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitupdate/targets.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::kitupdate {

namespace {

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

bool InList(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The channel is resolved for this one location, so the same kit can show different channels in
// two rows. A warning from that resolution travels with the row.
GlobalKitUpdateResult ChannelRow(const GlobalUpdateParams& p, const std::string& kit,
                                            const std::string& runtime, const std::string& location,
                                            const std::string& status) {
  kitchannel::KitChannelChoice ch = p.ResolveKitChannelAt(kit, location);
  GlobalKitUpdateResult row;
  row.Kit = kit;
  row.Runtime = runtime;
  row.Status = status;
  row.Channel = ch.channel;
  row.ChannelSource = ch.source;
  row.Locations = {location};
  if (!ch.warning.empty()) row.Warnings = {ch.warning};
  return row;
}

}  // namespace

// Empty means that the user named no channel; callers use that to tell a chosen channel from a
// resolved one.
std::string GlobalUpdateParams::ExplicitChannel() const {
  return ChannelExplicit() ? kitchannel::CanonicalKitChannel(channel) : "";
}

kitchannel::KitChannelChoice GlobalUpdateParams::ResolveKitChannelAt(
    const std::string& kit, const std::string& location) const {
  // The receipt is looked up only when no channel was named explicitly. Otherwise, or without the
  // service, a default receipt is passed on.
  kitchannel::KitChannelReceipt receipt;
  if (!ChannelExplicit() && Services.KitChannelReceipt) receipt = Services.KitChannelReceipt(kit, location);
  return kitchannel::ResolveKitChannelWithReceipt(channel, ChannelExplicit(), preferredChannel,
                                                  receipt);
}

// Gives the one channel and source that describe the whole batch. Rows without a channel are
// ignored, and the others must agree in both values: two rows with the same channel but different
// sources are not common.
std::pair<std::string, std::string> GlobalUpdateParams::BatchKitChannel(
    const std::vector<GlobalKitUpdateResult>& rows) const {
  const GlobalKitUpdateResult* first = nullptr;
  bool common = true;
  for (const GlobalKitUpdateResult& r : rows) {
    if (r.Channel.empty()) continue;
    if (!first) {
      first = &r;
      continue;
    }
    if (r.Channel != first->Channel || r.ChannelSource != first->ChannelSource) {
      common = false;
      break;
    }
  }
  if (first && common) return {first->Channel, first->ChannelSource};
  // Reached when the rows disagree or none has a channel. The answer then comes from the run's own
  // settings, with no receipt taken into account.
  kitchannel::KitChannelChoice ch =
      kitchannel::ResolveKitChannel(channel, ChannelExplicit(), preferredChannel, "", false);
  return {ch.channel, ch.source};
}

// Remote is the default, and only a flag both set and true selects local, so an explicit false for
// local still gives remote. The conflict is an error only when both flags are set to true.
Result<bool> ResolveGlobalUpdateRemote(const GlobalUpdateParams& p) {
  if (p.localSet && p.local) {
    if (p.remoteSet && p.remote)
      return Error::New("update --global: --remote and --local are mutually exclusive");
    return false;
  }
  return true;
}

Result<std::optional<std::set<std::string>>> ParseGlobalKitFilter(const std::string& kits) {
  // A blank value means no filter, which differs from an empty set: the callers test whether the
  // optional holds a set before they look up an id.
  if (Trimmed(kits).empty()) return std::optional<std::set<std::string>>{};
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> ids, ParseUpdateKitIDs(kits));
  return std::optional<std::set<std::string>>(std::set<std::string>(ids.begin(), ids.end()));
}

namespace {

// Without the service the list is empty, so a remote run refuses every named target and, with none
// named, matches no install.
std::vector<std::string> RemoteTargets(const GlobalUpdateServices& s) {
  return s.RemoteTargetIDs ? s.RemoteTargetIDs() : std::vector<std::string>{};
}

std::vector<installtxn::GlobalKitInstall> Installs(const GlobalUpdateServices& s) {
  return s.DiscoverInstalls ? s.DiscoverInstalls() : std::vector<installtxn::GlobalKitInstall>{};
}

}  // namespace

Result<TargetFilter> ResolveGlobalTargetFilter(const GlobalUpdateServices& s, const std::string& spec,
                                               bool remote) {
  TargetFilter out;
  // The set stays unset here, which later steps read as "all runtimes".
  if (Trimmed(spec).empty()) return out;
  auto ids = kitengine::ParseTargetFilter(spec);
  if (!ids.ok()) {
    Error err = ids.error();
    // The second parse, against the runtimes that the remote source supports, can only replace the
    // error text. Even if it succeeds, the first failure is still returned.
    if (remote) {
      auto again = ParseRuntimeTargetSpec(spec, RemoteTargets(s));
      if (!again.ok()) err = again.error();
    }
    return Errorf("update --global: {}", err);
  }
  // A valid id can still be one that the remote source does not offer. The first such id fails the
  // whole request, so no partial filter leaves this function; a local source skips the check.
  if (remote) {
    const std::vector<std::string> capable = RemoteTargets(s);
    for (const std::string& id : *ids)
      if (!InList(capable, id))
        return Error::New(fmt::format(
            "update --global: runtime target {} is available only from an explicit local "
            "source; use --local --kits-dir <dir>",
            strutil::Quote(id)));
  }
  // The order typed by the user is kept for reporting skipped targets, while the set serves the
  // lookups.
  out.ordered = *ids;
  out.set = std::set<std::string>(ids->begin(), ids->end());
  return out;
}

std::pair<std::optional<std::set<std::string>>, std::vector<GlobalKitUpdateResult>>
ProjectGlobalTargetsForSource(const GlobalUpdateServices& s,
                              const std::optional<std::set<std::string>>& kit_filter,
                              const std::optional<std::set<std::string>>& targets, bool remote) {
  // A local source or targets named by the user pass through unchanged. Only an unfiltered remote
  // run is narrowed to the supported runtimes, with a skipped row for each native install this
  // leaves out.
  if (!remote || targets) return {targets, {}};
  const std::vector<std::string> capable = RemoteTargets(s);
  std::set<std::string> set(capable.begin(), capable.end());
  std::vector<GlobalKitUpdateResult> rows;
  std::set<std::string> seen;
  for (const installtxn::GlobalKitInstall& in : Installs(s)) {
    if (set.count(in.Target) || in.Kind != installtxn::kGlobalInstallNative) continue;
    if (kit_filter && !kit_filter->count(in.KitID)) continue;
    // The zero byte keeps the parts apart, so "ab" with "c" and "a" with "bc" give different keys.
    // It is built as a one-character string because the literal "\0" would append nothing. An
    // install discovered twice yields one row.
    std::string key = in.KitID + std::string(1, '\0') + in.Target + std::string(1, '\0') + in.Location;
    if (!seen.insert(key).second) continue;
    GlobalKitUpdateResult row;
    row.Kit = in.KitID;
    row.Runtime = in.Target;
    row.Status = "skipped";
    row.Reason = "source_inapplicable";
    row.Locations = {in.Location};
    row.Why = "remote update does not support this runtime";
    row.Next = "re-run with --local --kits-dir <dir> to refresh it from an explicit local source";
    rows.push_back(std::move(row));
  }
  // The set may be empty. It is still a filter then and matches nothing, unlike an unset optional.
  return {set, rows};
}

DiscoveredPlans DiscoverGlobalUpdatePlans(const GlobalUpdateServices& s,
                                          const std::optional<std::set<std::string>>& kit_filter,
                                          const std::optional<std::set<std::string>>& targets) {
  struct Agg {
    std::vector<globalKitInstall> installs;  // NOLINT(readability-identifier-naming)
    std::string pluginLoc;  // NOLINT(readability-identifier-naming)
    bool hasNative = false;  // NOLINT(readability-identifier-naming)
  };
  std::map<std::string, Agg> kits;  // ordered by kit id, byte order
  DiscoveredPlans out;
  for (const installtxn::GlobalKitInstall& in : Installs(s)) {
    // The core kit is dropped before anything is recorded, so a runtime holding only core does not
    // count as found.
    if (in.KitID == "core") continue;
    if (kit_filter && !kit_filter->count(in.KitID)) continue;
    if (targets && !targets->count(in.Target)) continue;
    // Recorded for plugin installs too, so a target with only a plugin is not reported as skipped
    // later.
    out.runtimes.insert(in.Target);
    Agg& a = kits[in.KitID];
    if (in.Kind == installtxn::kGlobalInstallNative) {
      a.hasNative = true;
      a.installs.push_back({in.Target, in.Location});
    } else if (in.Kind == installtxn::kGlobalInstallPlugin) {
      a.pluginLoc = in.Location;
    }
  }
  for (auto& [id, a] : kits) {
    // A plugin install takes precedence: the kit goes to the plugin-only list and its native
    // installs are left out of the plan. If several plugin locations were found, the last one is
    // kept. A kit with neither kind drops out.
    if (!a.pluginLoc.empty()) {
      out.pluginOnly.push_back({id, a.pluginLoc});
    } else if (a.hasNative) {
      // The sort is stable, so two locations in the same runtime keep their discovery order.
      std::stable_sort(a.installs.begin(), a.installs.end(),
                       [](const globalKitInstall& x, const globalKitInstall& y) {
                         return x.Target < y.Target;
                       });
      out.kits.push_back({id, a.installs});
    }
  }
  return out;
}

// Turns the plan from kit-first to runtime-first. With kit a in claude and codex and kit b in
// codex, the result is claude with a, then codex with a and b. Runtimes come out in the byte order
// of their names.
std::vector<GlobalRuntimePlan> BuildGlobalRuntimePlans(const std::vector<GlobalKitPlan>& kits) {
  std::map<std::string, std::vector<GlobalRuntimeKit>> by_runtime;
  for (const GlobalKitPlan& k : kits)
    for (const globalKitInstall& in : k.Installs) by_runtime[in.Target].push_back({k.KitID, in.Location});
  std::vector<GlobalRuntimePlan> out;
  for (auto& [runtime, list] : by_runtime) {
    // Sorting here makes the order of kits independent of the input; entries of one kit keep their
    // relative order.
    std::stable_sort(list.begin(), list.end(), [](const GlobalRuntimeKit& a, const GlobalRuntimeKit& b) {
      return a.KitID < b.KitID;
    });
    out.push_back({runtime, list});
  }
  return out;
}

std::vector<std::string> CollectGlobalPlanLocations(const std::vector<GlobalKitPlan>& kits) {
  // The set removes duplicates and sorts, so a folder shared by several kits appears once.
  std::set<std::string> locs;
  for (const GlobalKitPlan& k : kits)
    for (const globalKitInstall& in : k.Installs) locs.insert(in.Location);
  return {locs.begin(), locs.end()};
}

// Names all affected kits in one error, so the user can switch each of them before running again.
Error PluginOnlyError(const std::vector<GlobalPluginOnlyKit>& kits) {
  std::vector<std::string> ids;
  for (const GlobalPluginOnlyKit& k : kits) ids.push_back(k.KitID);
  return Error::New(fmt::format(
      "update --global: Claude Code user-plugin installs for [{}] require explicit opt-in \u2014 "
      "run `zv kit refresh <kit> --global --switch-to-plugin --yes` per kit (refusing to silently "
      "refresh or skip them)",
      strutil::Join(ids, ", ")));
}

Error NoGlobalTargetInstallsError(const std::string& spec) {
  return Error::New(fmt::format(
      "update --global: no Zolvane-owned global installs matched --target {}; run `zv kit init "
      "<kit> --global` first, or drop --target to update all installed runtimes",
      Trimmed(spec)));
}

Error NoGlobalInstallsError(const std::string& kits) {
  // A blank filter means that nothing at all is installed, so the message leaves out the filter;
  // otherwise the filter is repeated as typed.
  if (Trimmed(kits).empty())
    return Error::New(
        "update --global: no Zolvane-owned global kit installs found; run `zv kit init <kit> "
        "--global` first");
  return Error::New(fmt::format(
      "update --global: no Zolvane-owned global installs matched --kits {}; run `zv kit init "
      "<kit> --global` first",
      kits));
}

UpdateResult BuildGlobalPreviewResult(
    const std::vector<GlobalRuntimePlan>& plans,
    const std::vector<GlobalPluginOnlyKit>& plugin_only, const std::vector<std::string>& locations,
    const GlobalUpdateParams& p) {
  UpdateResult r;
  r.Scope = "global";
  r.DryRun = true;
  r.Locations = locations;
  // Rows follow the runtime plans, then the plugin-only kits with an empty runtime. Only channels
  // are resolved here; no refresh is called.
  for (const GlobalRuntimePlan& plan : plans)
    for (const GlobalRuntimeKit& k : plan.Kits)
      r.Kits.push_back(ChannelRow(p, k.KitID, plan.Runtime, k.Location, "preview"));
  for (const GlobalPluginOnlyKit& k : plugin_only)
    r.Kits.push_back(ChannelRow(p, k.KitID, "", k.Location, "plugin_only"));
  // Must come after all rows are added, because the batch channel is worked out from them.
  std::tie(r.Channel, r.ChannelSource) = p.BatchKitChannel(r.Kits);
  return r;
}

GlobalKitUpdateResult PluginOnlyRow(const GlobalUpdateParams& p,
                                               const GlobalPluginOnlyKit& k) {
  return ChannelRow(p, k.KitID, "", k.Location, "plugin_only");
}

GlobalKitUpdateResult ChannelStatusRow(const GlobalUpdateParams& p,
                                                  const std::string& kit,
                                                  const std::string& runtime,
                                                  const std::string& location,
                                                  const std::string& status) {
  return ChannelRow(p, kit, runtime, location, status);
}

namespace {

constexpr std::string_view kRedactionNote =
    "release manifests unreadable; released values were not checked";

// Shared by the step that stores blocked kits and the one that looks them up, so both must pass
// the channel first and the kit second.
std::string Key(const std::string& channel, const std::string& kit) {
  return channel + std::string(1, '\0') + kit;
}

}  // namespace

Result<GlobalUpdatePlan> PlanGlobalUpdate(const GlobalUpdateParams& p,
                                          const std::optional<std::set<std::string>>& kit_filter,
                                          const std::string& spec, bool remote) {
  // An invalid target ends planning before any install is discovered.
  ZV_ASSIGN_OR_RETURN(TargetFilter targets, ResolveGlobalTargetFilter(p.Services, spec, remote));
  GlobalUpdatePlan out;
  // Keeps what the user named, taken before the projection below can replace an unset filter with
  // the supported runtimes.
  out.NamedTargets = targets.set;
  auto [target_set, source_rows] = ProjectGlobalTargetsForSource(p.Services, kit_filter, targets.set, remote);
  out.SourceRows = std::move(source_rows);
  out.Found = DiscoverGlobalUpdatePlans(p.Services, kit_filter, target_set);
  out.Plans = BuildGlobalRuntimePlans(out.Found.kits);
  out.Locations = CollectGlobalPlanLocations(out.Found.kits);
  // Only named targets can be skipped, since this list is empty without a filter. If codex and
  // claude are named and the matching kits are installed only in codex, claude is listed, in the
  // order typed.
  for (const std::string& id : targets.ordered)
    if (!out.Found.runtimes.count(id)) out.SkippedTargets.push_back(id);
  return out;
}

UpdateResult GlobalAppliedResult(const GlobalUpdateParams& p, const GlobalUpdatePlan& plan,
                                 std::vector<GlobalKitUpdateResult> rows) {
  UpdateResult r;
  r.Scope = "global";
  r.Locations = plan.Locations;
  r.Kits = std::move(rows);
  r.SkippedTargets = plan.SkippedTargets;
  r.BackupSkipped = p.noBackup;
  // Reads the rows from the result, because the parameter was moved from above and no longer holds
  // them.
  std::tie(r.Channel, r.ChannelSource) = p.BatchKitChannel(r.Kits);
  return r;
}

GlobalRefreshRequest GlobalRefreshRequestFor(const GlobalUpdateParams& p,
                                             const std::string& runtime, bool remote,
                                             std::shared_ptr<const diagnostics::DynamicRedactor> redactor) {
  GlobalRefreshRequest req;
  req.runtime = runtime;
  req.remote = remote;
  req.kitsDir = p.kitsDir;
  req.registryURL = p.registryURL;
  req.version = p.version;
  req.cliVersion = p.cliVersion;
  req.allowLegacyCodexMigration = p.force;
  req.noBackup = p.noBackup;
  req.redactor = std::move(redactor);
  // Captures the parameters by reference, so the request must not outlive them. The apply step
  // meets this by building a request for each refresh call.
  req.channelAt = [&p](const std::string& kit, const std::string& location) {
    return p.ResolveKitChannelAt(kit, location);
  };
  req.kitChannelReceipt = p.Services.KitChannelReceipt;
  req.refresh = p.Services.RefreshInstalledKit;
  return req;
}

// Failing to load the redactor does not stop the update; it leaves a note for the result. On an
// error the loader's redactor is still taken over, while without a loader none is set.
void LoadGlobalRedaction(const GlobalUpdateServices& s, AppliedRows& out) {
  if (!s.LoadRedactor) {
    out.note = std::string(kRedactionNote);
    return;
  }
  secrets::LoadedRedactor loaded = s.LoadRedactor();
  out.redactor = loaded.redactor;
  if (loaded.err) out.note = std::string(kRedactionNote);
}

// The channel is resolved again for this location, so a kit can be blocked in one place and free
// in another where it follows a different channel.
std::optional<KitCLIRequirement> GlobalLifecyclePartition::Blocked(
    const std::string& kit, const std::string& location, const GlobalUpdateParams& p) const {
  if (unsatisfiable.empty()) return std::nullopt;
  auto it = unsatisfiable.find(Key(p.ResolveKitChannelAt(kit, location).channel, kit));
  if (it == unsatisfiable.end()) return std::nullopt;
  return it->second;
}

std::pair<std::vector<GlobalRuntimePlan>, std::vector<KitCLIRequirement>>
GlobalLifecyclePartition::Split(const std::vector<GlobalRuntimePlan>& plans,
                                const GlobalUpdateParams& p) const {
  // With nothing blocked the plans are returned unchanged, without resolving a channel for each
  // install.
  if (unsatisfiable.empty()) return {plans, {}};
  std::vector<GlobalRuntimePlan> kept;
  std::vector<KitCLIRequirement> reqs;
  std::set<std::string> seen;
  for (const GlobalRuntimePlan& plan : plans) {
    GlobalRuntimePlan k{plan.Runtime, {}};
    for (const GlobalRuntimeKit& kit : plan.Kits) {
      if (auto req = Blocked(kit.KitID, kit.Location, p)) {
        // A kit blocked in two runtimes with the same required version is reported once. If two
        // channels require different versions of zv, both requirements are kept.
        if (seen.insert(req->Required + std::string(1, '\0') + req->ID).second)
          reqs.push_back(*req);
        continue;
      }
      k.Kits.push_back(kit);
    }
    // A runtime whose kits are all blocked disappears from the plan instead of staying as an empty
    // entry.
    if (!k.Kits.empty()) kept.push_back(std::move(k));
  }
  return {kept, reqs};
}

// Groups the kits by channel and asks once per group which zv they need. The result holds the
// highest version to update to first and the kits that no update can satisfy.
GlobalLifecyclePartition PartitionGlobalLifecycle(const ctx::Context& ctx,
                                                  const std::vector<GlobalRuntimePlan>& plans,
                                                  const GlobalUpdateParams& p) {
  const std::string explicit_channel = p.ExplicitChannel();
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::set<std::string> met;
  for (const GlobalRuntimePlan& plan : plans) {
    for (const GlobalRuntimeKit& k : plan.Kits) {
      const std::string ch = p.ResolveKitChannelAt(k.KitID, k.Location).channel;
      // A kit installed in several runtimes on the same channel is asked about once; on two
      // channels it joins both groups.
      if (!met.insert(Key(ch, k.KitID)).second) continue;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == ch; });
      if (g == groups.end()) {
        groups.push_back({ch, {}});
        // Adding a group can move the vector's storage, so the iterator is taken again before use.
        g = std::prev(groups.end());
      }
      g->second.push_back(k.KitID);
    }
  }
  GlobalLifecyclePartition out;
  for (const auto& [channel, ids] : groups) {
    IncomingOptions o;
    o.registryURL = p.registryURL;
    o.channel = channel;
    o.version = p.version;
    // A requirement is read for one runtime: the first one of the filter
    // (the whole list would name no runtime the registry serves).
    const std::vector<std::string> runtimes = SplitRuntimeTargets(p.runtimeSpec);
    o.runtime = runtimes.empty() ? "" : runtimes.front();
    if (!p.Services.ResolveKitOnlyLifecycle) continue;
    auto res = p.Services.ResolveKitOnlyLifecycle(ctx, p.cliVersion, explicit_channel, ids, o);
    // A group whose lookup fails adds neither a required version nor blocked kits, so its kits
    // remain in the plan.
    if (!res.ok()) continue;
    // One executable serves all groups, so the highest version wins. Versions need a real
    // comparison: as plain text, 1.10.0 would sort before 1.9.0.
    if (!res->updateFirstTo.empty() &&
        (out.required.empty() || versioncmp::Compare(res->updateFirstTo, out.required) > 0))
      out.required = res->updateFirstTo;
    // The channel is part of the key, so a kit blocked on one channel does not block its installs
    // on another.
    for (const KitCLIRequirement& r : res->unsatisfiable) out.unsatisfiable[Key(channel, r.ID)] = r;
  }
  return out;
}

AppliedRows ApplyGlobalUpdate(const ctx::Context& ctx, const std::vector<GlobalRuntimePlan>& plans,
                              const std::vector<GlobalPluginOnlyKit>& plugin_only, bool remote,
                              const GlobalUpdateParams& p, io::Writer* progress) {
  AppliedRows out;
  size_t total = 0;
  // Counted first because each progress line shows its position out of the total, such as (2/5).
  // Plugin-only kits are not refreshed and do not count.
  for (const GlobalRuntimePlan& plan : plans) total += plan.Kits.size();
  // Loaded once before the first refresh, since all requests share the same redactor.
  LoadGlobalRedaction(p.Services, out);
  size_t position = 0;
  for (const GlobalRuntimePlan& plan : plans) {
    for (const GlobalRuntimeKit& k : plan.Kits) {
      ++position;
      // Checked before each kit. After cancellation the loop goes on without refreshing, so each
      // remaining kit still gets a failed row and the result accounts for the whole plan.
      if (Error cancelled = ctx.Err()) {
        GlobalKitUpdateResult row =
            ChannelStatusRow(p, k.KitID, plan.Runtime, k.Location, "failed");
        // The location was needed only to resolve the channel; an interrupted row reports none.
        row.Locations.clear();
        row.Error = cancelled.Message();
        row.Why = "update interrupted";
        row.Next = "re-run `zv update --global --yes` to continue remaining kits";
        out.rows.push_back(std::move(row));
        out.failed = true;
        continue;
      }
      // Progress is optional, and a failed write is ignored so that it cannot stop the update.
      if (progress)
        (void)progress->Write(fmt::format("[i] updating {} [{}] ({}/{})...\n", k.KitID,
                                          plan.Runtime, position, total));
      GlobalKitUpdateResult row =
          RefreshGlobalKitRuntime(ctx, k.KitID, k.Location, plan.Kits,
                                  GlobalRefreshRequestFor(p, plan.Runtime, remote, out.redactor));
      // One failed kit marks the whole run as failed, but the remaining kits are still refreshed.
      out.failed = out.failed || row.Status == "failed";
      out.rows.push_back(std::move(row));
    }
  }
  // Runs once after all refreshes and before the plugin-only rows are added, so it sees just the
  // rows of planned kits.
  ReconcileSkillReceipts(ctx, out.rows, "", progress, p.Services.MigrateLegacySkills);
  // These rows only inform the user and do not mark the run as failed.
  for (const GlobalPluginOnlyKit& k : plugin_only) out.rows.push_back(PluginOnlyRow(p, k));
  return out;
}

}  // namespace zv::kitupdate
