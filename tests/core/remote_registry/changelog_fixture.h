// Signed changelog and release catalogs published on the release stand-in.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/remote_registry/changelog.h"
#include "state/binaryupdate/document.h"
#include "support/release_standin.h"

namespace zv::testing {

struct CatalogComponent {
  std::string target, summary, body;
};
struct CatalogRelease {
  std::string version;
  std::string published;  // RFC 3339
  std::vector<CatalogComponent> components;
};

inline std::string InDays(int days) {
  const long long now = binaryupdate::TimePoint::Now().UnixNanos();
  return binaryupdate::TimePoint::FromUnixNanos(now + days * 86400LL * 1000000000LL)
      .Format()
      .value();
}

// Publishes the bodies and returns the unsigned changelog catalog of the
// channel; bodies go to /notes/<version>/<target>.md.
inline json::Value ChangelogCatalog(ReleaseStandin& host, const std::string& channel,
                                    const std::vector<CatalogRelease>& releases) {
  json::Object doc;
  doc.Set("schemaVersion", std::string(remote_registry::kChangelogCatalogSchema));
  doc.Set("product", "zolvane");
  doc.Set("channel", channel);
  doc.Set("generatedAt", InDays(-1));
  doc.Set("expiresAt", InDays(7));
  json::Array rels;
  for (const CatalogRelease& r : releases) {
    json::Object ro;
    ro.Set("version", r.version);
    ro.Set("channel", channel);
    ro.Set("publishedAt", r.published);
    json::Array comps;
    for (const CatalogComponent& c : r.components) {
      const std::string path = "/notes/" + r.version + "/" + c.target + ".md";
      host.Put(path, c.body);
      json::Object co;
      co.Set("target", c.target);
      co.Set("summary", c.summary);
      co.Set("bodyUrl", path.substr(1));
      co.Set("bodySha256", binaryupdate::Sha256Hex(c.body));
      comps.push_back(json::Value(std::move(co)));
    }
    ro.Set("components", json::Value(std::move(comps)));
    rels.push_back(json::Value(std::move(ro)));
  }
  doc.Set("releases", json::Value(std::move(rels)));
  return json::Value(std::move(doc));
}

inline std::string SignedText(const ReleaseStandin& host, const json::Value& doc) {
  return json::Compact(remote_registry::SignCatalog(doc, host.key().sec, host.key().id).value());
}

inline void PublishChangelog(ReleaseStandin& host, const std::string& channel,
                             const std::vector<CatalogRelease>& releases) {
  host.Put("/changelog/" + channel + "/changelog-catalog.json",
           SignedText(host, ChangelogCatalog(host, channel, releases)));
}

// The older catalog: one note per release at /legacy/<version>.md.
inline void PublishReleaseCatalog(ReleaseStandin& host, const std::string& channel,
                                  const std::vector<CatalogRelease>& releases) {
  json::Object doc;
  doc.Set("schemaVersion", std::string(remote_registry::kReleaseCatalogSchema));
  doc.Set("product", "zolvane");
  doc.Set("channel", channel);
  doc.Set("generatedAt", InDays(-1));
  doc.Set("expiresAt", InDays(7));
  json::Array rels;
  for (const CatalogRelease& r : releases) {
    const std::string notes = "notes of " + r.version;
    host.Put("/legacy/" + r.version + ".md", notes);
    json::Object ro;
    ro.Set("version", r.version);
    ro.Set("publishedAt", r.published);
    ro.Set("notesUrl", host.url() + "/legacy/" + r.version + ".md");
    ro.Set("notesSha256", binaryupdate::Sha256Hex(notes));
    rels.push_back(json::Value(std::move(ro)));
  }
  doc.Set("releases", json::Value(std::move(rels)));
  host.Put("/channels/" + channel + "/release-catalog.json",
           SignedText(host, json::Value(std::move(doc))));
}

// Four releases, 1.0.0 to 1.2.0, published a day apart; 1.0.1 and 1.1.0 at
// the same moment (1.1.0 written first in the catalog order below).
inline std::vector<CatalogRelease> FourReleases() {
  return {
      {"1.0.0", "2026-12-01T10:00:00Z", {{"cli", "first", "cli notes 1.0.0"}}},
      {"1.1.0",
       "2026-12-02T10:00:00+02:00",
       {{"cli", "minor", "cli notes 1.1.0"}, {"kit-torvik", "torvik minor", "torvik 1.1.0"}}},
      {"1.0.1", "2026-12-02T10:00:00+02:00", {{"cli", "patch", "cli notes 1.0.1"}}},
      {"1.2.0",
       "2026-12-03T10:00:00.5Z",
       {{"app", "app notes", "app 1.2.0"}, {"kit-velcana", "velcana", "velcana 1.2.0"}}},
  };
}

}  // namespace zv::testing
