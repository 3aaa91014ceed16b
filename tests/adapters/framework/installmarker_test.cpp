// Which files in a kit folder tell a refresh or uninstall that a runtime's
// install is there.
#include "adapters/framework/installmarker.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Every marker any runtime knows, tried alone in a fresh folder for every
// runtime: each runtime takes the markers every install leaves and its own,
// never another runtime's.
TEST(RefreshInstallMarker, EachRuntimeTakesItsOwnMarkers) {
  const std::vector<std::string> all = {
      ".zolvane/install-manifest.json", ".zolvane/native-skill-paths.json",
      ".omp",                           ".zolvane/omp-ownership.json",
      ".codex-plugin/plugin.json",      ".codex/config.toml",
      ".cursor/hooks.json",             ".cursor/mcp.json",
      ".zolvane/cursor-ownership.json", ".opencode",
      ".zolvane/opencode-ownership.json", ".claude-plugin/plugin.json",
      ".zolvane/dsh-ownership.json",    "pi-ownership.json",
      "codex-ownership.json",
  };
  struct Case {
    std::string runtime;
    std::set<std::string> own;  // beside the two every install leaves and <runtime>-ownership.json
  };
  const std::vector<Case> cases = {
      {"claude-code", {".claude-plugin/plugin.json"}},
      {"codex", {".codex-plugin/plugin.json", ".codex/config.toml"}},
      {"cursor", {".cursor/hooks.json", ".cursor/mcp.json", ".zolvane/cursor-ownership.json"}},
      {"dsh", {}},
      {"grok", {}},
      {"omp", {".omp", ".zolvane/omp-ownership.json"}},
      {"opencode", {".opencode", ".zolvane/opencode-ownership.json"}},
      {"pi", {}},
      {"unknown", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> want = c.own;
    want.insert(".zolvane/install-manifest.json");
    want.insert(".zolvane/native-skill-paths.json");
    want.insert(c.runtime + "-ownership.json");
    std::vector<std::string> tried = all;
    tried.push_back(c.runtime + "-ownership.json");
    for (const std::string& rel : tried) {
      SCOPED_TRACE(c.runtime + " " + rel);
      TempDir t;
      WriteFile(t.Join("kit/" + rel), "{}");
      EXPECT_EQ(HasRefreshInstallMarker(t.Join("kit"), c.runtime), want.count(rel) == 1);
    }
    TempDir empty;
    WriteFile(empty.Join("kit/notes.txt"), "x");
    EXPECT_FALSE(HasRefreshInstallMarker(empty.Join("kit"), c.runtime)) << c.runtime;
  }
}

}  // namespace
}  // namespace zv::framework
