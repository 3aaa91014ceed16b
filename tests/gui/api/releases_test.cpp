#include "gui/api/releases.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/remote_registry/changelog_fixture.h"
#include "support/release_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using zv::testing::CatalogRelease;
using zv::testing::ReleaseStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;

// n releases 1.0.0, 1.0.1, ... published a minute apart, oldest first.
std::vector<CatalogRelease> Many(int n) {
  std::vector<CatalogRelease> out;
  for (int i = 0; i < n; ++i) {
    char when[32];
    // Minutes carry into hours: release 24 is stamped 00:24, and release 75 would be 01:15. This
    // keeps times rising with the version number for up to a day's worth of releases.
    std::snprintf(when, sizeof when, "2026-12-01T%02d:%02d:00Z", i / 60, i % 60);
    const std::string v = "1.0." + std::to_string(i);
    out.push_back({v, when, {{"cli", "patch " + v, "notes " + v}}});
  }
  return out;
}

// Members are built before SetUp runs, so the host's address is known when the config is written.
// Every test gets its own home and host, and with them an empty cache.
class ReleasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are cleared so that settings from the surrounding shell cannot change the
    // answers. The first one set to 1 turns every query below into "updater_disabled".
    env_.Unset("ZV_UPDATER_DISABLED");
    env_.Unset("ZOLVANE_CHANGELOG_CATALOG_URL");
    std::filesystem::create_directories(home_.zolvane_home());
    // The page's release host is the configured one.
    zv::testing::WriteFile(home_.zolvane_home() + "/config.yaml",
                           "updates:\n  registry_url: " + host_.url() + "\n");
  }
  // A new object is made for each use, so the cached answers tested below do not depend on one
  // UpdaterAPI staying alive.
  UpdaterAPI Api(const std::string& version = "3.4.0") {
    return UpdaterAPI(nullptr, home_.zolvane_home(), version);
  }
  // The argument is raw JSON text pasted into the request: ListReleases with {} is sent as
  // {"name":"api.UpdaterAPI.ListReleases","args":[{}]}. A reply without a result fails the test
  // with the dispatcher's error and gives back a null value, so the caller must not expect members
  // in it.
  json::Value Call(const std::string& method, const std::string& arg) {
    Dispatcher d({BindUpdaterAPI(NewUpdaterAPI(nullptr, home_.zolvane_home(), "3.4.0"))}, nullptr);
    json::Value reply =
        json::Decode(d.Call(R"({"name":"api.UpdaterAPI.)" + method + R"(","args":[)" + arg + "]}"))
            .value();
    EXPECT_NE(reply.Get("result"), nullptr) << reply.GetString("error");
    return reply.Get("result") ? *reply.Get("result") : json::Value();
  }

  ScopedHome home_;
  ScopedEnv env_;
  ReleaseStandin host_;
};

TEST_F(ReleasesTest, ListsAreCappedAtFiftyVersionsAndTwentyChangelogReleases) {
  // 60 and 25 releases are more than the caps of 50 and 20, so both caps take effect.
  zv::testing::PublishReleaseCatalog(host_, "stable", Many(60));
  zv::testing::PublishChangelog(host_, "stable", Many(25));
  struct Case {
    int limit;
    // Zero and negative limits fall back to the cap. A limit of 25 shows the caps are separate: it
    // gives 25 versions but only 20 changelog releases.
    size_t versions, changelogs;
  } cases[] = {{0, 50, 20}, {3, 3, 3}, {25, 25, 20}, {70, 50, 20}, {-1, 50, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ReleaseListRequestDTO req;
    req.Limit = c.limit;
    ReleasesResponseDTO versions = ListReleaseVersions(Api(), req);
    EXPECT_EQ(versions.Status, "current") << versions.Reason;
    ASSERT_EQ(versions.Releases.size(), c.versions);
    // The release catalog's order.
    EXPECT_EQ(versions.Releases.front().Version, "1.0.0");
    ReleasesResponseDTO notes = ListChangelogReleases(Api(), req);
    EXPECT_EQ(notes.Status, "current") << notes.Reason;
    ASSERT_EQ(notes.Releases.size(), c.changelogs);
    // Newest publication first.
    EXPECT_EQ(notes.Releases.front().Version, "1.0.24");
  }

  // The element is copied out here, because the reply it sits in is gone at the end of the
  // statement.
  const json::Value first = *Call("ListReleaseVersions", "{}").Get("releases")->At(0);
  EXPECT_EQ(first.GetString("name"), "Zolvane 1.0.0");
  EXPECT_EQ(first.GetString("manifestUrl"), host_.url() + "/binaries/1.0.0/binary-update.json");
  EXPECT_EQ(first.GetString("changelogUrl"), host_.url() + "/legacy/1.0.0.md");
  // The hashed text is "notes of 1.0.0", not the "notes 1.0.0" that Many supplies for changelogs.
  EXPECT_EQ(first.GetString("changelogSha256"), binaryupdate::Sha256Hex("notes of 1.0.0"));
  EXPECT_EQ(first.GetString("publishedAt"), "2026-12-01T00:00:00Z");
  // The version list leaves the body out altogether; an empty string would fail here.
  EXPECT_EQ(first.Get("body"), nullptr);
  EXPECT_FALSE(first.Get("prerelease")->as_bool());
  const json::Value list = Call("ListReleaseVersions", "{}");
  EXPECT_FALSE(list.GetString("generatedAt").empty());
  EXPECT_FALSE(list.Get("stale")->as_bool());
  EXPECT_EQ(list.GetString("source"), "r2");
}

TEST_F(ReleasesTest, AnUnsupportedVersionTargetIsAnsweredWithoutAFetch) {
  // Taken after SetUp, so that a difference at the end can only come from the calls in the loop.
  const size_t before = host_.RequestCount();
  for (const std::string target : {"app", "kits", " cli2"}) {
    SCOPED_TRACE(target);
    // The channel is trimmed and lowercased even in a refused answer: " Beta" comes back as
    // "beta".
    json::Value r = Call("ListReleaseVersions",
                         R"({"target":")" + target + R"(","channel":" Beta"})");
    EXPECT_EQ(json::Compact(r),
              R"({"releases":[],"status":"unknown","reason":"target_not_supported","channel":"beta","stale":false,"source":"r2"})");
  }
  EXPECT_EQ(host_.RequestCount(), before);
}

TEST_F(ReleasesTest, MissingCatalogsAndTheSwitchedOffUpdaterAreDocuments) {
  // Nothing published: a stable catalog that does not exist is an empty list.
  ReleasesResponseDTO stable = ListReleaseVersions(Api(), {});
  EXPECT_EQ(stable.Status, "current");
  EXPECT_EQ(stable.Reason, "release_catalog_not_found");
  ReleaseListRequestDTO beta;
  // The same absence counts differently by channel: stable without a catalog is "current" with an
  // empty list, beta without one is "unknown".
  beta.Channel = "beta";
  ReleasesResponseDTO b = ListReleaseVersions(Api(), beta);
  EXPECT_EQ(b.Status, "unknown");
  EXPECT_EQ(b.Reason, "release_catalog_unavailable");
  EXPECT_EQ(b.Source, "r2");

  // A cached copy answers, stale, when the host stops serving one.
  zv::testing::PublishReleaseCatalog(host_, "stable", Many(2));
  // This good read leaves the copy that the next one falls back on, so it has to come before the
  // catalog is broken.
  ASSERT_EQ(ListReleaseVersions(Api(), {}).Releases.size(), 2u);
  host_.Put("/channels/stable/release-catalog.json", "{broken");
  ReleasesResponseDTO cached = ListReleaseVersions(Api(), {});
  EXPECT_EQ(cached.Releases.size(), 2u);
  EXPECT_TRUE(cached.Stale);
  // The channel is part of the cache file's name.
  EXPECT_TRUE(std::filesystem::exists(home_.zolvane_home() +
                                      "/cache/releases/release-catalog-stable.json"));

  // A usable cached catalog exists by now, yet the switch still decides the answer.
  env_.Set("ZV_UPDATER_DISABLED", "1");
  ReleasesResponseDTO off = ListReleaseVersions(Api(), {});
  EXPECT_EQ(off.Status, "unknown");
  EXPECT_EQ(off.Reason, "updater_disabled");
}

TEST_F(ReleasesTest, ChangelogEntriesArePerComponentAndFiltered) {
  zv::testing::PublishChangelog(host_, "stable",
                                {{"3.4.0-beta.1",
                                  "2026-12-05T10:00:00Z",
                                  {{"cli", "cli side", "cli text"}, {"app", "app side", "app text"}}},
                                 {"3.3.0", "2026-12-01T10:00:00Z", {{"kit-torvik", "tk", "torvik text"}}}});
  const json::Value all = Call("ListReleases", "{}");
  // Two releases give three rows, one per component: cli and app from the beta, and the kit from
  // 3.3.0.
  ASSERT_EQ(all.Get("releases")->as_array().size(), 3u);
  const json::Value& cli = *all.Get("releases")->At(0);
  const json::Value& app = *all.Get("releases")->At(1);
  EXPECT_EQ(cli.GetString("name"), "Zolvane cli");
  EXPECT_EQ(app.GetString("name"), "Zolvane app");
  EXPECT_EQ(cli.GetString("version"), "3.4.0-beta.1");
  EXPECT_EQ(app.GetString("version"), "3.4.0-beta.1");
  // The beta is published on the stable channel and must still be marked as a prerelease.
  EXPECT_TRUE(cli.Get("prerelease")->as_bool());
  EXPECT_EQ(cli.GetString("body"), "cli text");
  EXPECT_EQ(cli.GetString("releaseUrl"), cli.GetString("changelogUrl"));
  // Unlike the version list, this reply has no generatedAt member.
  EXPECT_EQ(all.Get("generatedAt"), nullptr);

  struct Case {
    std::string request;
    // A kit id is matched with a prefix, "torvik" finding "kit-torvik", while "kits" takes in the
    // kit rows without an id.
    std::vector<std::string> targets;
  } cases[] = {
      {R"({"target":"app"})", {"app"}},
      {R"({"target":"kit"})", {"cli", "app", "kit-torvik"}},  // no kit id: every target
      {R"({"target":"kit","kit":"torvik"})", {"kit-torvik"}},
      {R"({"target":"kits"})", {"kit-torvik"}},
      {R"({"channel":"Stable "})", {"cli", "app", "kit-torvik"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const json::Value r = Call("ListReleases", c.request);
    EXPECT_EQ(r.GetString("status"), "current");
    std::vector<std::string> got;
    for (const json::Value& e : r.Get("releases")->as_array()) got.push_back(e.GetString("target"));
    // Comparing vectors checks the order of the rows as well as which ones are left.
    EXPECT_EQ(got, c.targets);
  }
  EXPECT_EQ(json::Compact(Call("ListReleases", R"({"channel":"nightly"})")),
            R"({"releases":[],"status":"unknown","reason":"changelog_catalog_unavailable","channel":"nightly","stale":false,"source":"r2"})");
}

TEST_F(ReleasesTest, OneVersionsTextIsFoundExactly) {
  zv::testing::PublishChangelog(host_, "stable",
                                {{"3.4.0", "2026-12-05T10:00:00Z", {{"cli", "s", "the 3.4.0 text"}}},
                                 {"3.3.0", "2026-12-01T10:00:00Z", {{"cli", "s", "old"}}},
                                 {"3.2.0", "2026-11-01T10:00:00Z", {{"cli", "s", "older"}}}});
  // A text that does not match its signed digest, never seen before, is no
  // text.
  host_.Put("/notes/3.2.0/cli.md", "tampered");
  struct Case {
    // A leading "v" is dropped but spaces are not, so " 3.4.0 " finds nothing. A version of spaces
    // alone counts as missing and gets "version_required".
    std::string version, status, reason, body;
  } cases[] = {
      {"v3.4.0", "current", "", "the 3.4.0 text"},
      {"3.4.0", "current", "", "the 3.4.0 text"},
      {" 3.4.0 ", "unknown", "changelog_unavailable", ""},
      {"9.9.9", "unknown", "changelog_unavailable", ""},
      {"  ", "unknown", "version_required", ""},
      {"3.2.0", "unknown", "changelog_body_unavailable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ReleaseChangelogRequestDTO req;
    req.Version = c.version;
    ReleaseChangelogResponseDTO r = GetReleaseChangelog(Api(), req);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(r.Channel, "stable");
    if (c.status == "current") {
      // Both passing cases name the same release, and the reply gives its version without the "v".
      EXPECT_EQ(r.Version, "3.4.0");
      EXPECT_EQ(r.Target, "cli");
      EXPECT_EQ(r.PublishedAt, "2026-12-05T10:00:00Z");
    } else {
      EXPECT_EQ(r.Source, "r2");
    }
  }

  // A verified copy in the cache still answers when the host's changes.
  host_.Put("/notes/3.4.0/cli.md", "tampered");
  ReleaseChangelogRequestDTO req;
  req.Version = "3.4.0";
  ReleaseChangelogResponseDTO r = GetReleaseChangelog(Api(), req);
  EXPECT_EQ(r.Body, "the 3.4.0 text");
  // The body is unchanged, so the flag is what tells the page that the text came from the cache.
  EXPECT_TRUE(r.Stale);
}

}  // namespace
}  // namespace zv::api
