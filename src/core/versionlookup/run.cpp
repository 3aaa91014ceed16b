/*
 * Runs the version report from start to end. RunVersions collects the local installs, picks the
 * release channel, reads the cache, asks LookupLatest, stores the fresh answers and builds the
 * output. ApplyLookupState then works on that output, since it fills in states on kits that must
 * already be there. The small comparison functions turn versions and check states into the words
 * of the report, answering unknown where the evidence does not allow a comparison.
 */
#include <unistd.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/versionlookup/versionlookup.h"
#include "platform/env/env.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/config/config.h"

namespace zv::versionlookup {

namespace {

using versions::IsDevVersion;
using versions::KitInfo;

// Blank text becomes an absent value, so later tests for presence also cover fields holding only
// spaces.
versions::Opt Trimmed(const std::string& v) {
  const std::string t(strutil::TrimSpace(v));
  return t.empty() ? versions::Opt() : versions::Opt(t);
}

// Yields an empty string when the folder cannot be read or its path does not fit the buffer.
std::string WorkingDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) == nullptr ? "" : std::string(buf);
}

// The cache of a run, or none when no folder can be found.
std::optional<versions::RegistryCache> BuildCache(std::chrono::nanoseconds ttl,
                                                  const RunOptions& o) {
  // A zero or negative lifetime falls back to one hour rather than making a cache that expires at
  // once.
  if (ttl <= std::chrono::nanoseconds(0)) ttl = std::chrono::hours(1);
  if (!o.CacheDir.empty()) {
    versions::RegistryCache c;
    c.Dir = o.CacheDir;
    c.TTL = ttl;
    return c;
  }
  auto c = versions::NewRegistryCache(ttl);
  // Having no cache is not an error: RunVersions then works from an empty read and stores nothing.
  if (!c.ok()) return std::nullopt;
  return *c;
}

// Stands in for ApplyLookupState when no lookup was made, so nothing claims to be current or
// compatible.
void MarkLocal(versions::Output& out) {
  out.Binary.CheckState = "not_checked";
  out.Binary.VersionState = IsDevVersion(out.Binary.Version) ? "dev" : "unknown";
  for (KitInfo& k : out.Kits) {
    k.CheckState = "not_checked";
    k.VersionState = IsDevVersion(k.SourceVersion.value_or("")) ? "dev" : "unknown";
    k.Compatibility = "unknown";
  }
}

}  // namespace

// The environment variable wins over the home folder. With neither, the result is empty.
std::string ResolveInstallRoot() {
  if (std::string dir = env::Get("ZOLVANE_PLUGIN_DIR"); !dir.empty()) return dir;
  const std::string home = env::UserHome();
  return home.empty() ? "" : pathx::Join({home, ".claude", "plugins"});
}

// The check fields start as unchecked and unknown; a record says what is installed, not whether it
// is up to date.
KitInfo KitInfoFromRecord(const installtxn::InstallRecord& r) {
  KitInfo k;
  k.Kit = r.Kit;
  k.Runtime = r.Runtime;
  k.Scope = r.Scope;
  k.DeliveryMode = r.DeliveryMode;
  k.Destination = r.Destination;
  k.ReceiptRecorded = r.ReceiptRecorded;
  k.SourceVersion = Trimmed(r.SourceVersion);
  k.RegistryVersion = Trimmed(r.RegistryVersion);
  k.Origin = Trimmed(r.Origin);
  k.Channel = Trimmed(r.Channel);
  k.ChannelSource = Trimmed(r.ChannelSource);
  k.RequiredCLIVersion = Trimmed(r.RequiredCLIVersion);
  k.EmittedByCLI = Trimmed(r.EmittedByCLI);
  k.LastEmit = Trimmed(r.LastEmit);
  k.Health = r.Health.empty() ? "unknown" : r.Health;
  k.CheckState = "not_checked";
  k.VersionState = "unknown";
  k.Compatibility = "unknown";
  return k;
}

// A missing home or unreadable configuration only leaves the preference empty. If the channel
// cannot be resolved from that and the running version, stable is used, so a bad setting does not
// fail the run.
binaryupdate::ChannelChoice BinaryChannel(const RunOptions& o) {
  std::string preference;
  const std::string home = env::ProductHome();
  if (!home.empty()) {
    if (auto path = config::ConfigPathForZolvaneHome(home); path.ok()) {
      if (auto cfg = config::LoadConfig(*path); cfg.ok()) preference = cfg->Updates.Channel;
    }
  }
  auto ch = binaryupdate::ResolveCLIChannel("", false, preference, o.Version);
  if (!ch.ok()) return {"stable", "default"};
  return *ch;
}

std::string CompareVersionState(const std::string& installed, const std::string& available,
                                const std::string& check_state) {
  if (IsDevVersion(installed)) return "dev";
  if (check_state != "checked" || !versioncmp::IsValid(installed) ||
      !versioncmp::IsValid(available))
    return "unknown";
  const int c = versioncmp::Compare(available, installed);
  return c > 0 ? "update_available" : c < 0 ? "ahead" : "current";
}

// Compares the recorded registry version, not the source version, and only for kits of remote
// origin. The source version serves just to recognise a dev kit.
std::string KitVersionState(const std::string& check_state, const KitInfo& k) {
  if (IsDevVersion(k.SourceVersion.value_or(""))) return "dev";
  if (check_state == "checked" && k.Origin.value_or("") == "remote" && k.RegistryVersion &&
      k.AvailableVersion)
    return CompareVersionState(*k.RegistryVersion, *k.AvailableVersion, check_state);
  return "unknown";
}

// No stated requirement gives unknown, not satisfied. A dev executable meets any stated one.
// Executable 1.2.0 with 1.3.0 required gives requires_upgrade, and equal versions are satisfied.
std::string CompatibilityFor(const std::string& executable, const std::string& required) {
  if (strutil::TrimSpace(required).empty()) return "unknown";
  if (IsDevVersion(executable)) return "satisfied";
  if (!versioncmp::IsValid(executable) || !versioncmp::IsValid(required)) return "unknown";
  return versioncmp::Compare(executable, required) < 0 ? "requires_upgrade" : "satisfied";
}

// Sets the states of the executable and the kits, then sums them up in one registry state and one
// reason.
void ApplyLookupState(versions::Output& out, const OutcomeMap& outcomes,
                      const LookupOutcome& binary, const versions::CacheRead& cache) {
  versions::BinaryInfo& b = out.Binary;
  if (IsDevVersion(b.Version)) {
    b.CheckState = "not_checked";
    b.VersionState = "dev";
  } else {
    b.CheckState = binary.CheckState.empty() ? "not_checked" : binary.CheckState;
    b.VersionState = CompareVersionState(b.Version, b.Latest, b.CheckState);
  }
  bool any_checked = binary.CheckState == "checked";
  bool any_failed = binary.CheckState == "failed";
  bool any_offline = binary.CheckState == "offline";
  bool any_stale = false;
  std::string reason = binary.Reason;
  for (KitInfo& k : out.Kits) {
    auto it = outcomes.find(versions::KitKey(k.Kit, k.Runtime, k.Channel.value_or("")));
    // No outcome means the kit was neither asked about nor found in the cache.
    if (it == outcomes.end()) {
      k.CheckState = "not_checked";
      k.VersionState = IsDevVersion(k.SourceVersion.value_or("")) ? "dev" : "unknown";
      k.Compatibility = "unknown";
      continue;
    }
    const LookupOutcome& o = it->second;
    // The available version must be set before KitVersionState runs, because that function
    // compares against it.
    if (!o.Version.empty()) k.AvailableVersion = Trimmed(o.Version);
    k.CheckState = o.CheckState.empty() ? "not_checked" : o.CheckState;
    k.Compatibility = CompatibilityFor(b.Version, o.RequiredCLI);
    k.VersionState = KitVersionState(k.CheckState, k);
    any_stale = any_stale || k.CheckState == "stale";
    any_failed = any_failed || k.CheckState == "failed";
    any_checked = any_checked || k.CheckState == "checked";
    any_offline = any_offline || k.CheckState == "offline";
    // The first reason found is kept: the executable's, then the kits' in output order.
    if (reason.empty()) reason = o.Reason;
  }
  versions::RegistryMeta& r = out.Registry;
  // One checked answer outweighs failures and offline answers. One failed and one offline with
  // none checked gives failed. When no case applies, the state set by BuildOutput stands.
  if (any_failed && !any_checked) {
    r.CheckState = "failed";
  } else if (any_offline) {
    if (any_checked) {
      r.CheckState = "checked";
      r.Stale = false;
    } else {
      r.CheckState = "offline";
    }
  } else if (any_checked) {
    r.CheckState = "checked";
    r.Stale = false;
  } else if (any_stale || (cache.OK && cache.Stale)) {
    r.CheckState = "stale";
    r.Stale = true;
  }
  if (r.Reason.empty()) r.Reason = reason;
}

Result<RunResult> RunVersions(const ctx::Context& ctx, const RunOptions& o) {
  RunResult res;
  versions::Collected local;
  // The inventory is not read here, and the collector gets neither kits nor an install root.
  if (o.RemoteOnly) {
    versions::Collector c{o.Version, o.Commit, o.Date, {}, ""};
    local = versions::CollectLocal(ctx, c);
  } else {
    const std::string project = o.ProjectDir.empty() ? WorkingDir() : o.ProjectDir;
    installtxn::InventoryResult inv = o.Inventory ? o.Inventory(project) : installtxn::InventoryResult{};
    versions::Collector c{o.Version, o.Commit, o.Date, {}, o.InstallRoot};
    for (const installtxn::InstallRecord& r : inv.records) c.Kits.push_back(KitInfoFromRecord(r));
    local = versions::CollectLocal(ctx, c);
    if (local.Err) return local.Err.WithExitCode(1);
    res.Warnings = std::move(inv.warnings);
  }
  const binaryupdate::ChannelChoice ch = BinaryChannel(o);
  local.Binary.Channel = ch.channel;
  local.Binary.ChannelSource = ch.source;

  // Returns before the cache is opened or a lookup starts, so this mode touches neither.
  if (o.LocalOnly) {
    res.Out = versions::BuildOutput(local.Kits, local.Skills, nullptr, local.Binary, {});
    MarkLocal(res.Out);
    res.Out.Registry.CheckState = "not_checked";
    if (!res.Warnings.empty()) res.Out.Registry.Reason = res.Warnings.front();
    return res;
  }

  std::optional<versions::RegistryCache> cache = BuildCache(o.CacheTTL, o);
  versions::CacheRead read = cache ? cache->Read() : versions::CacheRead{};
  LatestLookup found = LookupLatest(ctx, ch.channel, local.Kits, o, read);
  if (cache) {
    LatestMap fresh_versions;
    std::map<std::string, versions::FreshOutcome> fresh;
    const auto now = versions::Clock::now();
    // Only fresh answers are written back. Storing a stale one with the current time would make
    // old data look newly checked.
    if (found.Binary.Fresh && !found.Binary.Version.empty()) {
      const std::string key = versions::BinaryKey(ch.channel);
      fresh_versions[key] = found.Binary.Version;
      fresh[key] = {found.Binary.Version, "", now, found.Binary.CheckState};
    }
    for (const auto& [key, out] : found.Outcomes) {
      if (!out.Fresh || out.Version.empty()) continue;
      fresh_versions[key] = out.Version;
      if (!out.RequiredCLI.empty())
        fresh_versions[key + std::string(versions::kRequiredCLISuffix)] = out.RequiredCLI;
      fresh[key] = {out.Version, out.RequiredCLI, now, out.CheckState};
    }
    if (!fresh.empty()) {
      (void)cache->MergeFresh(fresh_versions, fresh);
      // Read again so that the output is built from the merged cache; a failed merge is ignored
      // and the run goes on.
      read = cache->Read();
    }
  }
  res.Out = versions::BuildOutput(local.Kits, local.Skills, &found.Latest, local.Binary, read);
  ApplyLookupState(res.Out, found.Outcomes, found.Binary, read);
  // An inventory warning is shown only when the lookups gave no reason of their own.
  if (res.Out.Registry.Reason.empty() && !res.Warnings.empty())
    res.Out.Registry.Reason = res.Warnings.front();
  return res;
}

}  // namespace zv::versionlookup
