/*
 * Runs ListChangelogs and ListReleases against a ReleaseStandin host, whose paths each test fills
 * with signed catalogs and note bodies, and a temporary cache directory. Query supplies the common
 * options, a test changes a few of them, and the outcome is read from Status, Reason, Completeness
 * and Stale. The fallback tests depend on order: a first run stores a verified copy, then the
 * host's content is replaced so that the next run has to use that copy. A channel that is refused
 * comes back as an error, while a catalog that cannot be used comes back as a value with Status
 * "unknown".
 */
#include "core/remote_registry/changelog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/remote_registry/changelog_fixture.h"
#include "support/testenv.h"

namespace zv::remote_registry {
namespace {

using zv::testing::CatalogRelease;
using zv::testing::FourReleases;
using zv::testing::PublishChangelog;
using zv::testing::ReleaseStandin;
using zv::testing::TempDir;

// Keeps the order of the listing, so one vector comparison checks filtering and ordering together.
std::vector<std::string> Versions(const ChangelogListInfo& info) {
  std::vector<std::string> out;
  for (const auto& r : info.Releases) out.push_back(r.Version);
  return out;
}

// The cache path is the caller's, so calls given the same path see the copies that earlier calls
// stored. Filters such as Version, Targets and Limit stay at their defaults, which select every
// release.
ChangelogOptions Query(const ReleaseStandin& host, const std::string& cache) {
  ChangelogOptions o;
  o.CurrentVersion = "1.0.0";
  o.Channel = "stable";
  o.BaseURL = host.url();
  o.CacheDir = cache;
  return o;
}

// The configured value wins when it reads stable or beta after trimming and ignoring case,
// whatever the version says: " stable " beats "1.0.0-beta.1". Otherwise the version decides, so
// "dev" with "1.0.0-beta.2" gives beta, while "staging" with "1.0.0-staging.1" gives stable.
TEST(ChangelogChannelFor, ConfiguredStableOrBetaElseTheBuildsChannel) {
  struct Case {
    const char* configured;
    const char* version;
    const char* want;
  } cases[] = {
      {"BETA", "1.0.0", "beta"},    {" stable ", "1.0.0-beta.1", "stable"},
      {"dev", "1.0.0-beta.2", "beta"}, {"", "v1.2.0", "stable"},
      {"", "dev", "stable"},        {"staging", "1.0.0-staging.1", "stable"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChangelogChannelFor(c.configured, c.version), c.want)
        << c.configured << " " << c.version;
}

TEST(ChangelogTargets, ItemsAndRefusals) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ChangelogTargets({}).value(), (V{"cli", "app", "kit-torvik", "kit-velcana"}));
  // The result follows a fixed order, not the order asked for: KITS comes first here, yet cli
  // leads. The group name expands to both kits.
  EXPECT_EQ(ChangelogTargets({" KITS ", "cli"}).value(), (V{"cli", "kit-torvik", "kit-velcana"}));
  // One item may hold several names split by commas, and a bare kit name gains its "kit-" prefix.
  EXPECT_EQ(ChangelogTargets({"velcana,app"}).value(), (V{"app", "kit-velcana"}));
  EXPECT_EQ(ChangelogTargets({""}).value(), (V{"cli", "app", "kit-torvik", "kit-velcana"}));
  // One unknown name refuses the whole list although cli is valid, and the message names just the
  // unknown one.
  auto bad = ChangelogTargets({"cli,nope"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid changelog target: nope");
}

TEST(ListChangelogs, RefusesChannelsOutsideTheChangelogVocabulary) {
  ReleaseStandin host;
  TempDir cache;
  ChangelogOptions o = Query(host, cache.path());
  // ListChangelogs does not map the channel as ChangelogChannelFor does, so a caller has to
  // resolve "dev" before calling it.
  o.Channel = "dev";
  auto r = ListChangelogs(ctx::Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid release catalog: unsupported changelog channel \"dev\"");
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidReleaseCatalog()));
  // A count of zero shows that the channel is checked before the host is contacted.
  EXPECT_EQ(host.RequestCount(), 0u);
}

TEST(ListChangelogs, FiltersOrdersAndKeepsTheSelectedTargets) {
  ReleaseStandin host;
  TempDir cache;
  PublishChangelog(host, "stable", FourReleases());
  struct Case {
    const char* name;
    // Each row's change is applied to fresh options from Query, so no setting leaks into the next
    // row. The host and the cache directory are shared by all rows.
    std::function<void(ChangelogOptions&)> set;
    std::vector<std::string> want;
    std::string reason;
  } cases[] = {
      {"all, newest first, ties in catalog order", [](ChangelogOptions&) {},
       {"1.2.0", "1.1.0", "1.0.1", "1.0.0"}, ""},
      {"exact version with a leading v", [](ChangelogOptions& o) { o.Version = "v1.1.0"; },
       {"1.1.0"}, ""},
      {"from is exclusive, to inclusive",
       [](ChangelogOptions& o) {
         // Of 1.2.0, 1.1.0, 1.0.1 and 1.0.0, the lower bound drops 1.0.0 itself and the upper
         // bound keeps 1.1.0, which leaves 1.1.0 and 1.0.1.
         o.From = "1.0.0";
         o.To = "1.1.0";
       },
       {"1.1.0", "1.0.1"}, ""},
      {"since current", [](ChangelogOptions& o) {
         // The running version acts as an exclusive lower bound: 1.0.1 leaves 1.2.0 and 1.1.0.
         o.SinceCurrent = true;
         o.CurrentVersion = "1.0.1";
       },
       {"1.2.0", "1.1.0"}, ""},
      {"since current of a development build filters nothing",
       [](ChangelogOptions& o) {
         // "dev" has no place in the version order, so the list stays whole, and the reason tells
         // the caller that the requested narrowing did not happen.
         o.SinceCurrent = true;
         o.CurrentVersion = "dev";
       },
       {"1.2.0", "1.1.0", "1.0.1", "1.0.0"}, "current_version_unavailable"},
      {"a current version the catalog no longer holds",
       [](ChangelogOptions& o) {
         // 0.9.0 can be compared, but the catalog has no such release. The caller gets all it
         // holds, marked partial, with a reason different from that of a development build.
         o.SinceCurrent = true;
         o.CurrentVersion = "0.9.0";
       },
       {"1.2.0", "1.1.0", "1.0.1", "1.0.0"}, "current_version_not_retained"},
      {"one kit drops releases without it", [](ChangelogOptions& o) { o.Targets = {"torvik"}; },
       {"1.1.0"}, ""},
      {"limit", [](ChangelogOptions& o) { o.Limit = 2; }, {"1.2.0", "1.1.0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangelogOptions o = Query(host, cache.path());
    c.set(o);
    auto r = ListChangelogs(ctx::Context::Background(), o);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, "current");
    EXPECT_EQ(Versions(*r), c.want);
    EXPECT_EQ(r->Reason, c.reason);
    // A reason and a complete answer exclude each other here: each row that expects a reason also
    // expects "partial".
    EXPECT_EQ(r->Completeness, c.reason.empty() ? "complete" : "partial");
    EXPECT_EQ(r->Source, "r2");
    // Earlier rows may have filled the cache, but the host's catalog is good each time, so the
    // answer must not count as stale.
    EXPECT_FALSE(r->Stale);
  }
  // The table compares versions only. This run looks inside the release that is left, where the
  // selected kit must be the one remaining component.
  ChangelogOptions o = Query(host, cache.path());
  o.Targets = {"torvik"};
  auto r = ListChangelogs(ctx::Context::Background(), o).value();
  ASSERT_EQ(r.Releases.size(), 1u);
  ASSERT_EQ(r.Releases[0].Components.size(), 1u);
  EXPECT_EQ(r.Releases[0].Components[0].Target, "kit-torvik");
  // Without --full no body is fetched or shown.
  EXPECT_EQ(r.Releases[0].Components[0].Body, "");
  // The address is filled in although the body was not fetched, so a caller can still point to the
  // notes.
  EXPECT_EQ(r.Releases[0].Components[0].BodyURL, host.url() + "/notes/1.1.0/kit-torvik.md");
  // The publish time keeps the catalog's offset.
  EXPECT_EQ(r.Releases[0].PublishedAt.offset_minutes, 120);
}

TEST(ListChangelogs, FullBodiesAreVerifiedAndACachedCopyStandsIn) {
  ReleaseStandin host;
  TempDir cache;
  PublishChangelog(host, "stable", FourReleases());
  ChangelogOptions o = Query(host, cache.path());
  // One version keeps the component positions easy to follow: index 0 is the app and index 1 is
  // kit-velcana.
  o.Version = "1.2.0";
  o.Full = true;
  auto first = ListChangelogs(ctx::Context::Background(), o).value();
  ASSERT_EQ(first.Releases.size(), 1u);
  EXPECT_EQ(first.Releases[0].Components[0].Body, "app 1.2.0");
  EXPECT_EQ(first.Reason, "");

  // A body that no longer matches its digest is not shown; the verified
  // copy the first (writing) run cached stands in.
  host.Put("/notes/1.2.0/app.md", "tampered");
  // The catalog still verifies, and only the app body falls back to its cached copy. That is
  // enough to set Stale, but it gives no reason, since every body could still be shown.
  auto second = ListChangelogs(ctx::Context::Background(), o).value();
  EXPECT_EQ(second.Releases[0].Components[0].Body, "app 1.2.0");
  EXPECT_TRUE(second.Stale);
  EXPECT_EQ(second.Reason, "");

  // Without a cached copy the reason says so.
  host.Put("/notes/1.2.0/kit-velcana.md", "tampered");
  // Removes the body copies alone and leaves the rest of the cache in place, so the loss is
  // limited to bodies and the releases are still listed.
  std::filesystem::remove_all(cache.Join("bodies"));
  auto third = ListChangelogs(ctx::Context::Background(), o).value();
  EXPECT_EQ(third.Reason, "changelog_body_unavailable");
  EXPECT_EQ(third.Completeness, "partial");
  // The kit's body matches neither its digest nor a cached copy. It stays empty, and the tampered
  // text is not passed on.
  EXPECT_EQ(third.Releases[0].Components[1].Body, "");
}

TEST(ListChangelogs, ReadOnlyCacheUseStoresNothing) {
  ReleaseStandin host;
  TempDir cache;
  PublishChangelog(host, "stable", FourReleases());
  // The path names a directory that does not exist yet. TempDir's own directory is there from the
  // start, so only a missing subdirectory can show that nothing was created.
  ChangelogOptions o = Query(host, cache.Join("changelog"));
  o.Full = true;
  o.ReadOnlyCache = true;
  ASSERT_EQ(ListChangelogs(ctx::Context::Background(), o).value().Releases.size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(cache.Join("changelog")));
}

TEST(ListChangelogs, FallsBackToTheCacheThenReportsTheCatalogUnavailable) {
  TempDir cache;
  ReleaseStandin host;
  PublishChangelog(host, "beta", FourReleases());
  ChangelogOptions o = Query(host, cache.path());
  o.Channel = "BETA";
  // This run may write, and it stores the copy that the later steps rely on. It also shows that
  // "BETA" is reported back in lower case.
  ASSERT_EQ(ListChangelogs(ctx::Context::Background(), o).value().Channel, "beta");

  // The host now serves a broken catalog: the verified copy stands in.
  host.Put("/changelog/beta/changelog-catalog.json", "{broken");
  // Read-only use forbids storing but not reading, so the copy from the first run can still
  // answer.
  o.ReadOnlyCache = true;
  auto cached = ListChangelogs(ctx::Context::Background(), o).value();
  EXPECT_EQ(cached.Status, "current");
  EXPECT_EQ(cached.Reason, "changelog_catalog_unavailable");
  EXPECT_EQ(cached.Completeness, "partial");
  EXPECT_TRUE(cached.Stale);
  EXPECT_EQ(Versions(cached).size(), 4u);
  // Read-only use left the cached copy as it was.
  EXPECT_NE(zv::testing::ReadFile(cache.Join("changelog-beta.json")), "{broken");

  // The host is still broken and this cache path holds nothing, so no copy can stand in. The
  // result is "unknown" rather than an error.
  ChangelogOptions none = Query(host, cache.Join("nothing-here"));
  none.Channel = "beta";
  auto missing = ListChangelogs(ctx::Context::Background(), none).value();
  EXPECT_EQ(missing.Status, "unknown");
  EXPECT_EQ(missing.Reason, "changelog_catalog_unavailable");
  EXPECT_EQ(missing.Completeness, "unavailable");
  EXPECT_TRUE(missing.Releases.empty());
  // Nothing was fetched, so the JSON carries the zero time of year 1 instead of leaving the member
  // out.
  EXPECT_EQ(missing.ToJSON().GetString("fetchedAt"), "0001-01-01T00:00:00Z");
}

TEST(ListChangelogs, RefusesCatalogsThatDoNotVerify) {
  struct Case {
    const char* name;
    // Takes the host because a row needs its key or key id to build the catalog text, and every
    // row has its own host.
    std::function<std::string(ReleaseStandin&)> serve;
  } cases[] = {
      {"signed by an untrusted key",
       [](ReleaseStandin& host) {
         zv::testing::ReleaseKey other;
         auto doc = zv::testing::ChangelogCatalog(host, "stable", FourReleases());
         // Signs with the other key's secret but names the host's key id. Looking the key up by id
         // therefore succeeds, and the signature check itself has to fail.
         return json::Compact(SignCatalog(doc, other.sec, host.key().id).value());
       }},
      {"changed after signing",
       [](ReleaseStandin& host) {
         auto doc = SignCatalog(zv::testing::ChangelogCatalog(host, "stable", FourReleases()),
                                host.key().sec, host.key().id)
                        .value();
         // Alters a member that the signature covers, by one trailing blank, so the signature no
         // longer fits the document.
         doc.as_object().Set("channel", "stable ");
         return json::Compact(doc);
       }},
      {"expired",
       [](ReleaseStandin& host) {
         auto doc = zv::testing::ChangelogCatalog(host, "stable", FourReleases());
         // The seven-day window ended two days ago. The dates are in order and the signature is
         // good, which leaves expiry as the ground for refusal.
         doc.as_object().Set("generatedAt", zv::testing::InDays(-9));
         doc.as_object().Set("expiresAt", zv::testing::InDays(-2));
         return zv::testing::SignedText(host, doc);
       }},
      {"for another channel",
       [](ReleaseStandin& host) {
         // Correctly signed and in date, but it names beta while being served at the stable path.
         // The channel inside the document has to match the one asked for.
         return zv::testing::SignedText(
             host, zv::testing::ChangelogCatalog(host, "beta", FourReleases()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseStandin host;
    TempDir cache;
    host.Put("/changelog/stable/changelog-catalog.json", c.serve(host));
    ChangelogOptions o = Query(host, cache.path());
    o.Targets = {"cli"};  // no fallback to the older catalog
    // Taking the value is fine here because a catalog that fails verification is reported through
    // Status and Reason, not as an error.
    auto r = ListChangelogs(ctx::Context::Background(), o).value();
    EXPECT_EQ(r.Status, "unknown");
    EXPECT_EQ(r.Reason, "changelog_catalog_unavailable");
    // Nothing that failed verification was cached.
    EXPECT_FALSE(std::filesystem::exists(cache.Join("changelog-stable.json")));
  }
}

TEST(ListChangelogs, TheOlderReleaseCatalogServesOnlyWhenEveryTargetIsAsked) {
  ReleaseStandin host;
  TempDir cache;
  // Publishes the older catalog alone, so the request for the changelog catalog finds nothing and
  // the fallback has to answer.
  zv::testing::PublishReleaseCatalog(host, "stable", FourReleases());
  ChangelogOptions o = Query(host, cache.path());
  o.Full = true;
  o.ReadOnlyCache = true;
  auto all = ListChangelogs(ctx::Context::Background(), o).value();
  EXPECT_EQ(all.Status, "current");
  EXPECT_EQ(all.Reason, "target_metadata_unavailable");
  ASSERT_EQ(all.Releases.size(), 4u);
  ASSERT_EQ(all.Releases[0].Components.size(), 1u);
  // The older catalog does not split its notes by target, so each release gets a single component
  // that stands for all of them.
  EXPECT_EQ(all.Releases[0].Components[0].Target, "all");
  EXPECT_EQ(all.Releases[0].Components[0].Summary, "Legacy all-target release metadata");
  EXPECT_EQ(all.Releases[0].Components[0].Body, "notes of 1.2.0");
  // The older catalog keeps its own cache even in read-only use.
  EXPECT_TRUE(std::filesystem::exists(cache.Join("release-catalog-stable.json")));

  // With one target named, the older catalog cannot say which notes belong to it. It is not used,
  // although the run above has just cached it.
  o.Targets = {"cli"};
  EXPECT_EQ(ListChangelogs(ctx::Context::Background(), o).value().Status, "unknown");
}

// The older catalog with the members a version picker shows.
void PublishWithExtras(ReleaseStandin& host, const json::Value& extra) {
  json::Object r{{"version", "2.0.0-rc.1"},
                 {"publishedAt", "2026-12-01T10:00:00+01:00"},
                 {"notesUrl", "notes/2.0.0.md"},
                 {"notesSha256", binaryupdate::Sha256Hex("rc notes")}};
  // Runs after the base members are set, so an extra can add a member or replace one of them.
  for (const auto& [k, v] : extra.as_object()) r.Set(k, v);
  host.Put("/notes/2.0.0.md", "rc notes");
  json::Object doc{{"schemaVersion", std::string(kReleaseCatalogSchema)},
                   {"product", "zolvane"},
                   {"channel", "beta"},
                   {"generatedAt", "2026-12-01T00:00:00Z"},
                   {"expiresAt", zv::testing::InDays(7)},
                   {"releases", json::Array{json::Value(std::move(r))}}};
  // The older catalog lives under /channels/ and the changelog catalog under /changelog/, so a
  // test can publish either one without the other.
  host.Put("/channels/beta/release-catalog.json",
           zv::testing::SignedText(host, json::Value(std::move(doc))));
}

TEST(ListReleases, TheReleaseCatalogsVersionsWithTheirOptionalMembers) {
  ReleaseStandin host;
  TempDir cache;
  ReleaseListOptions o;
  o.CurrentVersion = "1.0.0";
  o.Channel = " BETA ";
  o.BaseURL = host.url();
  o.CacheDir = cache.path();
  o.FetchBodies = true;

  PublishWithExtras(host, json::Object{});
  // ListReleases returns its result directly, without an error to unwrap, so a failure shows up
  // only in Status and Reason.
  ReleasesInfo plain = ListReleases(ctx::Context::Background(), o);
  ASSERT_EQ(plain.Status, "current") << plain.Reason;
  ASSERT_EQ(plain.Releases.size(), 1u);
  const ReleaseInfo& r = plain.Releases[0];
  EXPECT_EQ(plain.Channel, "beta");
  // Missing members are derived: the name from the product and version, the manifest address from
  // the base URL and version, and the changelog address by resolving the relative notesUrl against
  // the base URL.
  EXPECT_EQ(r.Name, "Zolvane 2.0.0-rc.1");
  EXPECT_EQ(r.ManifestURL, host.url() + "/binaries/2.0.0-rc.1/binary-update.json");
  EXPECT_EQ(r.ChangelogURL, host.url() + "/notes/2.0.0.md");
  EXPECT_TRUE(r.Prerelease);  // from the version without a flag
  EXPECT_EQ(r.Body, "rc notes");
  // Unlike the manifest address, the release page has no derived value and stays empty when the
  // catalog does not give one.
  EXPECT_EQ(r.ReleaseURL, "");
  EXPECT_EQ(plain.GeneratedAt.Format().value(), "2026-12-01T00:00:00Z");

  PublishWithExtras(host, json::Object{{"prerelease", false},
                                       {"releaseUrl", "https://example.test/r/2"},
                                       {"manifestUrl", "https://example.test/m.json"},
                                       {"sourceCommit", "abc123"}});
  ReleasesInfo extra = ListReleases(ctx::Context::Background(), o);
  ASSERT_EQ(extra.Releases.size(), 1u);
  // A published flag wins over the version text: false holds although "2.0.0-rc.1" reads as a
  // prerelease.
  EXPECT_FALSE(extra.Releases[0].Prerelease);
  EXPECT_EQ(extra.Releases[0].ReleaseURL, "https://example.test/r/2");
  EXPECT_EQ(extra.Releases[0].ManifestURL, "https://example.test/m.json");
  EXPECT_EQ(extra.Releases[0].SourceCommit, "abc123");
  EXPECT_FALSE(extra.Stale);

  // A member of the wrong type makes the catalog unusable: the cached one answers.
  PublishWithExtras(host, json::Object{{"prerelease", "yes"}});
  ReleasesInfo cached = ListReleases(ctx::Context::Background(), o);
  EXPECT_TRUE(cached.Stale);
  ASSERT_EQ(cached.Releases.size(), 1u);
  // The commit identifies the second catalog, so each good fetch replaces the cached copy and the
  // bad one left it alone.
  EXPECT_EQ(cached.Releases[0].SourceCommit, "abc123");
  TempDir empty;
  // The same unusable catalog with an empty cache: there is no copy to answer, so the status turns
  // to "unknown".
  o.CacheDir = empty.path();
  ReleasesInfo none = ListReleases(ctx::Context::Background(), o);
  EXPECT_EQ(none.Status, "unknown");
  EXPECT_EQ(none.Reason, "release_catalog_unavailable");
}

}  // namespace
}  // namespace zv::remote_registry
