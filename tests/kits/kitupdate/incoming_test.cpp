// The incoming kit content of an update: the --kits list, the kits a
// project's ownership manifest tracks, the local kits source, and the
// registry with its verified cache (used when the registry cannot answer,
// never when it refused the release).
#include <gtest/gtest.h>

#include <filesystem>

#include "kits/kitupdate/incoming.h"
#include "core/remote_registry/registry_fixture.h"
#include "core/projects/ownership.h"
#include "secrets/auth/store.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitupdate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;


TEST(UpdateIncoming, TheKitList) {
  // A blank list means that no kits were named and succeeds with no ids. A list made of commas
  // alone is refused below, because it was given but names nothing.
  EXPECT_TRUE(ParseUpdateKitIDs("  ").value().empty());
  // Spaces around an id are trimmed and a repeated id is kept once, so three entries give two ids.
  EXPECT_EQ(ParseUpdateKitIDs("torvik,torvik, velcana").value(),
            (std::vector<std::string>{"torvik", "velcana"}));
  struct Case {
    const char* list;
    const char* message;
  };
  for (const Case& c : {Case{" , ,", "update: --kits must include at least one kit id"},
                        Case{"core", "update: "}, Case{"Torvik", "update: invalid kit id \"Torvik\": "}}) {
    SCOPED_TRACE(c.list);
    auto r = ParseUpdateKitIDs(c.list);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match at the start of the text and nowhere else, so this is a
    // starts-with test. The tail of the message, such as the reason an id is invalid, stays free
    // to change.
    EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(FormatUpdateKitIDs({"a", "b"}), "a,b");
}

TEST(UpdateIncoming, TheKitsAProjectTracks) {
  ScopedHome home;
  const std::string proj = home.home() + "/proj";
  for (const char* rel : {"kits/core/kit.yaml", "kits/velcana/a.md", "kits/torvik/b.md", "kits/x"})
    WriteFile(proj + "/" + rel, "x\n");
  auto tracker = projects::New(ctx::Context::Background(), proj, "proj", "zv");
  ASSERT_TRUE(tracker.ok()) << tracker.error().Message();
  // Track gives back an error value that is true on failure, so a false result means the path was
  // recorded.
  for (const char* rel : {"kits/core/kit.yaml", "kits/velcana/a.md", "kits/torvik/b.md", "kits/x"})
    ASSERT_FALSE((*tracker)->Track(ctx::Context::Background(), rel, 0644)) << rel;
  // Four tracked paths give two ids. core is left out, and kits/x is a file directly under kits/
  // with no kit folder to name. velcana was tracked before torvik, so the result is in sorted
  // order and not in tracking order.
  EXPECT_EQ(InferUpdateKitsFromManifest(ctx::Context::Background(), proj).value(),
            (std::vector<std::string>{"torvik", "velcana"}));
  // Nothing was ever tracked for this folder. That is an error and not an empty list, so a caller
  // can tell an unknown project from one without kits.
  auto none = InferUpdateKitsFromManifest(ctx::Context::Background(), home.home() + "/other");
  EXPECT_FALSE(none.ok());
}

// Gives each test a local source with one valid kit, demo, below a temporary home. kits_ is filled
// in SetUp because it is derived from the path of home_.
class UpdateIncomingLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    WriteFile(kits_ + "/demo/kit.yaml", "name: demo\nversion: \"1.0.0\"\ndescription: d\n");
    WriteFile(kits_ + "/demo/skills/a/SKILL.md", "---\nname: a\ndescription: a\n---\nA\n");
  }
  ScopedHome home_;
  std::string kits_;
};

TEST_F(UpdateIncomingLocal, TheTreeHoldsEveryFileOfTheKit) {
  IncomingOptions o;
  o.kitsDir = kits_;
  o.kits = "demo";
  auto tree = BuildIncoming(ctx::Context::Background(), o);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  // Keys are the kit's relative paths behind kits/ and the kit id, whatever folder the source lies
  // in. Values are the raw bytes, front matter included.
  ASSERT_EQ(tree->count("kits/demo/kit.yaml"), 1u);
  EXPECT_EQ(tree->at("kits/demo/skills/a/SKILL.md"), "---\nname: a\ndescription: a\n---\nA\n");
  o.kits = "";
  EXPECT_TRUE(BuildIncoming(ctx::Context::Background(), o).value().empty());
}

TEST_F(UpdateIncomingLocal, AMissingKitOrSourceFails) {
  IncomingOptions o;
  o.kitsDir = kits_;
  o.kits = "nosuch";
  auto missing = BuildIncoming(ctx::Context::Background(), o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("update: kit \"nosuch\" not found or invalid in " + kits_, 0), 0u)
      << missing.error().Message();

  // No --kits-dir and no ZOLVANE_KITS_DIR: ./kits, here missing.
  zv::testing::ScopedEnv env;
  env.Unset("ZOLVANE_KITS_DIR");
  // The working directory belongs to the whole process. It is put back right after the call and
  // before the assertions, since a failed ASSERT leaves the test at once and later tests would
  // then run from the demo folder.
  const fs::path before = fs::current_path();
  // The demo folder has no kits folder of its own, so ./kits cannot be found from here.
  fs::current_path(home_.home() + "/kits/demo");
  o.kitsDir = "";
  o.kits = "demo";
  auto no_source = BuildIncoming(ctx::Context::Background(), o);
  fs::current_path(before);
  ASSERT_FALSE(no_source.ok());
  EXPECT_EQ(no_source.error().Message().rfind("update: cannot open kit source: ", 0), 0u)
      << no_source.error().Message();
}

// A kit release as the kit loader accepts it.
zv::testing::Release Torvik(const std::string& version) {
  namespace tc = zv::testing::tarcraft;
  zv::testing::Release r;
  r.version = version;
  // The archive is a gzipped tar in which type '5' marks a folder and '0' a regular file. The
  // version is written into kit.yaml and into hello.md, so a test can tell from the file text
  // which release it received.
  r.archive = tc::Gzip(
      tc::Entry("torvik/", '5', 0755) +
      tc::Entry("torvik/kit.yaml", '0', 0644,
                "name: torvik\nversion: \"" + version + "\"\ndescription: torvik\n") +
      tc::Entry("torvik/skills/", '5', 0755) +
      tc::Entry("torvik/skills/hello.md", '0', 0644, "hello from " + version + "\n") + tc::End());
  return r;
}

// Runs BuildIncoming against a fake registry. Signing in is a separate step and not part of a
// SetUp, so that a test can also run without a session.
class UpdateIncomingRemote : public ::testing::Test {
 protected:
  void SignIn() {
    auth::Session s;
    s.Token = zv::testing::kTestToken;
    s.AuthMethod = "api_key";
    // The session is saved for the same address that Options passes as registryURL.
    s.RegistryURL = reg_.url();
    ASSERT_FALSE(auth::DefaultStore().value().Save(s));
  }
  // Each call builds a fresh value, so a change made by one call's test code does not reach the
  // next call.
  IncomingOptions Options() {
    IncomingOptions o;
    o.remote = true;
    o.registryURL = reg_.url();
    o.channel = "stable";
    o.kits = "torvik";
    o.currentCLIVersion = "1.0.0";
    return o;
  }
  ScopedHome home_;
  zv::testing::FakeRegistry reg_;
};

TEST_F(UpdateIncomingRemote, WithoutASessionNothingIsAsked) {
  auto r = BuildIncoming(ctx::Context::Background(), Options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("update: login required for remote registry: ", 0), 0u);
  // The count shows that the missing session stops the call before any registry request goes out.
  EXPECT_EQ(reg_.Count("/api/zolvane/registry/"), 0);
}

TEST_F(UpdateIncomingRemote, TheReleaseIsDownloadedCachedAndVersionsRecorded) {
  reg_.Add(Torvik("1.0.0"));
  SignIn();
  std::map<std::string, std::string> versions;
  IncomingOptions o = Options();
  // The caller owns the map and it must outlive the call. BuildIncoming writes the version it
  // settled on for each kit id, here torvik with 1.0.0.
  o.resolvedVersions = &versions;
  auto tree = BuildIncoming(ctx::Context::Background(), o);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(tree->at("kits/torvik/skills/hello.md"), "hello from 1.0.0\n");
  EXPECT_EQ(versions.at("torvik"), "1.0.0");
}

TEST_F(UpdateIncomingRemote, AnOlderReleaseThanTheInstalledOneIsASkipRow) {
  reg_.Add(Torvik("1.0.0"));
  SignIn();
  std::vector<kitupdate::GlobalKitUpdateResult> skips;
  IncomingOptions o = Options();
  // The installed 2.0.0 is newer than the 1.0.0 on offer, so taking the release would be a
  // downgrade.
  o.installedVersionOf = [](const std::string&) { return std::string("2.0.0"); };
  o.skipRows = &skips;
  auto tree = BuildIncoming(ctx::Context::Background(), o);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  // The build still succeeds, with nothing in the tree. The skipped kit is reported through
  // skipRows alone, so a caller that reads just the tree would not learn of it.
  EXPECT_TRUE(tree->empty());
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].Reason, "installed_version_newer");
  // With nowhere to put a skip row, the same situation becomes an error instead of being dropped
  // silently.
  o.skipRows = nullptr;
  auto refused = BuildIncoming(ctx::Context::Background(), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("update: resolve remote kit torvik: ", 0), 0u);
  // A pinned version is resolved as asked.
  o.version = "1.0.0";
  // The installed version is still 2.0.0 and skipRows is still null, so the pin alone turns the
  // refusal into a success.
  EXPECT_TRUE(BuildIncoming(ctx::Context::Background(), o).ok());
}

TEST_F(UpdateIncomingRemote, TheCacheAnswersForAnUnreachableRegistryButNotARefusal) {
  reg_.Add(Torvik("1.0.0"));
  SignIn();
  ASSERT_TRUE(BuildIncoming(ctx::Context::Background(), Options()).ok());  // fills the cache

  // A signed manifest the client refuses: the cache is not consulted.
  reg_.after_sign = [](json::Object& m) { m.Set("signature", "AAAA"); };
  auto refused = BuildIncoming(ctx::Context::Background(), Options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("update: resolve remote kit torvik: ", 0), 0u)
      << refused.error().Message();

  // The registry is gone: the verified cache entry is used.
  reg_.Stop();
  auto offline = BuildIncoming(ctx::Context::Background(), Options());
  ASSERT_TRUE(offline.ok()) << offline.error().Message();
  EXPECT_EQ(offline->at("kits/torvik/skills/hello.md"), "hello from 1.0.0\n");
}

}  // namespace
}  // namespace zv::kitupdate
