/*
 * Tests how a kit plugin is registered in marketplace.json and enabled in settings.json, and how
 * both are taken back. Each operation reads the existing document, changes only the members it
 * owns and writes the rest back with sorted keys, two-space indent and exact numbers. Activation
 * touches both files; removal drops the enablement first and the marketplace registration only
 * when nothing else needs it. An optional snapshot records a change so that it can be undone.
 * Project installs use a relative path and a marketplace name of their own.
 */
#include "adapters/claude_code/plugin_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using zv::testing::PathExists;

// The first entry with the plugin's name is updated in place and later duplicates are dropped. Its
// source object is replaced by "./zv-a" while the unknown "tag" stays, and so does the document's
// "description". Name and owner are filled in because the input lacks them.
TEST(MarketplaceRegistration, UpsertKeepsOthersAndDeduplicates) {
  TempDir t;
  const std::string path = t.Join(".claude-plugin/marketplace.json");
  WriteFile(path,
            "{\"plugins\":[{\"name\":\"zv-a\",\"source\":{\"x\":1},\"tag\":\"keep\"},"
            "{\"name\":\"user\",\"source\":\"./user\"},{\"name\":\"zv-a\",\"source\":\"./dup\"}],"
            "\"description\":\"mine\"}");
  ASSERT_FALSE(UpsertMarketplaceEntryAt(t.path(), "zv-a", "zolvane-local", nullptr));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"description\": \"mine\",\n"
            "  \"name\": \"zolvane-local\",\n"
            "  \"owner\": {\n"
            "    \"name\": \"Zolvane\"\n"
            "  },\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"name\": \"zv-a\",\n"
            "      \"source\": \"./zv-a\",\n"
            "      \"tag\": \"keep\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"user\",\n"
            "      \"source\": \"./user\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The document ends up readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MarketplaceRegistration, NewFileTwiceIsIdentical) {
  TempDir t;
  const std::string path = t.Join("plugins/.claude-plugin/marketplace.json");
  // The plugins folder does not exist yet and is made on the way. An empty marketplace name falls
  // back to "zolvane-local", as the expected text shows.
  ASSERT_FALSE(UpsertMarketplaceEntryAt(t.Join("plugins"), "zv-kit", "", nullptr));
  std::string first = ReadFile(path);
  // Repeating an install must not alter a single byte, or each activation would look like a
  // change.
  ASSERT_FALSE(UpsertMarketplaceEntryAt(t.Join("plugins"), "zv-kit", "", nullptr));
  EXPECT_EQ(ReadFile(path), first);
  EXPECT_EQ(first,
            "{\n  \"name\": \"zolvane-local\",\n  \"owner\": {\n    \"name\": \"Zolvane\"\n  },\n"
            "  \"plugins\": [\n    {\n      \"name\": \"zv-kit\",\n      \"source\": "
            "\"./zv-kit\"\n    }\n  ]\n}\n");
}

TEST(MarketplaceRegistration, RemovalDeletesOnlyWhenNothingElseRemains) {
  TempDir t;
  const std::string path = t.Join(".claude-plugin/marketplace.json");
  ASSERT_FALSE(UpsertMarketplaceEntryAt(t.path(), "zv-a", "zolvane-local", nullptr));
  // An unknown plugin is no error: the result is false.
  auto none = RemoveMarketplaceEntryAt(t.path(), "zv-other", nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto gone = RemoveMarketplaceEntryAt(t.path(), "zv-a", nullptr);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  // The name and owner that the upsert wrote do not count as content worth keeping, so the file
  // goes with its last plugin.
  EXPECT_FALSE(PathExists(path));

  // The user's description keeps this file alive. It is written back with an empty plugins list,
  // and the name and owner it never had appear as empty strings.
  WriteFile(path, "{\"description\":\"user\",\"plugins\":[{\"name\":\"zv-a\",\"source\":\"./zv-a\"}]}");
  auto kept = RemoveMarketplaceEntryAt(t.path(), "zv-a", nullptr);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(ReadFile(path),
            "{\n  \"description\": \"user\",\n  \"name\": \"\",\n  \"owner\": {\n    \"name\": "
            "\"\"\n  },\n  \"plugins\": []\n}\n");
}

TEST(MarketplaceRegistration, SnapshotRefusesConcurrentChange) {
  TempDir t;
  const std::string path = t.Join(".claude-plugin/marketplace.json");
  WriteFile(path, "{\"plugins\":[]}");
  // The snapshot has to be captured and its folder anchored before the upsert, since the old
  // content can only be restored if it was read first. The upsert then marks the snapshot as
  // pending and stores the bytes it wrote as the postimage.
  ActivationFileSnapshot s;
  ASSERT_FALSE(CaptureActivationFileAt(path, &s));
  ASSERT_TRUE(AnchorExistingActivationParent(&s).ok());
  ASSERT_FALSE(UpsertMarketplaceEntryAt(t.path(), "zv-a", "zolvane-local", &s));
  EXPECT_TRUE(s.restorePending);
  EXPECT_EQ(s.postimage.data, ReadFile(path));
  // The registration is undone exactly.
  ASSERT_FALSE(RestoreActivationFiles({&s}));
  EXPECT_EQ(ReadFile(path), "{\"plugins\":[]}");
}

// The old registration is merged, not replaced: "source" becomes "directory", "path" is set and
// "repo" goes because it belongs to a github source, while "ref" and "note" stay. The number lies
// beyond 2^53, so a pass through a double would change its last digits.
TEST(SettingsEnablement, UpsertKeepsUserContentAndExactNumbers) {
  TempDir t;
  const std::string path = t.Join("settings.json");
  WriteFile(path,
            "{\"theme\":\"dark\",\"big\":9007199254740993123,\"permissions\":{\"deny\":[\"x\"]},"
            "\"enabledPlugins\":{\"other@m\":false},"
            "\"extraKnownMarketplaces\":{\"zolvane-local\":{\"note\":\"n\","
            "\"source\":{\"source\":\"github\",\"repo\":\"old/repo\",\"ref\":\"main\"}}}}");
  ActivationConfig cfg;
  cfg.Source.Path = t.Join("plugins");
  ASSERT_FALSE(UpsertClaudeSettingsAt(path, "zv-kit", nullptr, cfg));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"big\": 9007199254740993123,\n"
            "  \"enabledPlugins\": {\n"
            "    \"other@m\": false,\n"
            "    \"zv-kit@zolvane-local\": true\n"
            "  },\n"
            "  \"extraKnownMarketplaces\": {\n"
            "    \"zolvane-local\": {\n"
            "      \"note\": \"n\",\n"
            "      \"source\": {\n"
            "        \"path\": \"" + t.Join("plugins") + "\",\n"
            "        \"ref\": \"main\",\n"
            "        \"source\": \"directory\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"permissions\": {\n"
            "    \"deny\": [\n"
            "      \"x\"\n"
            "    ]\n"
            "  },\n"
            "  \"theme\": \"dark\"\n"
            "}\n");
  // Removal gives the user's settings back without the owned members.
  auto removed = RemoveClaudeSettingsPluginEnablementAt(path, "zv-kit", "zolvane-local", "", nullptr);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  // Each removed member is reported as field and key joined by a colon. The registration goes
  // together with its "note" because no enablement key refers to that marketplace any more;
  // "other@m" belongs to another one and keeps "enabledPlugins" in place.
  EXPECT_EQ(*removed, (std::vector<std::string>{"enabledPlugins:zv-kit@zolvane-local",
                                                "extraKnownMarketplaces:zolvane-local"}));
  EXPECT_EQ(ReadFile(path),
            "{\n  \"big\": 9007199254740993123,\n  \"enabledPlugins\": {\n    \"other@m\": "
            "false\n  },\n  \"permissions\": {\n    \"deny\": [\n      \"x\"\n    ]\n  },\n  "
            "\"theme\": \"dark\"\n}\n");
}

TEST(SettingsEnablement, ProjectScopeWritesDotForTheProjectFolder) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.Join("proj").c_str(), 0750), 0);
  // The source path will reach the project through this link, so comparing the path text would not
  // show that both are the same folder.
  ASSERT_EQ(::symlink(t.Join("proj").c_str(), t.Join("via").c_str()), 0);
  const std::string path = t.Join("proj/.claude/settings.json");
  ActivationConfig cfg;
  cfg.Scope = "project";
  cfg.ProjectDir = t.Join("proj");
  cfg.Source.Kind = "directory";
  cfg.Source.Path = t.Join("via");
  ASSERT_FALSE(UpsertClaudeSettingsAt(path, "zv-kit", nullptr, cfg));
  auto s = LoadClaudeSettingsRaw(path);
  ASSERT_TRUE(s.ok());
  const json::Value* reg = s->Find("extraKnownMarketplaces")->as_object().Find("zolvane-local");
  ASSERT_NE(reg, nullptr);
  // The registration must hold exactly the relative directory source. A "." stays right when the
  // project is checked out elsewhere, where an absolute path would not.
  EXPECT_TRUE(IsExactOwnedProjectMarketplaceValue(*reg, t.Join("proj")));
  EXPECT_EQ(reg->Get("source")->GetString("path"), ".");
}

// A project install made when the project marketplace shared the user's name
// moves to the project's own name on the next activation: the marketplace
// document is renamed, every enabled kit plugin moves with its value, the
// old declaration of the project goes, and what is the user's stays.
TEST(SettingsEnablement, AProjectInstallUnderTheUsersMarketplaceNameMovesToItsOwn) {
  TempDir t;
  const std::string proj = t.Join("proj");
  WriteFile(proj + "/.claude-plugin/marketplace.json",
            R"({"name":"zolvane-local","owner":{"name":"Zolvane"},"plugins":[)"
            R"({"name":"zv-kit","source":"./zv-kit"},{"name":"zv-other","source":"./zv-other"}]})");
  // Holds each kind of key the move has to tell apart: two kit plugins, one of them switched off,
  // a user plugin under the same marketplace name, and a plugin from an unrelated marketplace.
  WriteFile(proj + "/.claude/settings.json",
            R"({"enabledPlugins":{"zv-kit@zolvane-local":true,"zv-other@zolvane-local":false,)"
            R"("mine@zolvane-local":true,"tool@market":true},)"
            R"("extraKnownMarketplaces":{"zolvane-local":{"source":{"path":".","source":"directory"}},)"
            R"("market":{"source":{"repo":"a/b","source":"github"}}},"theme":"dark"})");
  // The name comes from the project's existing document, so an older install is still found under
  // its old name.
  EXPECT_EQ(ProjectMarketplaceNameAt(proj), "zolvane-local");
  ActivationConfig cfg;
  cfg.Scope = "project";
  cfg.ProjectDir = proj;
  cfg.MarketplaceName = std::string(kProjectMarketplaceName);
  cfg.Source.Kind = "directory";
  cfg.Source.Path = proj;
  // Renames the marketplace document and leaves the other plugin's entry in it; the settings are
  // moved by the call that follows.
  ASSERT_FALSE(UpsertMarketplaceEntryAt(proj, "zv-kit", cfg.MarketplaceName, nullptr));
  ASSERT_FALSE(UpsertClaudeSettingsAt(proj + "/.claude/settings.json", "zv-kit", nullptr, cfg));
  EXPECT_EQ(ProjectMarketplaceNameAt(proj), "zolvane-project");
  auto s = LoadClaudeSettingsRaw(proj + "/.claude/settings.json");
  ASSERT_TRUE(s.ok());
  // zv-other takes its false along: the move must not switch on a plugin the user had turned off.
  // Only zv-kit, the plugin being activated, is set to true.
  EXPECT_EQ(json::Compact(*s->Find("enabledPlugins")),
            R"({"mine@zolvane-local":true,"tool@market":true,"zv-kit@zolvane-project":true,)"
            R"("zv-other@zolvane-project":false})");
  EXPECT_EQ(json::Compact(*s->Find("extraKnownMarketplaces")),
            R"({"market":{"source":{"repo":"a/b","source":"github"}},)"
            R"("zolvane-project":{"source":{"path":".","source":"directory"}}})");
  EXPECT_EQ(s->Find("theme")->as_string(), "dark");
  // A project without a marketplace document, or with its own name, uses it.
  EXPECT_EQ(ProjectMarketplaceNameAt(t.Join("none")), "zolvane-project");
}

// The path is meaningless for a github source and would contradict the repo, so it is dropped.
// Members the merge does not know, such as "extra", are kept.
TEST(SettingsEnablement, GithubSourceDropsStalePath) {
  json::Object m;
  m.Set("source", json::Object{{"source", "directory"}, {"path", "/p"}, {"extra", 1}});
  MergeMarketplaceSourceEntry(m, "github", "", "o/r");
  const json::Object& src = m.Find("source")->as_object();
  EXPECT_EQ(src.Find("path"), nullptr);
  EXPECT_EQ(src.Find("repo")->as_string(), "o/r");
  EXPECT_EQ(src.Find("source")->as_string(), "github");
  EXPECT_NE(src.Find("extra"), nullptr);
}

// The enablement is removed only when it is true; a false one stops everything, registration
// included. After that the registration goes if no other key ends in its marketplace, and a key
// set to false still counts as a user of it. Containers left empty are dropped, so a fully owned
// document shrinks to "{}".
TEST(SettingsEnablement, StripCases) {
  struct Case {
    // An empty project means user scope, where the registration is removed whatever it contains.
    // With a project set it goes only when it is exactly the directory source with path "."; the
    // extra member "x" is enough to keep it.
    std::string name, settings, project;
    std::vector<std::string> removed;
    std::string after;
  } cases[] = {
      {"switched off stays", R"({"enabledPlugins":{"zv-k@zolvane-local":false},"extraKnownMarketplaces":{"zolvane-local":{}}})",
       "", {}, R"({"enabledPlugins":{"zv-k@zolvane-local":false},"extraKnownMarketplaces":{"zolvane-local":{}}})"},
      {"other plugin of the marketplace keeps it",
       R"({"enabledPlugins":{"zv-k@zolvane-local":true,"zv-o@zolvane-local":false},"extraKnownMarketplaces":{"zolvane-local":{}}})",
       "", {"enabledPlugins:zv-k@zolvane-local"},
       R"({"enabledPlugins":{"zv-o@zolvane-local":false},"extraKnownMarketplaces":{"zolvane-local":{}}})"},
      {"project exact registration removed",
       R"({"enabledPlugins":{"zv-k@zolvane-local":true},"extraKnownMarketplaces":{"zolvane-local":{"source":{"source":"directory","path":"."}}}})",
       "/proj", {"enabledPlugins:zv-k@zolvane-local", "extraKnownMarketplaces:zolvane-local"}, "{}"},
      {"project registration with more stays",
       R"({"enabledPlugins":{"zv-k@zolvane-local":true},"extraKnownMarketplaces":{"zolvane-local":{"source":{"source":"directory","path":".","x":1}}}})",
       "/proj", {"enabledPlugins:zv-k@zolvane-local"},
       R"({"extraKnownMarketplaces":{"zolvane-local":{"source":{"source":"directory","path":".","x":1}}}})"},
      {"absent key still removes marketplace",
       R"({"extraKnownMarketplaces":{"zolvane-local":{"a":1},"m2":{}}})", "",
       {"extraKnownMarketplaces:zolvane-local"}, R"({"extraKnownMarketplaces":{"m2":{}}})"},
  };
  for (const auto& c : cases) {
    auto s = DecodeClaudeSettingsRaw(c.settings, "s");
    ASSERT_TRUE(s.ok()) << c.name;
    // Changes the object in place and returns the labels of what it removed, so both are compared.
    auto removed = StripClaudeSettingsPluginEnablement(*s, "zv-k", "zolvane-local", c.project);
    EXPECT_EQ(removed, c.removed) << c.name;
    EXPECT_EQ(json::Compact(json::Value(*s)), c.after) << c.name;
  }
}

// Only the members that activation writes are checked, and the message leads to the exact place:
// field, entry, then the field within the source.
TEST(SettingsEnablement, OwnedFieldTypesAreChecked) {
  struct Case {
    std::string settings, want;
  } cases[] = {
      {R"({"enabledPlugins":[]})", "settings field \"enabledPlugins\" must be an object"},
      {R"({"enabledPlugins":{"zv-k@zolvane-local":"yes"}})",
       "settings field \"enabledPlugins\" entry \"zv-k@zolvane-local\" must be a boolean"},
      {R"({"extraKnownMarketplaces":{"zolvane-local":{"source":{"path":3}}}})",
       "settings field \"extraKnownMarketplaces\" entry \"zolvane-local\" source field \"path\" "
       "must be a string"},
  };
  TempDir t;
  for (const auto& c : cases) {
    const std::string path = t.Join("settings.json");
    WriteFile(path, c.settings);
    // A default configuration is enough, since validation fails before any of it is written.
    Error err = UpsertClaudeSettingsAt(path, "zv-k", nullptr, ActivationConfig{});
    ASSERT_TRUE(err) << c.settings;
    EXPECT_EQ(err.Message(), "plugin activation: validate settings.json: " + c.want);
    // The file must be byte for byte what it was, which shows that the types are checked before
    // writing.
    EXPECT_EQ(ReadFile(path), c.settings);
  }
}

}  // namespace
}  // namespace zv::claude_code
