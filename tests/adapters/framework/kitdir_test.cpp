/*
 * Runs IsZolvaneKitDir over a table of folder names, each paired with at most one metadata file.
 * Every row gets its own folder under one temporary root, so no row sees another's file. The
 * accepted rows show which evidence is enough, and the rejected ones each spoil one part of it.
 */
#include "adapters/framework/kitdir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(IsZolvaneKitDir, EachRuleAndItsNearMisses) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string rel;  // file written in the folder ("" none)
    std::string body;
    bool want;
  };
  const std::string manifest = ".zolvane/install-manifest.json";
  // A manifest for kit "demo" accepts the folders "demo" and "zv-demo" but not "zv-other". For
  // plugin files the inner name needs the prefix: folder "alpha" passes with "zv-alpha", while
  // "zv-gamma" fails with "gamma". The author sits at author.name in the Claude file and at
  // interface.author in the Codex one.
  const Case cases[] = {
      {"demo", manifest, R"({"version":1,"kit":"demo"})", true},
      {"zv-demo", manifest, R"({"version":1,"kit":"demo"})", true},
      {"zv-other", manifest, R"({"version":1,"kit":"demo"})", false},
      {"zv-empty", manifest, R"({"version":1,"kit":""})", false},
      {"zv-old", manifest, R"({"version":2,"kit":"old"})", false},
      {"alpha", ".claude-plugin/plugin.json", R"({"name":"zv-alpha","author":{"name":"Zolvane"}})", true},
      {"zv-beta", ".claude-plugin/plugin.json", R"({"name":"zv-beta","author":{"name":"Zolvane"}})", true},
      {"zv-gamma", ".claude-plugin/plugin.json", R"({"name":"gamma","author":{"name":"Zolvane"}})", false},
      {"zv-delta", ".claude-plugin/plugin.json", R"({"name":"zv-delta","author":{"name":"Someone"}})", false},
      {"zv-eps", ".claude-plugin/plugin.json", "not json", false},
      {"zeta", ".codex-plugin/plugin.json", R"({"name":"zv-zeta","interface":{"author":"Zolvane"}})", true},
      {"zv-eta", ".codex-plugin/plugin.json", R"({"name":"zv-eta","author":{"name":"Zolvane"}})", false},
      {"zv-theta", "", "", false},
  };
  for (const Case& c : cases) {
    const std::string dir = tmp.Join(c.name);
    std::filesystem::create_directories(dir);
    // Without a file the folder stays empty, which shows that a "zv-" folder name alone proves
    // nothing.
    if (!c.rel.empty()) WriteFile(dir + "/" + c.rel, c.body);
    EXPECT_EQ(IsZolvaneKitDir(c.name, dir), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zv::framework
