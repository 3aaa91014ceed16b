// The records `zv versions` reports and the cache of latest versions behind
// them: what is installed here (the running executable, the kit install
// records the command hands in, the skills found under the install root),
// the one Output document that folds the latest known versions into them,
// and the registry cache, <home>/cache/registry/index.json, which lets a
// later run show a last-known latest version when the network or the
// registry is unavailable, and says how old that knowledge is.
//
// The package makes no network request. The cache file takes no lock: it is
// only ever replaced by renaming a complete temporary file over it, so a
// reader sees the old or the new file whole, and of two merging processes
// the later rename wins.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::versions {

using Clock = std::chrono::system_clock;
using Opt = std::optional<std::string>;

struct BinaryInfo {
  std::string Version, Commit, Date;
  std::string Latest;
  std::string Channel;        // left out of JSON when empty
  std::string ChannelSource;  // left out of JSON when empty
  std::string CheckState;
  std::string VersionState;

  json::Value ToJSON() const;
};

// One installed destination of one kit.
struct KitInfo {
  std::string Kit, Runtime, Scope, DeliveryMode, Destination;
  Opt SourceVersion, RegistryVersion, AvailableVersion, Origin, Channel, ChannelSource,
      RequiredCLIVersion, EmittedByCLI;
  bool ReceiptRecorded = false;
  std::string Health;
  Opt LastEmit;
  std::string CheckState, VersionState, Compatibility;

  json::Value ToJSON() const;
};

struct SkillInfo {
  std::string Kit, Name, Version;
  json::Value ToJSON() const;
};

struct RegistryMeta {
  std::string CachedAt;
  bool Stale = false;
  std::string StaleAge;  // left out when empty
  std::string CheckState;
  std::string Reason;  // left out when empty

  json::Value ToJSON() const;
};

struct Output {
  int SchemaVersion = 2;
  BinaryInfo Binary;
  std::vector<KitInfo> Kits;
  std::vector<SkillInfo> Skills;
  RegistryMeta Registry;

  json::Value ToJSON() const;
};

struct Collector {
  std::string Version, Commit, Date;
  std::vector<KitInfo> Kits;
  std::string InstallRoot;  // "" : no skills
};

struct Collected {
  BinaryInfo Binary;
  std::vector<KitInfo> Kits;
  std::vector<SkillInfo> Skills;
  Error Err;  // the skill scan's, wrapped "versions: collect skills: %w"
};

// The local records: the executable's from the build values (blank ones
// become "dev", "none", "unknown"), copies of the kit records with their
// empty states filled, and the skills under the install root sorted by
// kit/name.
Collected CollectLocal(const ctx::Context& ctx, const Collector& c);
// Formerly collectSkills.
std::vector<SkillInfo> CollectSkills(const std::string& root, Error* err);

// Whether a version means a development build: empty or "dev" after
// trimming, in any case.
bool IsDevVersion(std::string_view v);

// Cache keys.
std::string BinaryKey(std::string_view channel);  // "binary|channel:<c>"
std::string KitKey(std::string_view kit, std::string_view runtime, std::string_view channel);
inline constexpr std::string_view kRequiredCLISuffix = "|required_cli";
// A key of the older one-per-kit layout ("kit:" without "|runtime:").
bool IsLegacyKitCacheKey(std::string_view key);

struct CachedOutcome {
  std::string Version;
  std::string RequiredCLI;
  Clock::time_point FetchedAt{};
  std::string CheckState;
  bool Stale = false;
};

// What Read gives.
struct CacheRead {
  std::map<std::string, std::string> Versions;
  std::map<std::string, CachedOutcome> Outcomes;
  Clock::time_point FetchedAt{};
  bool Stale = false;
  std::chrono::nanoseconds StaleBy{0};
  bool OK = false;  // a usable file was read
};

// What a run learned, merged by MergeFresh.
struct FreshOutcome {
  std::string Version;
  std::string RequiredCLI;
  std::optional<Clock::time_point> FetchedAt;
  std::string CheckState;
};

struct RegistryCache {
  std::string Dir;
  std::chrono::nanoseconds TTL{std::chrono::hours(1)};
  // The clock the cache measures ages and writes times by.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };

  // Never fails: a missing, unreadable or undecodable file, or one whose
  // fetched_at is not RFC 3339, is no cache.
  CacheRead Read() const;
  // Merges into index.json (folder made 0750, the file replaced by the
  // rename of a complete "index-*.json.tmp"); after any failure the old
  // file is unchanged and no temporary is left.
  Error MergeFresh(const std::map<std::string, std::string>& fresh_versions,
                   const std::map<std::string, FreshOutcome>& fresh_outcomes) const;
};

// $ZOLVANE_HOME/cache/registry, else ~/.zolvane/cache/registry; "versions:
// resolve home: %w" when neither is known.
Result<RegistryCache> NewRegistryCache(std::chrono::nanoseconds ttl);

// Folds the latest-versions map (or none) and the cache read into the
// records; the kit records' AvailableVersion is updated in place.
Output BuildOutput(std::vector<KitInfo>& kits, const std::vector<SkillInfo>& skills,
                   const std::map<std::string, std::string>* latest, const BinaryInfo& binary,
                   const CacheRead& cache);

// "59s", "59m", "1h", "1h1m", "26h30m": whole units, fractions cut off.
std::string HumanDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC, seconds precision, "Z".
std::string FormatUTC(Clock::time_point t);

}  // namespace zv::versions
