/*
 * Checks that removing a plugin's cache and its registry entries under .claude/plugins deletes
 * exactly what belongs to that plugin. The fixture creates a real project folder in a temporary
 * directory and opens a boundary on it, and the tests hand that boundary and a shared config to
 * the cleanup calls. A returned Status is true on failure, so EXPECT_FALSE around a call means it
 * succeeded. The table-driven cases write registry files, prune them and compare the resulting
 * bytes, while the last test runs the mutation functions on in-memory JSON without touching the
 * disk.
 */
#include "adapters/claude_code/projectruntime_cleanup.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fsutil/file.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Plugin name, then '@', then marketplace. The cache tests use the same two parts as folders in
// reverse order: cache/zolvane-local/zv-demo.
constexpr const char* kRef = "zv-demo@zolvane-local";

// Uses lstat, so a symlink counts as existing even when its target is gone. Any lstat failure
// reads as absent.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class ProjectPluginCleanupTest : public ::testing::Test {
 public:
  void SetUp() override {
    char buf[PATH_MAX];
    // Links in the temporary path are resolved first, so the project path has none of its own and
    // the paths in error messages can be compared as text.
    ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
    project = std::string(buf) + "/proj";
    // Creates the project folder but not .claude. Tests that need .claude make it themselves, and
    // the first test relies on its absence.
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
    plugins = project + "/.claude/plugins";
    cfg.Scope = "project";
    cfg.ProjectDir = project;
    Open();
  }
  void TearDown() override { boundary.Close(); }
  // SetUp calls this on a boundary that was never opened, so Close has to accept that state. A
  // failed ASSERT here returns from Open alone, but gtest then skips the test body because the
  // failure happened during SetUp.
  void Open() {
    boundary.Close();
    auto b = OpenProjectRuntimeBoundary(project);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    boundary = std::move(b).value();
  }
  // The known flag decides whether known_marketplaces.json is pruned as well; without it that file
  // keeps its bytes.
  Status Prune(bool known) { return PruneProjectPluginRegistry(&boundary, kRef, known, cfg); }

  ScopedHome home;
  TempDir tmp;
  std::string project, plugins;
  ActivationConfig cfg;
  // Declared after tmp, so it is destroyed before the directory it refers to.
  ProjectRuntimeBoundary boundary;
};

TEST_F(ProjectPluginCleanupTest, ProjectWithoutPluginsFolderIsLeftAsItWas) {
  // Having nothing to clean is a success for both calls, and neither may create .claude as a side
  // effect.
  EXPECT_FALSE(RemoveProjectPluginCache("zv-demo", &boundary, cfg));
  EXPECT_FALSE(Prune(true));
  EXPECT_FALSE(Exists(project + "/.claude"));
}

TEST_F(ProjectPluginCleanupTest, CacheGoesWithEmptyParentsButPluginsStays) {
  WriteFile(plugins + "/cache/zolvane-local/zv-demo/1.0.0/plugin.json", "{}");
  // A link to a system folder inside the cache: the removal must delete the link itself and not
  // descend into /etc.
  ASSERT_EQ(::symlink("/etc", (plugins + "/cache/zolvane-local/zv-demo/link").c_str()), 0);
  EXPECT_FALSE(RemoveProjectPluginCache("zv-demo", &boundary, cfg));
  // Once zv-demo is gone, zolvane-local and then cache are empty and go too. The climb stops at
  // plugins, which stays although it is now empty.
  EXPECT_FALSE(Exists(plugins + "/cache"));
  EXPECT_TRUE(Exists(plugins));
  // Either file will do, since not every system has /etc/hostname.
  EXPECT_TRUE(Exists("/etc/hostname") || Exists("/etc/passwd"));
}

TEST_F(ProjectPluginCleanupTest, CacheOfAnotherPluginStays) {
  WriteFile(plugins + "/cache/zolvane-local/zv-demo/a", "x");
  // This sibling keeps zolvane-local non-empty, so the removal of empty parents must stop right
  // after zv-demo.
  WriteFile(plugins + "/cache/zolvane-local/zv-other/a", "y");
  EXPECT_FALSE(RemoveProjectPluginCache("zv-demo", &boundary, cfg));
  EXPECT_FALSE(Exists(plugins + "/cache/zolvane-local/zv-demo"));
  EXPECT_EQ(ReadFile(plugins + "/cache/zolvane-local/zv-other/a"), "y");
}

TEST_F(ProjectPluginCleanupTest, CacheBelowLinkedClaudeFolderIsRefused) {
  std::string elsewhere = tmp.Join("elsewhere");
  WriteFile(elsewhere + "/plugins/cache/zolvane-local/zv-demo/a", "x");
  // The link is put in place after SetUp opened the boundary, so the check has to happen during
  // the removal and not just at opening.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (project + "/.claude").c_str()), 0);
  EXPECT_TRUE(RemoveProjectPluginCache("zv-demo", &boundary, cfg));
  EXPECT_TRUE(Exists(elsewhere + "/plugins/cache/zolvane-local/zv-demo/a"));
}

TEST_F(ProjectPluginCleanupTest, MissingBoundaryFails) {
  // A null boundary is reported as an error Status by both cleanup calls rather than dereferenced.
  Status s = RemoveProjectPluginCache("zv-demo", nullptr, cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.Message(), "plugin deactivation: project boundary is unavailable");
  EXPECT_TRUE(PruneProjectPluginRegistry(nullptr, kRef, true, cfg));
}

// One prune run: the registry files before it, the flag, and what must be left after it. A null
// pointer means the file does not exist at that point.
struct RegistryCase {
  // Becomes the suffix of the gtest name, so it must be unique and made of letters and digits.
  const char* name;
  const char* installed;  // nullptr: absent
  const char* known;      // nullptr: absent
  bool prune_known;
  const char* installed_after;  // nullptr: removed
  const char* known_after;      // nullptr: removed
  // False when the prune is expected to remove the plugins folder itself, which happens once no
  // file is left in it.
  bool plugins_stays;
};

class ProjectRegistryPruneTest : public ProjectPluginCleanupTest,
                                 public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(ProjectRegistryPruneTest, Prunes) {
  const RegistryCase& c = GetParam();
  // The plugins folder exists before the prune in each case, so its absence afterwards can only
  // come from the prune.
  ASSERT_EQ(::mkdir((project + "/.claude").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(plugins.c_str(), 0755), 0);
  if (c.installed) WriteFile(plugins + "/installed_plugins.json", c.installed);
  if (c.known) WriteFile(plugins + "/known_marketplaces.json", c.known);
  Status s = Prune(c.prune_known);
  ASSERT_FALSE(s) << s.Message();
  if (c.installed_after)
    EXPECT_EQ(ReadFile(plugins + "/installed_plugins.json"), c.installed_after);
  else
    EXPECT_FALSE(Exists(plugins + "/installed_plugins.json"));
  if (c.known_after)
    EXPECT_EQ(ReadFile(plugins + "/known_marketplaces.json"), c.known_after);
  else
    EXPECT_FALSE(Exists(plugins + "/known_marketplaces.json"));
  // Unlike the cache removal, pruning the registries also takes away a plugins folder that ends up
  // empty.
  EXPECT_EQ(Exists(plugins), c.plugins_stays);
}

// A registry file goes when nothing of value is left in it. In OnlyOurs, erasing the plugin leaves
// an empty plugins object beside version, so the file is removed; in ExtraMemberRewritten the
// member extra keeps the file, which is rewritten with an empty plugins object. Rewritten files
// have sorted keys, two-space indentation and a final newline, whereas an untouched file keeps its
// original bytes, as in KnownKeptWithoutFlag.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectRegistryPruneTest,
    ::testing::Values(
        RegistryCase{"OnlyOurs", "{\"version\":2,\"plugins\":{\"zv-demo@zolvane-local\":[{}]}}",
                     "{\"zolvane-local\":{\"source\":{}}}", true, nullptr, nullptr, false},
        RegistryCase{"OtherPluginKept",
                     "{\"version\":2,\"plugins\":{\"zv-demo@zolvane-local\":[],\"b@m\":[1]}}",
                     nullptr, true, "{\n  \"plugins\": {\n    \"b@m\": [\n      1\n    ]\n  },\n  \"version\": 2\n}\n",
                     nullptr, true},
        RegistryCase{"AlreadyEmptyPluginsRemoved", "{\"version\":2,\"plugins\":{}}", nullptr,
                     false, nullptr, nullptr, false},
        RegistryCase{"ExtraMemberRewritten",
                     "{\"version\":2,\"extra\":true,\"plugins\":{\"zv-demo@zolvane-local\":[]}}",
                     nullptr, false, "{\n  \"extra\": true,\n  \"plugins\": {},\n  \"version\": 2\n}\n",
                     nullptr, true},
        RegistryCase{"EmptyKnownRemovedWhenUnlisted", nullptr, "{}", true, nullptr, nullptr,
                     false},
        RegistryCase{"KnownKeptWithoutFlag", "{\"plugins\":{\"zv-demo@zolvane-local\":[]}}",
                     "{\"zolvane-local\":{}}", false, nullptr, "{\"zolvane-local\":{}}", true},
        RegistryCase{"OtherMarketplaceKept", nullptr, "{\"zolvane-local\":{},\"m\":{\"a\":1}}",
                     true, nullptr, "{\n  \"m\": {\n    \"a\": 1\n  }\n}\n", true},
        RegistryCase{"ByteOrderMarkDropped",
                     "\xEF\xBB\xBF{\"plugins\":{\"zv-demo@zolvane-local\":[],\"b@m\":{}}}",
                     nullptr, false, "{\n  \"plugins\": {\n    \"b@m\": {}\n  }\n}\n", nullptr,
                     true}),
    [](const ::testing::TestParamInfo<RegistryCase>& i) { return std::string(i.param.name); });

TEST_F(ProjectPluginCleanupTest, PluginsFolderWithAnotherFileStays) {
  WriteFile(plugins + "/installed_plugins.json", "{\"plugins\":{\"zv-demo@zolvane-local\":[]}}");
  // An unrelated file must survive, and its presence keeps the folder from being removed although
  // the registry file goes.
  WriteFile(plugins + "/blocklist.json", "[]");
  ASSERT_FALSE(Prune(true));
  EXPECT_FALSE(Exists(plugins + "/installed_plugins.json"));
  EXPECT_EQ(ReadFile(plugins + "/blocklist.json"), "[]");
}

TEST_F(ProjectPluginCleanupTest, UnreadableRegistryFailsAndStays) {
  WriteFile(plugins + "/installed_plugins.json", "{not json");
  Status s = Prune(true);
  ASSERT_TRUE(s);
  // Searches for a part of the message, since the parser's own text may follow the path.
  EXPECT_NE(s.Message().find("plugin deactivation: parse project registry " + plugins +
                             "/installed_plugins.json"),
            std::string::npos)
      << s.Message();
  // A registry that cannot be parsed must keep its bytes, so the user can still repair it.
  EXPECT_EQ(ReadFile(plugins + "/installed_plugins.json"), "{not json");
}

TEST_F(ProjectPluginCleanupTest, LinkedRegistryFileIsNotFollowed) {
  std::string outside = tmp.Join("outside.json");
  WriteFile(outside, "{\"plugins\":{\"zv-demo@zolvane-local\":[]}}");
  ASSERT_EQ(::mkdir((project + "/.claude").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(plugins.c_str(), 0755), 0);
  // The link's target holds a registry that would be pruned if the link were followed, so
  // unchanged bytes outside prove that it was not.
  ASSERT_EQ(::symlink(outside.c_str(), (plugins + "/installed_plugins.json").c_str()), 0);
  EXPECT_TRUE(Prune(true));
  EXPECT_EQ(ReadFile(outside), "{\"plugins\":{\"zv-demo@zolvane-local\":[]}}");
}

TEST_F(ProjectPluginCleanupTest, ReplacedPluginsFolderIsAProjectRuntimeChange) {
  WriteFile(plugins + "/x", "1");
  auto id = fsutil::Lstat(plugins);
  ASSERT_TRUE(id.ok());
  // The old folder is renamed, not deleted, so its inode stays in use and the new folder cannot
  // receive the same identity.
  ASSERT_EQ(::rename(plugins.c_str(), (project + "/.claude/old").c_str()), 0);
  ASSERT_EQ(::mkdir(plugins.c_str(), 0755), 0);
  // The new folder is empty and would qualify for removal by that test alone. The identity taken
  // before the swap is what makes the call refuse.
  Status s = RemoveEmptyProjectPluginsDir(&boundary, plugins, ".claude/plugins", *id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(errors::Is(s, ErrProjectRuntimeChanged()));
  EXPECT_NE(s.Message().find("changed during cleanup"), std::string::npos);
  EXPECT_TRUE(Exists(plugins));
}

TEST(RegistryMutations, InstalledAndKnown) {
  json::Object doc{{"version", json::Value(2)}, {"plugins", json::Value::MakeObject()}};
  // The two result flags are independent: an already empty plugins object leaves nothing to
  // change, yet the file should still be removed.
  auto r = InstalledPluginsPruneMutation(kRef)(doc);
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.remove);
  json::Object no_plugins{{"version", json::Value(2)}};
  // Without a plugins member the document is left alone, even though version is its sole key.
  r = InstalledPluginsPruneMutation(kRef)(no_plugins);
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(r.remove);
  json::Object empty;
  r = KnownMarketplacesPruneMutation("zolvane-local")(empty);
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.remove);
  EXPECT_TRUE(RegistryHasOnlyKeys(json::Object{}, {}));
  // The key plugins is not in the list, so the answer is false; an empty object passes even with
  // an empty list.
  EXPECT_FALSE(RegistryHasOnlyKeys(doc, {"version"}));
}

}  // namespace
}  // namespace zv::claude_code
