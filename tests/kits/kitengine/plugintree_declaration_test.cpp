// The plugin tree a Claude Code build declares from the kit alone (what kit
// uninstall planning compares an installed plugin against, and the paths
// it protects for a sibling kit) against the tree a build writes: the same
// files with the same bytes, plugin.json and the content digest in its
// version among them, for a table of kits; and the plan writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "adapters/framework/uninstallevidence.h"
#include "kits/kitengine/run.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Runs each kit of the table through RunInstall twice, first as a plan that returns the plugin
// tree in memory and then as a real build, and compares the two as maps from path to bytes. The
// plan goes first, while no built tree exists, so it cannot have been read back from one. The
// fixture writes the row's kit below a scoped home, and both requests start from the same base. A
// listing of the home taken before and after the plan shows that it created nothing.
struct TreeCase {
  const char* name;
  const char* kitsFolder;  // below the home
  const char* exports;     // the kit.yaml's exports block
  std::map<std::string, std::string> files;  // kit files by path
};

// Several rows share this text, so its front matter says review even where the kit exports the
// skill under the name spaced or as lone.md.
const char* kSkill = "---\nname: review\ndescription: Reviews a change\n---\nReview it.\n";

// The export kinds are spread over the rows so that a mismatch points at one kind by its row name.
// The pluginroot row uses the variable both with and without braces, the blank row puts spaces in
// the kits folder and in file paths, and the last row holds a zero width space, a bell and a bidi
// override as raw bytes.
const TreeCase kCases[] = {
    {"skills", "kits",
     "  skills:\n    - {path: skills/review/, name: review}\n    - {path: skills/lone.md}\n",
     {{"skills/review/SKILL.md", kSkill},
      {"skills/review/refs/list.md", "- tests\n"},
      {"skills/lone.md", kSkill}}},
    {"hooks", "kits",
     "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/stop.cjs}\n",
     {{"hooks/hooks.json",
       "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node "
       "${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"}]}]}}"},
      {"hooks/stop.cjs", "process.exit(0);\n"}}},
    {"agents", "kits", "  agents:\n    - {path: agents/helper.md}\n",
     {{"agents/helper.md",
       "---\nname: helper\ndescription: Helps\nmodel: opus\n---\nHelp the user.\n"}}},
    {"commands", "kits", "  commands:\n    - {path: commands/ship.md}\n",
     {{"commands/ship.md", "---\ndescription: Ships it\n---\nShip the change.\n"}}},
    {"pluginroot", "kits", "  skills:\n    - {path: skills/run/, name: run}\n",
     {{"skills/run/SKILL.md",
       "---\nname: run\ndescription: Runs the helper\n---\nRun `node "
       "${CLAUDE_PLUGIN_ROOT}/skills/run/helper.cjs` and $CLAUDE_PLUGIN_ROOT/x.\n"},
      {"skills/run/helper.cjs", "console.log('hi');\n"}}},
    {"blank", "my kits",
     "  skills:\n    - {path: skills/with blank/, name: spaced}\n  rules:\n"
     "    - {path: rules/a rule.md}\n",
     {{"skills/with blank/SKILL.md", kSkill}, {"rules/a rule.md", "Keep lines short.\n"}}},
    {"sidecars", "kits",
     "  output-styles:\n    - {path: output-styles/terse.md}\n  scripts:\n"
     "    - {path: scripts/tool.cjs}\n    - {path: scripts/sub/}\n  schemas:\n"
     "    - {path: schemas/kit.json}\n  statusline:\n    - {path: statusline/line.cjs}\n",
     {{"output-styles/terse.md", "---\nname: terse\n---\nAnswer briefly.\n"},
      {"scripts/tool.cjs", "console.log('tool');\n"},
      {"scripts/sub/run.sh", "#!/bin/sh\necho run\n"},
      {"schemas/kit.json", "{\"type\":\"object\"}\n"},
      {"statusline/line.cjs", "process.stdout.write('demo');\n"}}},
    {"invisible characters", "kits",
     "  commands:\n    - {path: commands/odd.md}\n  hooks:\n    - {path: hooks/hooks.json}\n"
     "    - {path: hooks/odd.cjs}\n",
     {{"commands/odd.md", "---\ndescription: Odd\n---\nA zero\xe2\x80\x8b" "width space and a bell \a here.\n"},
      {"hooks/hooks.json",
       "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
       "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/odd.cjs\"]}]}]}}"},
      {"hooks/odd.cjs", "// a bidi \xe2\x80\xae" " override\nprocess.exit(0);\n"}}},
};

class PluginTreeDeclared : public ::testing::TestWithParam<TreeCase> {
 protected:
  std::string Kits() const { return home_.home() + "/" + GetParam().kitsFolder; }

  // The row's exports text is appended right after the "exports:" line, so it must bring its own
  // two-space indent and final newline to form valid YAML.
  void SetUp() override {
    const std::string kit = Kits() + "/demo";
    WriteFile(kit + "/kit.yaml", std::string("name: demo\nversion: \"1.2.0\"\ndescription: A "
                                             "demo\nexports:\n") +
                                     GetParam().exports);
    for (const auto& [path, data] : GetParam().files) WriteFile(kit + "/" + path, data);
  }

  // The plan and the build both begin with this request and change one field each, so a difference
  // between the trees cannot come from other settings.
  InstallRequest Build() const {
    InstallRequest p;
    p.kitName = "demo";
    p.kitsDir = Kits();
    p.buildOnly = true;
    p.force = true;
    p.targets = {"claude-code"};
    return p;
  }

  ScopedHome home_;
};

// Every path below root.
std::set<std::string> PathsBelow(const std::string& root) {
  std::set<std::string> out;
  // Paths are taken relative to root and with forward slashes, so two listings compare directly.
  // The set holds names only, not file contents.
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(e.path(), root).generic_string());
  return out;
}

TEST_P(PluginTreeDeclared, TheDeclaredTreeIsTheBuiltTreeByteForByte) {
  InstallRequest plan = Build();
  plan.PluginTreePlanOnly = true;
  // SetUp has already written the kit, so its files are in both listings and only additions or
  // removals by the plan would differ.
  const std::set<std::string> before = PathsBelow(home_.home());
  auto declared = RunInstall(ctx::Context::Background(), plan);
  ASSERT_TRUE(declared.ok()) << declared.error().Message();
  ASSERT_TRUE(declared->DeclaredPluginTree.has_value());
  // This refers into declared, which has to outlive every use of tree.
  const std::map<std::string, std::string>& tree = *declared->DeclaredPluginTree;
  // The plan wrote nothing: not the build folder, nor anything else.
  EXPECT_EQ(PathsBelow(home_.home()), before);

  // The output folder lies inside the home, so it may only come into being after the listings were
  // compared. Its name has a blank to exercise such a path in the build.
  const std::string out = home_.home() + "/out dir";
  InstallRequest build = Build();
  build.outDir = out;
  auto built = RunInstall(ctx::Context::Background(), build);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto written = framework::ListRegularFiles(out + "/zv-demo");
  ASSERT_TRUE(written.ok()) << written.error().Message();
  // Map equality covers missing files, extra files and differing bytes in one check.
  EXPECT_EQ(tree, *written);
  // Two empty trees would also be equal, so the tree must hold plugin.json and at least one more
  // file.
  EXPECT_EQ(tree.count(".claude-plugin/plugin.json"), 1u);
  EXPECT_GT(tree.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kits, PluginTreeDeclared, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // GoogleTest does not accept a blank in a parameter name, so "invisible
                           // characters" becomes "invisible_characters".
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace zv::kitengine
