/*
 * Answers the page's questions about published releases from two sources: the release list behind
 * ListReleaseVersions, and the changelog catalog behind ListChangelogReleases and
 * GetReleaseChangelog. A call parses its request, works out the channel and registry from the
 * request and the saved settings, asks remote_registry, and copies the answer into a response
 * whose ToJSON drops most empty texts. A catalog that cannot be used is no error to the page but a
 * response with a status and a reason; a malformed request does fail the call. Settings are read
 * anew on each request.
 */
#include "gui/api/releases.h"

#include <utility>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/remote_registry/changelog.h"
#include "gui/api/desktoplog.h"
#include "state/backups/rollback_journal.h"
#include "state/config/config.h"
#include "state/versions/versions.h"

namespace zv::api {

namespace {

// Both the most releases one changelog listing asks for and the number used when the request names
// none.
constexpr int kMaxChangelogReleases = 20;

// An unset time gives an empty text, which Opt then leaves out of the JSON. The cast cuts off what
// the clock cannot hold: with ticks of 100 ns, 1,250 ns becomes 12 ticks.
std::string FormatTime(const binaryupdate::TimePoint& t) {
  if (!t.set) return "";
  return versions::FormatUTC(versions::Clock::time_point(
      std::chrono::duration_cast<versions::Clock::duration>(
          std::chrono::nanoseconds(t.UnixNanos()))));
}

// Makes "no value" and "empty" the same for the page: the key is missing in both cases.
void Opt(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

// Missing and null both read as empty, but a value of another type is an error that names the key
// rather than a silent blank.
Result<std::string> OptString(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return Errorf("updater: {} must be a string", key);
  return m->as_string();
}

// The settings as the updater reads them; empty when they cannot be read.
AutoUpdateSettingsDTO Settings(const UpdaterAPI& api) {
  Result<AutoUpdateSettingsDTO> s = api.GetAutoUpdateSettings();
  return s.ok() ? *s : AutoUpdateSettingsDTO{};
}

// updates.channel as stored, "" when the configuration cannot be read.
std::string StoredUpdateChannel(const UpdaterAPI& api) {
  Result<std::string> path = config::ConfigPathForZolvaneHome(api.Fields().ZolvaneHome);
  if (!path.ok()) return "";
  Result<config::Config> cfg = config::LoadConfig(*path);
  return cfg.ok() ? cfg->Updates.Channel : "";
}

std::string CacheDir(const UpdaterAPI& api, const char* name) {
  const std::string& home = api.Fields().ZolvaneHome;
  // A blank home gives an empty string instead of a path made of the cache folder and name alone.
  if (strutil::TrimSpace(home).empty()) return "";
  return pathx::Join({home, "cache", name});
}

// The request wins, trimmed but otherwise as written. Only a blank one falls back to a channel
// derived from the stored setting and the running version.
std::string ChangelogChannel(const UpdaterAPI& api, const std::string& requested) {
  std::string c(strutil::TrimSpace(requested));
  if (!c.empty()) return c;
  return remote_registry::ChangelogChannelFor(StoredUpdateChannel(api),
                                              api.Fields().CurrentVersion);
}

// The request's target as changelog filters; no filter lists every target.
std::vector<std::string> ChangelogFilter(const std::string& target, const std::string& kit) {
  if (target == "app" || target == "cli") return {target};
  // Target "kit" with kit "abc" filters on "abc". With a blank kit it falls through to the empty
  // filter at the end, as an unknown target does.
  if (target == "kit" && !kit.empty()) return {kit};
  if (target == "kits") return {"kits"};
  return {};
}

Result<remote_registry::ChangelogListInfo> Changelogs(const UpdaterAPI& api,
                                                      const std::string& channel,
                                                      const std::string& target,
                                                      const std::string& kit,
                                                      const std::string& version, int limit,
                                                      bool bodies = true) {
  // Settings that cannot be read count as empty ones here, so the query still goes out instead of
  // failing.
  const AutoUpdateSettingsDTO settings = Settings(api);
  remote_registry::ChangelogOptions o;
  o.CurrentVersion = api.Fields().CurrentVersion;
  o.Channel = channel;
  o.BaseURL = backups::UnpinnedRegistryURL(settings.RegistryURL);
  o.CacheDir = CacheDir(api, "changelog");
  o.Targets = ChangelogFilter(target, kit);
  o.Version = version;
  o.Limit = limit;
  o.Full = bodies;
  return remote_registry::ListChangelogs(ctx::Context::Background(), o);
}

// Releases stays empty, and ToJSON still writes it as an empty list, so the page can walk a
// fallback like any other answer.
ReleasesResponseDTO ReleasesFallback(std::string reason, std::string channel) {
  ReleasesResponseDTO d;
  d.Status = "unknown";
  d.Reason = std::move(reason);
  d.Channel = std::move(channel);
  d.Source = "r2";
  return d;
}

}  // namespace

Result<ReleaseListRequestDTO> ReleaseListRequestDTO::FromJSON(const json::Value& v) {
  ReleaseListRequestDTO d;
  // No request at all is valid and means the defaults throughout. Bodies is not read from the JSON
  // either, so for calls from the page it keeps its default.
  if (v.is_null()) return d;
  if (!v.is_object()) return Error::New("updater: release request must be an object");
  ZV_ASSIGN_OR_RETURN(d.Target, OptString(v, "target"));
  ZV_ASSIGN_OR_RETURN(d.Kit, OptString(v, "kit"));
  ZV_ASSIGN_OR_RETURN(d.Channel, OptString(v, "channel"));
  if (const json::Value* l = v.Get("limit"); l != nullptr && !l->is_null()) {
    int64_t n = 0;
    if (!l->GetInt64(&n)) return Error::New("updater: limit must be an integer");
    // Clamped before the narrowing to int: -5 becomes 0 and 2,000,000 becomes 1,000,000. What 0
    // means is left to the two listings.
    d.Limit = n < 0 ? 0 : (n > 1000000 ? 1000000 : static_cast<int>(n));
  }
  return d;
}

// NewestWhenBlank is not read here, so the page cannot set it; it is there for callers in C++.
Result<ReleaseChangelogRequestDTO> ReleaseChangelogRequestDTO::FromJSON(const json::Value& v) {
  ReleaseChangelogRequestDTO d;
  if (v.is_null()) return d;
  if (!v.is_object()) return Error::New("updater: changelog request must be an object");
  ZV_ASSIGN_OR_RETURN(d.Target, OptString(v, "target"));
  ZV_ASSIGN_OR_RETURN(d.Kit, OptString(v, "kit"));
  ZV_ASSIGN_OR_RETURN(d.Channel, OptString(v, "channel"));
  ZV_ASSIGN_OR_RETURN(d.Version, OptString(v, "version"));
  return d;
}

// Version, release URL and the prerelease flag are always written; the other members appear only
// when they have text.
json::Value ReleaseDTO::ToJSON() const {
  json::Object o;
  o.Set("version", Version);
  Opt(o, "target", Target);
  Opt(o, "summary", Summary);
  Opt(o, "name", Name);
  o.Set("releaseUrl", ReleaseURL);
  Opt(o, "manifestUrl", ManifestURL);
  Opt(o, "changelogUrl", ChangelogURL);
  Opt(o, "changelogSha256", ChangelogSHA256);
  Opt(o, "channel", Channel);
  Opt(o, "publishedAt", PublishedAt);
  Opt(o, "sourceCommit", SourceCommit);
  o.Set("prerelease", Prerelease);
  Opt(o, "body", Body);
  return json::Value(std::move(o));
}

json::Value ReleasesResponseDTO::ToJSON() const {
  json::Object o;
  json::Array rs;
  for (const ReleaseDTO& r : Releases) rs.push_back(r.ToJSON());
  o.Set("releases", json::Value(std::move(rs)));
  o.Set("status", Status);
  Opt(o, "reason", Reason);
  Opt(o, "channel", Channel);
  Opt(o, "generatedAt", GeneratedAt);
  Opt(o, "fetchedAt", FetchedAt);
  o.Set("stale", Stale);
  Opt(o, "source", Source);
  return json::Value(std::move(o));
}

// Version is written even when empty, as it is in each fallback of GetReleaseChangelog.
json::Value ReleaseChangelogResponseDTO::ToJSON() const {
  json::Object o;
  o.Set("status", Status);
  Opt(o, "reason", Reason);
  o.Set("version", Version);
  Opt(o, "target", Target);
  Opt(o, "channel", Channel);
  Opt(o, "body", Body);
  Opt(o, "publishedAt", PublishedAt);
  Opt(o, "fetchedAt", FetchedAt);
  o.Set("stale", Stale);
  Opt(o, "source", Source);
  return json::Value(std::move(o));
}

ReleasesResponseDTO ListReleaseVersions(const UpdaterAPI& api, const ReleaseListRequestDTO& req) {
  const std::string target(strutil::TrimSpace(req.Target));
  // Only the command line tool has a list here. Another target is turned down before the settings
  // are read or the registry is asked.
  if (!target.empty() && target != "cli")
    return ReleasesFallback("target_not_supported", remote_registry::NormalizeChannel(req.Channel));
  const AutoUpdateSettingsDTO settings = Settings(api);
  std::string channel = remote_registry::NormalizeChannel(req.Channel);
  // The order is request, then saved setting, then whatever NormalizeChannel makes of a blank.
  // With a blank request and "beta" saved, the channel is NormalizeChannel("beta").
  if (strutil::TrimSpace(req.Channel).empty() && !strutil::TrimSpace(settings.Channel).empty())
    channel = remote_registry::NormalizeChannel(settings.Channel);

  remote_registry::ReleaseListOptions o;
  o.CurrentVersion = api.Fields().CurrentVersion;
  o.Channel = channel;
  o.BaseURL = backups::UnpinnedRegistryURL(settings.RegistryURL);
  o.CacheDir = CacheDir(api, "releases");
  // Passed on as it is, 0 included, where ListChangelogReleases puts its own limit in place.
  o.Limit = req.Limit;
  o.FetchBodies = false;
  remote_registry::ReleasesInfo info = remote_registry::ListReleases(ctx::Context::Background(), o);

  ReleasesResponseDTO d;
  // ListReleases reports trouble in Status and Reason rather than as an error, so both are copied
  // through and no fallback is needed.
  d.Status = info.Status;
  d.Reason = info.Reason;
  d.Channel = info.Channel;
  d.GeneratedAt = FormatTime(info.GeneratedAt);
  d.FetchedAt = FormatTime(info.FetchedAt);
  d.Stale = info.Stale;
  d.Source = info.Source;
  for (const remote_registry::ReleaseInfo& r : info.Releases) {
    ReleaseDTO e;
    e.Version = r.Version;
    e.Name = r.Name;
    e.ReleaseURL = r.ReleaseURL;
    e.ManifestURL = r.ManifestURL;
    e.ChangelogURL = r.ChangelogURL;
    e.ChangelogSHA256 = r.ChangelogSHA256;
    e.Channel = r.Channel;
    e.PublishedAt = FormatTime(r.PublishedAt);
    e.SourceCommit = r.SourceCommit;
    e.Prerelease = r.Prerelease;
    e.Body = r.Body;
    d.Releases.push_back(std::move(e));
  }
  return d;
}

ReleasesResponseDTO ListChangelogReleases(const UpdaterAPI& api, const ReleaseListRequestDTO& req) {
  const std::string channel = ChangelogChannel(api, req.Channel);
  // A number outside 1 to 20 gives 20: 5 stays 5, while 0 and 50 both become 20. This is how a
  // request without a limit gets a full list.
  const int limit = req.Limit >= 1 && req.Limit <= kMaxChangelogReleases ? req.Limit
                                                                          : kMaxChangelogReleases;
  Result<remote_registry::ChangelogListInfo> list =
      Changelogs(api, channel, req.Target, req.Kit, "", limit, req.Bodies);
  // Any status but "current" drops the list and answers with the fallback. The catalog's own
  // reason is kept when it gave one, and the general one fills in otherwise.
  if (!list.ok() || list->Status != "current") {
    std::string reason = list.ok() ? list->Reason : "";
    if (reason.empty()) reason = "changelog_catalog_unavailable";
    return ReleasesFallback(std::move(reason), channel);
  }
  ReleasesResponseDTO d;
  d.Status = list->Status;
  d.Reason = list->Reason;
  d.Channel = list->Channel;
  d.FetchedAt = FormatTime(list->FetchedAt);
  d.Stale = list->Stale;
  d.Source = list->Source;
  for (const remote_registry::ChangelogReleaseInfo& r : list->Releases) {
    // Flattens the catalog to one row per component. A release 1.4.0 with components cli and app
    // gives two rows with the same version and date, and one without components gives none.
    for (const remote_registry::ChangelogComponentInfo& c : r.Components) {
      ReleaseDTO e;
      e.Version = r.Version;
      e.Target = c.Target;
      e.Summary = c.Summary;
      e.Name = "Zolvane " + c.Target;
      e.ReleaseURL = c.BodyURL;
      e.ChangelogURL = c.BodyURL;
      e.Channel = r.Channel;
      e.PublishedAt = FormatTime(r.PublishedAt);
      // In semantic versioning a hyphen after the numbers marks a prerelease: "1.5.0-beta.1"
      // counts as one, "1.5.0" does not.
      e.Prerelease = r.Version.find('-') != std::string::npos;
      e.Body = c.Body;
      d.Releases.push_back(std::move(e));
    }
  }
  return d;
}

ReleaseChangelogResponseDTO GetReleaseChangelog(const UpdaterAPI& api,
                                                const ReleaseChangelogRequestDTO& req) {
  const std::string channel = ChangelogChannel(api, req.Channel);
  // Set up first so that each early return hands back the same status, channel and source and
  // differs only in its reason.
  ReleaseChangelogResponseDTO fallback;
  fallback.Status = "unknown";
  fallback.Channel = channel;
  fallback.Source = "r2";
  // A blank version is refused unless the caller asked for the newest. In that case the blank goes
  // on to the catalog and the first release it returns is used.
  if (strutil::TrimSpace(req.Version).empty() && !req.NewestWhenBlank) {
    fallback.Reason = "version_required";
    return fallback;
  }
  // The version goes on untrimmed: the catalog compares it exactly.
  Result<remote_registry::ChangelogListInfo> list =
      Changelogs(api, channel, req.Target, req.Kit, req.Version, 0);
  // Set before the test so that all the failures joined below share one reason.
  fallback.Reason = "changelog_unavailable";
  if (!list.ok() || list->Status != "current" || list->Releases.empty() ||
      list->Releases.front().Components.empty())
    return fallback;
  // The test above has shown that both lists hold something, which front() requires. Only the
  // first release and its first component are used.
  const remote_registry::ChangelogReleaseInfo& r = list->Releases.front();
  const remote_registry::ChangelogComponentInfo& c = r.Components.front();
  // A release that was found but has no text gets a reason of its own, so the page can tell it
  // from a failed lookup.
  if (c.Body.empty()) {
    fallback.Reason = "changelog_body_unavailable";
    return fallback;
  }
  ReleaseChangelogResponseDTO d;
  d.Status = list->Status;
  d.Reason = list->Reason;
  d.Version = r.Version;
  d.Target = c.Target;
  d.Channel = list->Channel;
  d.Body = c.Body;
  d.PublishedAt = FormatTime(r.PublishedAt);
  d.FetchedAt = FormatTime(list->FetchedAt);
  d.Stale = list->Stale;
  d.Source = list->Source;
  return d;
}

// Each lambda holds a shared pointer to api, which keeps it alive as long as the methods are
// bound. Mind the names: the page's ListReleases runs ListChangelogReleases, while the release
// list is bound as ListReleaseVersions.
void AddReleaseCatalogMethods(BoundObject& obj, std::shared_ptr<UpdaterAPI> api) {
  obj.Methods["ListReleaseVersions"] = [api](const json::Array& args) -> Result<json::Value> {
    // A call with no arguments is treated like a null request, which FromJSON turns into the
    // defaults. Arguments after the first are ignored.
    ZV_ASSIGN_OR_RETURN(ReleaseListRequestDTO req,
                        ReleaseListRequestDTO::FromJSON(args.empty() ? json::Value() : args[0]));
    return ListReleaseVersions(*api, req).ToJSON();
  };
  obj.Methods["ListReleases"] = [api](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(ReleaseListRequestDTO req,
                        ReleaseListRequestDTO::FromJSON(args.empty() ? json::Value() : args[0]));
    return ListChangelogReleases(*api, req).ToJSON();
  };
  obj.Methods["GetReleaseChangelog"] = [api](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(ReleaseChangelogRequestDTO req, ReleaseChangelogRequestDTO::FromJSON(
                                                            args.empty() ? json::Value() : args[0]));
    return GetReleaseChangelog(*api, req).ToJSON();
  };
}

}  // namespace zv::api
