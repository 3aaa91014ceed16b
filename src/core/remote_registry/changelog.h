// The signed changelog catalogs of the release host: the channel's
// changelog catalog (per release, one note per target: the CLI, the desktop
// app and the two public kits), the older release catalog (one note per
// release) it falls back to, their Ed25519 signatures, the cache of verified
// copies, and the listing that filters and orders them. The documents and
// the host layout are described in docs/release-protocol.md.
//
// Nothing is shown before it verifies: a catalog must carry a valid
// signature by a trusted release key and must not have expired when it is
// fetched; a note body must match the digest the signed catalog gives. A
// cached catalog is verified again when it is read (its expiry then only
// makes it stale), and a cached body is checked against the digest again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/binaryupdate/document.h"

namespace zv::remote_registry {

// "invalid release catalog": every refusal of the listing's input and
// every rejected catalog wraps it.
const Error& ErrInvalidReleaseCatalog();

inline constexpr std::string_view kChangelogCatalogSchema = "changelog-catalog.v1";
inline constexpr std::string_view kReleaseCatalogSchema = "release-catalog.v1";
// Largest catalog and note body accepted.
inline constexpr int64_t kMaxCatalogBytes = 4LL << 20;
inline constexpr int64_t kMaxChangelogBodyBytes = 1LL << 20;

struct ChangelogComponentInfo {
  std::string Target;
  std::string Summary;
  std::string BodyURL;
  std::string Body;  // the verified note, only when bodies were asked for
};

struct ChangelogReleaseInfo {
  std::string Version;
  std::string Channel;
  binaryupdate::TimePoint PublishedAt;  // with the offset the catalog gave
  std::vector<ChangelogComponentInfo> Components;
};

struct ChangelogListInfo {
  std::string Status;  // "current" or "unknown"
  std::string Reason;
  std::string Channel;
  std::vector<ChangelogReleaseInfo> Releases;
  binaryupdate::TimePoint FetchedAt;  // unset when nothing was fetched
  bool Stale = false;
  std::string Source;
  std::string Completeness;  // "complete", "partial" or "unavailable"

  // "status", "reason" (left out when empty), "channel", "releases",
  // "fetchedAt", "stale", "source", "completeness".
  json::Value ToJSON() const;
};

struct ChangelogOptions {
  std::string CurrentVersion;
  std::string Channel;   // "" is ChangelogChannelFor("", CurrentVersion)
  std::string BaseURL;   // "" is $ZOLVANE_CHANGELOG_CATALOG_URL, else the release host
  std::string CacheDir;  // "" uses no cache
  std::vector<std::string> Targets;
  std::string Version;  // exact release (one leading "v" ignored)
  std::string From;     // releases newer than this
  std::string To;       // releases not newer than this
  bool SinceCurrent = false;
  int Limit = 0;  // 0: all
  bool Full = false;
  // Read cached catalogs and bodies, never store a changelog catalog or
  // body (the older release catalog keeps its own cache either way).
  bool ReadOnlyCache = false;
  // The trusted keys; empty: binaryupdate::PublicKeysFromEnv().
  binaryupdate::PublicKeys Keys;
};

// The configured channel when it is "stable" or "beta" (any case; "dev"
// counts as none), else the build's release channel, else "stable".
std::string ChangelogChannelFor(std::string_view configured, std::string_view version);

// The canonical targets ("cli", "app", "kit-torvik", "kit-velcana") that the
// comma-separated items select, in that order; no item selects all four.
// Fails with "invalid changelog target: <item>".
Result<std::vector<std::string>> ChangelogTargets(const std::vector<std::string>& items);

// Fails only for an unsupported channel ("invalid release catalog:
// unsupported changelog channel %q") or target; every fetch problem becomes
// the result's status and reason.
Result<ChangelogListInfo> ListChangelogs(const ctx::Context& ctx, const ChangelogOptions& opts);

// One release of the channel's release catalog, as the version pickers
// show it.
struct ReleaseInfo {
  std::string Version;
  std::string Name;  // "Zolvane <version>"
  std::string ReleaseURL;
  std::string ManifestURL;
  std::string ChangelogURL;
  std::string ChangelogSHA256;
  std::string Channel;
  binaryupdate::TimePoint PublishedAt;
  std::string SourceCommit;
  bool Prerelease = false;
  std::string Body;  // the verified notes, only when bodies were asked for
};

struct ReleasesInfo {
  std::string Status;  // "current" or "unknown"
  std::string Reason;
  std::string Channel;
  std::vector<ReleaseInfo> Releases;
  binaryupdate::TimePoint GeneratedAt;
  binaryupdate::TimePoint FetchedAt;
  bool Stale = false;
  std::string Source;
};

inline constexpr int kMaxListedReleases = 50;

struct ReleaseListOptions {
  std::string CurrentVersion;
  std::string Channel;   // normalised by NormalizeChannel
  std::string BaseURL;   // "" as for ListChangelogs
  std::string CacheDir;  // "" uses no cache
  int Limit = 0;         // 0 or above kMaxListedReleases: kMaxListedReleases
  bool FetchBodies = false;
  binaryupdate::PublicKeys Keys;  // empty: binaryupdate::PublicKeysFromEnv()
};

// "stable" or "beta" for those words in any case and with blanks, else
// "stable".
std::string NormalizeChannel(std::string_view channel);

// The released versions of the channel's release catalog in catalog order:
// fetched and verified, then cached; the cached copy (stale) when the
// fetch fails. With ZV_UPDATER_DISABLED=1: "unknown", "updater_disabled".
// Without any catalog: "current" with "release_catalog_not_found" when the
// stable catalog is not published, else "unknown" with
// "release_catalog_unavailable". A body that cannot be had sets
// "changelog_unavailable". Never fails.
ReleasesInfo ListReleases(const ctx::Context& ctx, const ReleaseListOptions& opts);

// <root>/changelog/<channel>/changelog-catalog.json and
// <root>/channels/<channel>/release-catalog.json.
std::string ChangelogCatalogURL(std::string_view root, std::string_view channel);
std::string ReleaseCatalogURL(std::string_view root, std::string_view channel);

// One served catalog of the given schema (kChangelogCatalogSchema or
// kReleaseCatalogSchema) for channel, decoded, verified against keys and
// checked, with its releases in catalog order (bodies not fetched; a
// release of the older catalog is one component of target "all"). With
// check_expiry a catalog past its expiresAt is refused.
Result<std::vector<ChangelogReleaseInfo>> VerifyCatalog(std::string_view bytes,
                                                        std::string_view schema,
                                                        std::string_view channel,
                                                        const binaryupdate::PublicKeys& keys,
                                                        bool check_expiry);

// A catalog document signed with the 64-byte Ed25519 secret key: the
// "signature" member is replaced by {"algorithm", "keyId", "value"} over
// the canonical form of every other member. For release tooling and tests.
Result<json::Value> SignCatalog(const json::Value& doc, std::string_view private_key,
                                std::string_view key_id);

}  // namespace zv::remote_registry
