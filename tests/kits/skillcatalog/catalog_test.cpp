#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>

#include "base/json/json.h"
#include "kits/skillcatalog/catalog_fixture.h"
#include "kits/skillcatalog/skillcatalog.h"
#include "support/testenv.h"

namespace zv::skillcatalog {
namespace {

namespace fs = std::filesystem;

// One line, as the command envelopes write it (no HTML escaping).
std::string OneLine(const json::Value& v) {
  json::EncodeOptions o;
  o.escape_html = false;
  o.trailing_newline = true;
  return json::Encode(v, o);
}

TEST_F(CatalogTest, NoRootsListAndSearchNothing) {
  auto list = svc_.List(ctx_, {});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_TRUE(list->empty());
  auto hits = svc_.Search(ctx_, "anything");
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

TEST_F(CatalogTest, PrefixHiddenInvalidAndInstalledFolders) {
  Skill(available("core", "zv-review"), "Review code");
  Skill(available("core", "_draft"), "hidden");
  Skill(available("core", ".git"), "hidden");
  Skill(available("core", "Upper"), "invalid");
  Skill(available("core", "has space"), "invalid");
  Skill(available("Kit", "ok"), "invalid kit");
  Skill(available("torvik", "browser"), "Drive a browser");
  Write(kits() + "/torvik/skills/file.txt", "not a folder");
  Skill(installed("torvik", "browser"), "Installed copy");
  Skill(installed("velcana", "zv-launch"), "Installed keeps its name");
  fs::create_directories(kits() + "/empty-kit");  // no skills folder: nothing, no error
  auto list = svc_.List(ctx_, {});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(Refs(*list),
            (std::vector<std::string>{"core/review", "torvik/browser*", "velcana/zv-launch*"}));
  // The installed copy's metadata wins.
  EXPECT_EQ((*list)[1].Description, "Installed copy");
  auto onlyCore = svc_.List(ctx_, {"core", {"unused-tag"}});
  ASSERT_TRUE(onlyCore.ok());
  EXPECT_EQ(Refs(*onlyCore), (std::vector<std::string>{"core/review"}));

  for (const std::string ref : {"core/review", "core/zv-review"}) {
    auto shown = svc_.Show(ctx_, *kitassets::ParseRef(ref));
    ASSERT_TRUE(shown.ok()) << ref;
    EXPECT_EQ(shown->Description, "Review code");
    EXPECT_EQ(shown->Ref().String(), ref);  // the name as asked
  }
  auto missing = svc_.Show(ctx_, {"core", "nothing"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), kitassets::ErrNotFound()));
  EXPECT_EQ(missing.error().Message(), "asset not found: core/nothing");
  EXPECT_EQ(kitassets::ExitCodeForError(missing.error()), 5);
}

TEST_F(CatalogTest, TwoFoldersOfOneReferenceListUnprefixedFirst) {
  // "zz" sorts after "zv-zz", so only the explicit rule puts it first.
  Skill(available("core", "zz"), "plain");
  Skill(available("core", "zv-zz"), "prefixed");
  auto list = svc_.List(ctx_, {});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Description, "plain");
  EXPECT_EQ((*list)[1].Description, "prefixed");
  EXPECT_EQ(svc_.Show(ctx_, {"core", "zz"})->Description, "plain");
}

TEST_F(CatalogTest, ManifestAndFrontMatter) {
  const std::string dir = available("torvik", "tool");
  Write(dir + "/skill.yaml",
        "name: renamed\nversion: 2.1.0\ndescription: From yaml\nruntime:\n  python:\n    version: "
        "\"3.12\"\n"
        "    packages: [requests, rich]\n  node:\n    version: \"20\"\n    packages: [left-pad]\n");
  Skill(dir, "From front matter", "alpha, beta");
  auto row = svc_.Show(ctx_, {"torvik", "tool"});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Name, "tool");  // the manifest's name never renames the row
  EXPECT_EQ(row->Version, "2.1.0");
  EXPECT_EQ(row->Description, "From yaml");
  EXPECT_EQ(row->Tags, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(row->Runtime.HasPython);
  EXPECT_TRUE(row->Runtime.HasNode);
  EXPECT_EQ(row->Runtime.Pkgs, (std::vector<std::string>{"requests", "rich", "left-pad"}));
  EXPECT_EQ(row->DetailLines(),
            (std::vector<std::string>{
                "ref:         torvik/tool", "name:        tool", "kit:         torvik",
                "version:     2.1.0", "description: From yaml", "tags:        alpha, beta",
                "runtime:     python, node", "packages:    requests, rich, left-pad",
                "state:       available"}));

  // An unknown key refuses the whole manifest; the description then comes
  // from SKILL.md.
  Write(dir + "/skill.yaml",
        "version: 9.9.9\nunknown_key: 1\nruntime:\n  python: {version: \"3\"}\n");
  row = svc_.Show(ctx_, {"torvik", "tool"});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Version, "");
  EXPECT_FALSE(row->Runtime.HasPython);
  EXPECT_EQ(row->Description, "From front matter");
  EXPECT_EQ(row->DetailLines().size(), 7u);  // no runtime or packages lines
}

TEST(FrontmatterTest, Parsing) {
  struct Case {
    std::string name, text, description;
    std::vector<std::string> keywords;
  };
  const std::string far = "---\ndescription: x\n" + std::string(65536, '#') + "\n---\n";
  const std::vector<Case> cases = {
      {"plain", "---\ndescription: d\nkeywords: [a, b]\n---\nbody", "d", {"a", "b"}},
      {"crlf", "---\r\ndescription: d\r\nkeywords:\r\n  - a\r\n---\r\n", "d", {"a"}},
      {"other keys ignored", "---\nname: n\ndescription: d\nextra: {x: 1}\n---\n", "d", {}},
      {"no opening", "description: d\n---\n", "", {}},
      {"no closing", "---\ndescription: d\n", "", {}},
      {"keywords as one string", "---\ndescription: d\nkeywords: git\n---\n", "", {}},
      {"invalid yaml", "---\ndescription: [\n---\n", "", {}},
      {"closing beyond 64 KiB", far, "", {}},
  };
  for (const Case& c : cases) {
    const frontmatter fm = ParseFrontmatter(c.text);
    EXPECT_EQ(fm.Description, c.description) << c.name;
    EXPECT_EQ(fm.Keywords, c.keywords) << c.name;
  }
}

TEST_F(CatalogTest, SearchScoresAndTies) {
  Skill(available("core", "git-tools"), "Helpers for branches");      // git in name: 3, review: 0
  Skill(available("core", "checker"), "Code review aid");             // review in description: 1
  Skill(available("core", "aaa"), "nothing", "review, peer-review");  // review in two tags: 4
  Skill(available("core", "git-review"), "unrelated");                // 3 + 3 = 6
  Skill(available("core", "bbb"), "Review", "git");                   // description 1 + tag 2 = 3
  Skill(available("core", "zzz-git"), "to review");                   // 3 + 1 = 4, ties with aaa
  auto hits = svc_.Search(ctx_, "  GIT   Review ");
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(Refs(*hits), (std::vector<std::string>{"core/git-review", "core/aaa", "core/zzz-git",
                                                   "core/bbb", "core/git-tools", "core/checker"}));
  EXPECT_TRUE(svc_.Search(ctx_, "   ")->empty());
  EXPECT_TRUE(svc_.Search(ctx_, "absent")->empty());
}

TEST_F(CatalogTest, RowViews) {
  skillcatalog::Skill s;
  s.Kit = "core";
  s.Name = "review";
  s.Description = std::string(60, 'd');
  EXPECT_EQ(s.SummaryLine(),
            fmt::format("{:<40} {:<10} {}", "core/review", "available", std::string(60, 'd')));
  s.Description = std::string(61, 'd');
  EXPECT_EQ(s.SummaryLine(),
            fmt::format("{:<40} {:<10} {}...", "core/review", "available", std::string(57, 'd')));
  s.Description = "";
  s.Installed = true;
  const kitassets::AssetRow row = s.AssetRow();
  EXPECT_EQ(row.Name, "review");
  EXPECT_EQ(row.Description, "-");
  EXPECT_EQ(row.Source, "core");
  EXPECT_EQ(row.Status, "installed");
  EXPECT_EQ(OneLine(s.JSONValue()),
            "{\"kit\":\"core\",\"name\":\"review\",\"version\":\"\",\"description\":\"\",\"tags\":"
            "null,\"runtime\":{"
            "\"has_python\":false,\"has_node\":false,\"packages\":null},\"installed\":true}\n");
  // Text from the skill's files is neutralized for the terminal, kept raw in JSON.
  s.Description = "evil\x1b[2J";
  EXPECT_EQ(s.AssetRow().Description, "evil<U+001B>[2J");
  EXPECT_NE(OneLine(s.JSONValue()).find("evil\\u001b[2J"), std::string::npos);
}

TEST_F(CatalogTest, ARootThatCannotBeReadFails) {
  // A file where the folder should be cannot be read, for any user.
  Write(kits(), "not a folder");
  auto list = svc_.List(ctx_, {});
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message().rfind("skills: read kits dir \"" + kits() + "\": ", 0), 0u)
      << list.error().Message();
  fs::remove(kits());
  Write(root(), "not a folder");
  list = svc_.List(ctx_, {});
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message().rfind("skills: read install root \"" + root() + "\": ", 0), 0u);
}

TEST(ResolverTest, FromTheEnvironment) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_KITS_DIR", "/k");
  env.Set("ZOLVANE_PLUGIN_DIR", "/p");
  auto r = NewResolverFromEnv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->KitsDir, "/k");
  EXPECT_EQ(r->InstallRoot, "/p");
  env.Unset("ZOLVANE_KITS_DIR");
  env.Unset("ZOLVANE_PLUGIN_DIR");
  r = NewResolverFromEnv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->KitsDir, "./kits");
  EXPECT_EQ(r->InstallRoot, home.home() + "/.claude/plugins");
  for (const char* v : {"HOME", "USERPROFILE", "ZOLVANE_CLAUDE_HOME"}) env.Set(v, "");
  r = NewResolverFromEnv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("skills: cannot determine the plugin root: ", 0), 0u)
      << r.error().Message();
}

}  // namespace
}  // namespace zv::skillcatalog
