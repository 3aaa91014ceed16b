/*
 * Sorts kits by whether the running zv can take them, a newer zv is needed first, or no zv on
 * offer is new enough, and words the advice for that last group. ResolveKitOnlyLifecycle leads: it
 * collects the required versions from the registry, probes for a newer CLI only if a known
 * requirement is unmet, and then partitions the kits. Kits that can proceed are returned with the
 * version to update to first, if one is needed. The rest carry the channels and versions that
 * UnsatisfiableKitResults turns into failed rows. An empty requirement is met by whatever CLI is
 * running.
 */
#include "kits/kitupdate/clirequirements.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "core/remote_registry/cache.h"
#include "core/remote_registry/materialize.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::kitupdate {

namespace {

using remote_registry::Manifest;

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The higher of two versions, an empty one never winning.
std::string Higher(const std::string& current, const std::string& candidate) {
  // An empty current value is replaced by whatever comes, which lets callers start from an empty
  // string. On a tie the current value stays.
  if (current.empty() || versioncmp::Compare(candidate, current) > 0) return candidate;
  return current;
}

}  // namespace

// An equal version is enough. A CLI whose own version is not valid fails every requirement that is
// not empty, as it cannot be compared.
bool KitCLISatisfied(const std::string& cli, const std::string& required) {
  const std::string req = Trimmed(required);
  if (req.empty()) return true;
  return versioncmp::IsValid(cli) && versioncmp::Compare(cli, req) >= 0;
}

// Puts each kit in exactly one group and keeps the input order within it. With running 1.0.0 and
// candidate 1.2.0, the requirements 1.0.0, 1.1.0 and 2.0.0 land in satisfied, candidateSatisfied
// and unsatisfiable. An empty candidate means no newer CLI is known, so whatever the running one
// fails is unsatisfiable.
KitCLIPartition PartitionKitCLIRequirements(const std::string& running,
                                            const std::string& candidate,
                                            const std::vector<KitCLIRequirement>& reqs) {
  KitCLIPartition out;
  out.candidate = Trimmed(candidate);
  for (const KitCLIRequirement& r : reqs) {
    // Tested first, because a kit whose lookup failed has no requirement filled in and would
    // otherwise pass as satisfied.
    if (r.Err)
      out.unsatisfiable.push_back(r);
    else if (KitCLISatisfied(running, r.Required))
      out.satisfied.push_back(r);
    else if (!out.candidate.empty() && KitCLISatisfied(out.candidate, r.Required))
      out.candidateSatisfied.push_back(r);
    else
      out.unsatisfiable.push_back(r);
  }
  out.needsCandidate = !out.candidateSatisfied.empty();
  return out;
}

// Gives the lowest version that serves all the waiting kits, which may be below the candidate: if
// the only waiting kit needs 1.1.0 and the candidate is 1.2.0, the result is 1.1.0. It is empty
// when no kit waits.
std::string MaxCandidateSatisfiedRequired(const KitCLIPartition& p) {
  std::string out;
  for (const KitCLIRequirement& r : p.candidateSatisfied) out = Higher(out, r.Required);
  return out;
}

std::string MaximumRequiredCLIVersion(const std::vector<Manifest>& manifests) {
  std::string out;
  for (const Manifest& m : manifests) out = Higher(out, m.RequiredCLIVersion);
  return out;
}

// A second chance after the registry lookup failed. It consults the cache only for failures that
// allow offline use; others are returned unchanged, so a refusal by the registry is not hidden by
// an old copy.
Result<Manifest> VerifiedCachedRequiredCLIManifest(const std::string& id,
                                                   const std::string& runtime,
                                                   const Error& resolve_err,
                                                   const IncomingOptions& o) {
  if (!remote_registry::AllowsOfflineCacheFallback(resolve_err)) return resolve_err;
  auto cached = remote_registry::VerifiedCachedKitRuntimeManifest(
      id, runtime, o.version, o.channel, remote_registry::PublicKeysFromEnv(),
      kIncomingArchiveLimit);
  // Both errors are kept as causes, so a caller can still recognise the original failure as well
  // as the cache's.
  if (!cached.ok())
    return Error::Wrapping(resolve_err.Message() + "\n" + cached.error().Message(),
                           {resolve_err, cached.error()});
  // A cached manifest judged older than the installed kit is not used, or working offline could
  // pass for an update while going backwards. The original error is then the answer.
  if (cached->Found && !remote_registry::OlderThanInstalled(o.version, o.InstalledVersion(id),
                                                            cached->manifest.Version))
    return cached->manifest;
  return resolve_err;
}

// Returns one entry per id in the order given. Trouble with one kit is stored in that entry and
// does not stop the others, while a missing login or a session for another registry fails the
// whole call before any kit is looked up.
Result<std::vector<KitCLIRequirement>> RemoteKitCLIRequirements(
    const ctx::Context& ctx, const std::vector<std::string>& ids, const IncomingOptions& o) {
  auto store = auth::DefaultStore();
  if (!store.ok()) return Errorf("update: login required for remote registry: {}", store.error());
  auto session = store->Load();
  if (!session.ok())
    return Errorf("update: login required for remote registry: {}", session.error());
  ZV_TRY_STATUS(auth::CheckSessionRegistry(o.registryURL, *session));
  std::string runtime = Trimmed(o.runtime);
  if (runtime.empty()) runtime = std::string(runtimeinfo::kClaudeCode);

  std::vector<KitCLIRequirement> out;
  for (const std::string& id : ids) {
    auto m = ResolveTreeKit(
        id,
        [&](const std::string& v) {
          return ResolveRemoteManifestForLifecycleWithReauth(ctx, *store, o.registryURL, id,
                                                             runtime, o.channel, v);
        },
        o);
    // After this line the result holds either a manifest, fresh or cached, or the error to record,
    // so the code below need not know which source answered.
    if (!m.ok()) m = VerifiedCachedRequiredCLIManifest(id, runtime, m.error(), o);
    KitCLIRequirement r;
    r.ID = id;
    if (m.ok()) {
      r.Required = m->RequiredCLIVersion;
      r.KitChannel = m->Channel;
    } else {
      r.Err = Errorf("update: resolve remote kit {}: {}", id, m.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> RemoteRequiredCLIVersion(const ctx::Context& ctx,
                                             const std::vector<std::string>& ids,
                                             const IncomingOptions& o) {
  ZV_ASSIGN_OR_RETURN(std::vector<KitCLIRequirement> reqs, RemoteKitCLIRequirements(ctx, ids, o));
  std::string out;
  for (const KitCLIRequirement& r : reqs) {
    if (r.Err) {
      // A kit whose error the update would pass over as a skipped row must not block finding the
      // version for the rest. Any other failure ends the call, since a maximum taken without that
      // kit could be too low.
      if (TreeSkipRow(r.ID, o.runtime, o.version, r.Err).second) continue;
      return r.Err;
    }
    out = Higher(out, r.Required);
  }
  return out;
}

// Reduces the probe's answer to a version and a channel. An empty version means no usable
// candidate, and the channel is passed on in every case so that messages can name it.
Result<KitOnlyCandidate> ProbeKitOnlyCandidate(const ctx::Context& ctx,
                                               const binaryupdate::LifecycleOptions& o,
                                               const KitCLIServices& svc) {
  if (!svc.probeLifecycleCLI) return Error::New("update: no lifecycle probe");
  binaryupdate::LifecycleOptions probe;
  // Only these two options reach the probe; whatever else the caller set is left behind.
  probe.CurrentVersion = o.CurrentVersion;
  probe.Channel = o.Channel;
  ZV_ASSIGN_OR_RETURN(binaryupdate::LifecycleProbe p, svc.probeLifecycleCLI(ctx, probe));
  if (p.State == "update-available") return KitOnlyCandidate{p.LatestVersion, p.Channel};
  if (p.State == "current") {
    // When the CLI is already current the newest known version is still wanted for the messages,
    // so the running version stands in if the probe names none.
    std::string v = !Trimmed(p.LatestVersion).empty()      ? p.LatestVersion
                    : !Trimmed(o.CurrentVersion).empty() ? o.CurrentVersion
                                                           : "";
    return KitOnlyCandidate{v, p.Channel};
  }
  return KitOnlyCandidate{"", p.Channel};
}

// The service's own requirement lookup replaces the registry one when it is set. A failed probe
// does not fail this call; it becomes the reason given for each kit that needed a newer CLI.
Result<KitOnlyLifecycle> ResolveKitOnlyLifecycle(const ctx::Context& ctx,
                                                 const std::string& running,
                                                 const std::string& cli_channel,
                                                 const std::vector<std::string>& ids,
                                                 const IncomingOptions& o,
                                                 const KitCLIServices& svc) {
  ZV_ASSIGN_OR_RETURN(std::vector<KitCLIRequirement> reqs,
                      svc.remoteKitCLIRequirements ? svc.remoteKitCLIRequirements(ctx, ids, o)
                                                   : RemoteKitCLIRequirements(ctx, ids, o));
  std::vector<std::string> unreadable;
  std::vector<KitCLIRequirement> readable;
  int unmet = 0;
  for (const KitCLIRequirement& r : reqs) {
    if (r.Err) {
      // A kit whose requirement could not be read is neither met nor unmet. It does not trigger a
      // probe and is not reported as unsatisfiable, but is passed on at the end of the go-on list.
      unreadable.push_back(r.ID);
      continue;
    }
    readable.push_back(r);
    unmet += !KitCLISatisfied(running, r.Required);
  }
  KitOnlyLifecycle out;
  KitOnlyCandidate candidate;
  Error probe_err;
  // When the running CLI meets every known requirement, no probe is made.
  if (unmet > 0) {
    binaryupdate::LifecycleOptions po;
    po.CurrentVersion = running;
    po.Channel = cli_channel;
    auto probed = ProbeKitOnlyCandidate(ctx, po, svc);
    out.probed = true;
    if (probed.ok())
      candidate = *probed;
    else
      probe_err = probed.error();
  }
  KitCLIPartition part = PartitionKitCLIRequirements(running, candidate.version, readable);
  part.probed = out.probed;
  for (KitCLIRequirement& r : part.unsatisfiable) {
    // A failed probe leaves the candidate empty, so every unmet kit is in this group. Its message
    // must say that the check failed, not that no newer zv exists.
    if (probe_err) {
      r.Err = Errorf("requires zv >= {}, and checking for a newer zv failed: {}",
                     Trimmed(r.Required), probe_err);
      continue;
    }
    // A manifest that names no channel is taken to come from the one this run asked for.
    if (Trimmed(r.KitChannel).empty()) r.KitChannel = Trimmed(o.channel);
    r.CLIChannel = candidate.channel;
    r.NewestCLI = candidate.version;
  }
  for (const KitCLIRequirement& r : part.satisfied) out.goOn.push_back(r.ID);
  for (const KitCLIRequirement& r : part.candidateSatisfied) out.goOn.push_back(r.ID);
  // The order is kits that are ready, then those waiting for the new CLI, then the unreadable
  // ones, so it can differ from the order of the ids passed in.
  out.goOn.insert(out.goOn.end(), unreadable.begin(), unreadable.end());
  if (part.needsCandidate) out.updateFirstTo = MaxCandidateSatisfiedRequired(part);
  out.unsatisfiable = std::move(part.unsatisfiable);
  return out;
}

std::vector<GlobalKitUpdateResult> UnsatisfiableKitResults(
    const std::vector<KitCLIRequirement>& reqs, const std::string& scope_prefix) {
  std::string prefix = Trimmed(scope_prefix);
  // The prefix is placed directly before `--yes` in the rerun command, so it must bring its own
  // space: `--global` gives `zv update --global --yes --kits demo`.
  if (!prefix.empty()) prefix += " ";
  std::vector<GlobalKitUpdateResult> rows;
  for (const KitCLIRequirement& r : reqs) {
    ErrorGuidance g = UnsatisfiableKitGuidance(prefix, r.ID, r.Required, r.Err,
                                                          r.KitChannel, r.CLIChannel, r.NewestCLI);
    GlobalKitUpdateResult row;
    row.Kit = r.ID;
    row.Status = "failed";
    row.Why = row.Error = g.Why;
    row.Next = g.Next;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Goes from the least known to the most, each return using what is established by then: a recorded
// error, no requirement, no CLI channel or newest version, no kit channel, equal channels, and
// finally different ones. A new case must come after the checks for the values it prints, or the
// text will have gaps.
ErrorGuidance UnsatisfiableKitGuidance(const std::string& rerun_prefix,
                                                  const std::string& kit,
                                                  const std::string& required, const Error& err,
                                                  const std::string& kit_channel,
                                                  const std::string& cli_channel,
                                                  const std::string& newest_cli) {
  const std::string rerun = fmt::format("zv update {}--yes --kits {}", rerun_prefix, kit);
  const std::string def = fmt::format(
      "upgrade the CLI to a release that satisfies this kit, then re-run only this destination: "
      "`{}`",
      rerun);
  if (err) return {err.Message(), def};
  const std::string req = Trimmed(required), kch = Trimmed(kit_channel),
                    cch = Trimmed(cli_channel), newest = Trimmed(newest_cli);
  if (req.empty()) return {"CLI candidate does not satisfy this kit's required CLI version", def};
  std::string why = !kch.empty() ? fmt::format("the {} {} kit requires zv >= {}", kch, kit, req)
                                 : "requires zv >= " + req;
  if (cch.empty() || newest.empty()) return {why, def};
  // For kit `demo` from beta that needs 2.0.0, with 1.9.0 the newest stable, the text reads: the
  // beta demo kit requires zv >= 2.0.0; the newest stable build of zv is 1.9.0.
  why = fmt::format("{}; the newest {} build of zv is {}", why, cch, newest);
  if (kch.empty()) return {why, def};
  // On the same channel the newest build has already been found too old, so switching would not
  // help and the advice is to wait.
  if (kch == cch)
    return {fmt::format("{}, so no {} build satisfies this kit yet", why, cch),
            fmt::format("wait for the next {} release of zv, then re-run only this destination: "
                        "`{}`",
                        cch, rerun)};
  // With a prefix a single update command carries the channel. Without one the user gets two
  // steps, a self-update to the kit's channel and then the plain rerun.
  const std::string install =
      !rerun_prefix.empty()
          ? fmt::format("install the {} CLI build this kit needs: `{} --channel {}`", kch, rerun,
                        kch)
          : fmt::format("install the {} CLI build this kit needs with `zv self-update --channel "
                        "{}`, then re-run `{}`",
                        kch, kch, rerun);
  // Only a CLI on stable or beta is offered the choice of taking the kit from its own channel. On
  // any other channel the sole advice is to install the build the kit needs.
  if (cch == "stable" || cch == "beta")
    return {why, fmt::format("your CLI follows the {} channel but this kit comes from {}; take "
                             "the kit from {} (later updates of this kit follow {}): `{} "
                             "--channel {}`, or {}",
                             cch, kch, cch, cch, rerun, cch, install)};
  return {why, fmt::format("your CLI follows the {} channel but this kit comes from {}; {}", cch,
                           kch, install)};
}

}  // namespace zv::kitupdate
