// The release notes and version pickers of the update settings: three more
// methods of UpdaterAPI over the signed catalogs of the release host.
// ListReleaseVersions lists the released versions of the release catalog,
// ListReleases the entries of the changelog catalog (one per component),
// and GetReleaseChangelog the text of one version.
//
// The catalog service owns the signatures, the caches and the network
// fallbacks; here are only the choices: the channel (the request's, else
// the user's), the release host (updates.registry_url without a rollback's
// pin), the cache folders under the home, the filters and the limits. None
// of the three fails: every failure is a document with the status
// "unknown" and a reason code.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "gui/api/updater.h"

namespace zv::api {

struct ReleaseListRequestDTO {
  std::string Target;  // "" or "cli"; for changelogs also "app", "kit", "kits"
  std::string Kit;     // with target "kit"
  std::string Channel;
  int Limit = 0;
  // The changelog list fetches each component's notes unless this is off
  // (the dashboard's "bodies=false"); the window always fetches them.
  bool Bodies = true;
  static Result<ReleaseListRequestDTO> FromJSON(const json::Value& v);
};

struct ReleaseChangelogRequestDTO {
  std::string Target, Kit, Channel;
  std::string Version;
  // A blank version shows the newest release instead of being refused
  // (the dashboard's reading; the window asks for a version).
  bool NewestWhenBlank = false;
  static Result<ReleaseChangelogRequestDTO> FromJSON(const json::Value& v);
};

struct ReleaseDTO {
  std::string Version, Target, Summary, Name, ReleaseURL, ManifestURL, ChangelogURL,
      ChangelogSHA256, Channel, PublishedAt, SourceCommit;
  bool Prerelease = false;
  std::string Body;
  json::Value ToJSON() const;
};

struct ReleasesResponseDTO {
  std::vector<ReleaseDTO> Releases;
  std::string Status, Reason, Channel, GeneratedAt, FetchedAt;
  bool Stale = false;
  std::string Source;
  json::Value ToJSON() const;
};

struct ReleaseChangelogResponseDTO {
  std::string Status, Reason, Version, Target, Channel, Body, PublishedAt, FetchedAt;
  bool Stale = false;
  std::string Source;
  json::Value ToJSON() const;
};

// The three methods; they read the settings through the updater and call
// the catalog service with the background context.
ReleasesResponseDTO ListReleaseVersions(const UpdaterAPI& api, const ReleaseListRequestDTO& req);
ReleasesResponseDTO ListChangelogReleases(const UpdaterAPI& api, const ReleaseListRequestDTO& req);
ReleaseChangelogResponseDTO GetReleaseChangelog(const UpdaterAPI& api,
                                                const ReleaseChangelogRequestDTO& req);

// Adds ListReleaseVersions, ListReleases and GetReleaseChangelog to the
// updater's bound object.
void AddReleaseCatalogMethods(BoundObject& obj, std::shared_ptr<UpdaterAPI> api);

}  // namespace zv::api
