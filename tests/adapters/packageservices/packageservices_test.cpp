#include "adapters/packageservices/packageservices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "adapters/claude_code/emitter.h"
#include "adapters/omp/emitter.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "core/kitpackage/capabilities.h"
#include "core/kitpackage/neutral_fixture.h"
#include "core/kitpackage/store.h"
#include "core/kitsource/kitsource.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::packageservices {
namespace {

using kitpackage::testing::BuildPackage;
using kitpackage::testing::ModeOf;
using kitpackage::testing::PackageSpec;
using kitpackage::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::TempDir;

using kitpackage::testing::Bg;

const char* kManifest =
    R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [)"
    R"({"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh"}]}]}})";

PackageSpec HookedKit() {
  PackageSpec s;
  s.kit = "guard";
  s.version = "0.3.0";
  s.files["kit.yaml"] =
      "name: guard\nversion: \"0.3.0\"\ndescription: guards\nexports:\n"
      "  hooks:\n    - {name: pre, path: hooks/pre.sh}\n"
      "  skills:\n    - {name: zv-guard, path: skills/guard/}\n";
  s.files["hooks/hooks.json"] = kManifest;
  s.files["hooks/pre.sh"] = "#!/bin/sh\nexit 0\n";
  s.files["hooks/unused.sh"] = "#!/bin/sh\n";
  s.files["skills/guard/SKILL.md"] = "guard";
  s.exec = {"hooks/pre.sh"};
  return s;
}

int Entries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Every regular file below root by "/" path, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    if (it->is_symlink(tec) || !it->is_regular_file(tec)) continue;
    out[std::filesystem::relative(it->path(), root).generic_string()] =
        ReadFile(it->path().string());
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

std::vector<std::string> TopLevel(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PackageServicesTest : public ::testing::Test {
 protected:
  PackageServicesTest() {
    // The Claude Code emitter runs for real; whatever it might look up in a
    // home stays in this test's own.
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Set("ZOLVANE_QUIET_EMITTER", "1");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    store_.Base = dir_.Join("cache/kits");
    store_.Services = New();
  }
  // The "guard" kit emitted by emitter straight from the publisher's folder
  // into out, as a projection asks for it, to compare a package with.
  void EmitGuardDirectly(framework::Emitter& emitter, const std::string& out) {
    auto source = kitsource::NewLocalFS(dir_.Join("src-guard"));
    ASSERT_TRUE(source.ok()) << source.error().Message();
    auto kit = kitloader::Load(Bg(), **source, kitsource::KitID("guard"),
                               {kitloader::WithUserOverridesDir("")});
    ASSERT_TRUE(kit.ok()) << kit.error().Message();
    framework::EmitRequest req;
    req.Kit = std::make_shared<const kitloader::Kit>(std::move(kit).value());
    req.Source = *source;
    req.OutDir = out;
    req.Merge = true;
    req.SkipActivation = true;
    auto rep = emitter.Emit(Bg(), req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  TempDir dir_;
  kitpackage::NeutralStore store_;
};

TEST_F(PackageServicesTest, HookedPackageStagesItsManifestAndScripts) {
  std::string archive = BuildPackage(dir_, "guard", HookedKit());
  auto got = store_.Materialize(Bg(), archive, "guard", "kestrune");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string kit = got->Root + "/guard/";
  EXPECT_EQ(ModeOf(kit + "hooks/hooks.json"), 0644u);
  EXPECT_NE(ReadFile(kit + "hooks/hooks.json").find("${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh"),
            std::string::npos);
  EXPECT_EQ(ReadFile(kit + "hooks/pre.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ModeOf(kit + "hooks/pre.sh"), 0755u);
  EXPECT_FALSE(PathExists(kit + "hooks/unused.sh"));
  EXPECT_EQ(ReadFile(kit + "skills/zv-guard/SKILL.md"), "guard");
  EXPECT_FALSE(PathExists(kit + "skills/guard"));
  EXPECT_EQ(ReadFile(kit + "kit.yaml"),
            "name: \"guard\"\nversion: \"0.3.0\"\ndescription: \"guards\"\nexports:\n"
            "  hooks:\n"
            "    - name: \"hooks-json\"\n      path: \"hooks/hooks.json\"\n"
            "    - name: \"pre\"\n      path: \"hooks/pre.sh\"\n"
            "  skills:\n    - name: \"zv-guard\"\n      path: \"skills/zv-guard/\"\n");
  EXPECT_FALSE(got->Release());
  EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
}

// Every runtime of the capability table either projects the package or says
// which part this build lacks, and no attempt leaves a run directory.
TEST_F(PackageServicesTest, EveryRuntimeProjectsOrRefusesHonestly) {
  std::string archive = BuildPackage(dir_, "guard", HookedKit());
  for (const kitpackage::RuntimeCapability& row : kitpackage::RuntimeCapabilities()) {
    SCOPED_TRACE(row.ID);
    auto got = store_.Materialize(Bg(), archive, "guard", row.ID);
    if (row.ID == "kestrune" || row.ID == "claude-code" || row.ID == "codex" ||
        row.ID == "cursor" || row.ID == "grok" || row.ID == "dsh") {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(PathExists(got->Root + "/guard/.claude-plugin/plugin.json"),
                row.ID == "claude-code");
      // The runtime's required archive entries are there.
      if (row.ID == "codex" || row.ID == "cursor") {
        for (const std::string& entry : row.RequiredArchiveEntries)
          EXPECT_TRUE(PathExists(got->Root + "/guard/" + entry)) << entry;
      }
      EXPECT_FALSE(got->Release());
    } else if (row.ID == "opencode") {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(ReadFile(got->Root + "/guard/.opencode/skills/zv-guard/SKILL.md"),
                "---\nname: zv-guard\ndescription: zv-guard skill\n---\n\nguard");
      EXPECT_FALSE(got->Release());
    } else if (row.ID == "omp") {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      const std::string k = got->Root + "/guard/";
      // The native skill stays, is copied to its runtime path, kit.yaml
      // names that path, and the adapter's records are gone.
      EXPECT_EQ(ReadFile(k + ".omp/skills/zv-guard/SKILL.md"),
                "---\nname: zv-guard\ndescription: zv-guard skill\n---\n\nguard");
      EXPECT_EQ(ReadFile(k + "skills/zv-guard/SKILL.md"),
                ReadFile(k + ".omp/skills/zv-guard/SKILL.md"));
      EXPECT_NE(ReadFile(k + "kit.yaml").find("path: \"skills/zv-guard/\""), std::string::npos);
      EXPECT_FALSE(PathExists(k + ".zolvane/adapters"));
      EXPECT_FALSE(got->Release());
    } else if (row.ID == "pi") {
      // Pi needs the front matter this kit's skill lacks; the Pi projection test
      // below projects a kit that has it.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(),
                "pi emitter: project \"skills/guard/\": skill frontmatter is required");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "package projection for runtime \"" + row.ID +
                                           "\" needs its emitter, which this build lacks");
    }
    EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
  }
}

// The Pi projection of a GNU-tar-made neutral package: the Pi project tree
// in the kit folder with the skill at its runtime path too, the hook
// extension without its records, and a kit.yaml naming the runtime paths.
TEST_F(PackageServicesTest, PiProjectionHoldsTheSkillFoldersAndTheHookExtension) {
  PackageSpec s;
  s.kit = "guard";
  s.version = "0.3.0";
  s.files["kit.yaml"] =
      "name: guard\nversion: \"0.3.0\"\ndescription: guards\nexports:\n"
      "  hooks:\n    - {name: screen, path: hooks/input-screen.cjs}\n"
      "  skills:\n    - {name: cook, path: skills/cook/}\n";
  s.files["hooks/hooks.json"] =
      R"({"hooks": {"PreToolUse": [{"matcher": "Read", "hooks": [{"type": "command", )"
      R"("command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/input-screen.cjs"]}]}]}})";
  s.files["hooks/input-screen.cjs"] = "process.exit(0);\n";
  s.files["skills/cook/SKILL.md"] = "---\nname: cook\ndescription: Cooks\n---\nCook.\n";
  s.files["skills/cook/refs/list.md"] = "- one\n";
  std::string archive = BuildPackage(dir_, "guard", s);
  auto got = store_.Materialize(Bg(), archive, "guard", "pi");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string k = got->Root + "/guard/";
  auto row = kitpackage::RuntimeCapabilityFor("pi");
  ASSERT_TRUE(row.ok());
  for (const std::string& entry : row->RequiredArchiveEntries)
    EXPECT_TRUE(PathExists(k + entry)) << entry;
  const std::string projected = "---\nname: zv-cook\ndescription: Cooks\n---\nCook.\n";
  EXPECT_EQ(ReadFile(k + ".pi/skills/zv-cook/SKILL.md"), projected);
  EXPECT_EQ(ReadFile(k + "skills/cook/SKILL.md"), projected);
  EXPECT_EQ(ReadFile(k + "skills/cook/refs/list.md"), "- one\n");
  const std::string e = k + ".pi/extensions/zolvane-hooks-guard/";
  EXPECT_NE(ReadFile(e + "hooks.json").find("\"id\": \"input-screen.cjs\""), std::string::npos);
  EXPECT_EQ(ReadFile(e + "hooks/input-screen.cjs"), "process.exit(0);\n");
  EXPECT_TRUE(PathExists(e + "hooks/.zolvane-runtime.json"));
  EXPECT_FALSE(PathExists(e + ".zolvane"));
  EXPECT_NE(ReadFile(k + "kit.yaml")
                .find("  skills:\n    - name: \"cook\"\n      path: \"skills/cook/\"\n"),
            std::string::npos)
      << ReadFile(k + "kit.yaml");
  EXPECT_FALSE(got->Release());
  EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
}

// A neutral package with a skill (exported under another name), an agent
// and a hook, as its publisher would pack it.
PackageSpec PluginKit() {
  PackageSpec s;
  s.kit = "guard";
  s.version = "0.3.0";
  s.files["kit.yaml"] =
      "name: guard\nversion: \"0.3.0\"\ndescription: guards\nexports:\n"
      "  agents:\n    - {name: helper, path: agents/helper.md}\n"
      "  hooks:\n    - {name: pre, path: hooks/pre.sh}\n"
      "  skills:\n    - {name: zv-guard, path: skills/guard/}\n";
  s.files["agents/helper.md"] =
      "---\nname: helper\ndescription: Helps with chores\n---\nHelp the user.\n";
  // The manifest as staging writes it back, so that the emitter given the
  // publisher's folder and the one given the staged package see equal bytes.
  s.files["hooks/hooks.json"] =
      "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n"
      "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
      "            \"command\": \"${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh\"\n          }\n"
      "        ]\n      }\n    ]\n  }\n}\n";
  s.files["hooks/pre.sh"] = "#!/bin/sh\nexit 0\n";
  s.files["skills/guard/SKILL.md"] =
      "---\nname: zv-guard\ndescription: Guards the tree\n---\nGuard it.\n";
  s.files["skills/guard/refs/list.md"] = "- one\n";
  s.exec = {"hooks/pre.sh"};
  return s;
}

// The package projected for Claude Code is the plugin the Claude Code
// emitter writes for the same kit, moved into the kit folder, plus the
// kit.yaml that names the skills at their runtime paths.
TEST_F(PackageServicesTest, ClaudeCodeProjectionIsTheEmittersPlugin) {
  const PackageSpec spec = PluginKit();
  std::string archive = BuildPackage(dir_, "guard", spec);

  // The same kit emitted directly from the publisher's folder.
  const std::string direct = dir_.Join("direct");
  claude_code::Emitter emitter;
  ASSERT_NO_FATAL_FAILURE(EmitGuardDirectly(emitter, direct));
  const auto plugin = FilesBelow(direct + "/zv-guard");

  auto got = store_.Materialize(Bg(), archive, "guard", "claude-code");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(TopLevel(got->Root), std::vector<std::string>{"guard"});
  const std::string k = got->Root + "/guard/";
  auto projected = FilesBelow(k);

  // What the emitter writes, named here so the comparison cannot pass on
  // two empty trees.
  for (const char* rel : {".claude-plugin/plugin.json", "agents/helper.md", "hooks/hooks.json",
                          "hooks/pre.sh", "skills/zv-guard/SKILL.md",
                          "skills/zv-guard/refs/list.md"})
    EXPECT_EQ(plugin.count(rel), 1u) << rel;
  EXPECT_EQ(projected["agents/helper.md"], spec.files.at("agents/helper.md"));
  EXPECT_EQ(projected["skills/zv-guard/SKILL.md"], spec.files.at("skills/guard/SKILL.md"));
  EXPECT_EQ(projected["hooks/pre.sh"], spec.files.at("hooks/pre.sh"));
  EXPECT_NE(projected[".claude-plugin/plugin.json"].find("\"name\": \"zv-guard\""),
            std::string::npos)
      << projected[".claude-plugin/plugin.json"];

  // File for file and byte for byte the emitter's plugin; kit.yaml besides.
  std::map<std::string, std::string> want = plugin;
  want["kit.yaml"] = projected["kit.yaml"];
  EXPECT_EQ(projected, want);
  EXPECT_EQ(ReadFile(k + "kit.yaml"),
            "name: \"guard\"\nversion: \"0.3.0\"\ndescription: \"guards\"\nexports:\n"
            "  agents:\n    - name: \"helper\"\n      path: \"agents/helper.md\"\n"
            "  hooks:\n"
            "    - name: \"hooks-json\"\n      path: \"hooks/hooks.json\"\n"
            "    - name: \"pre\"\n      path: \"hooks/pre.sh\"\n"
            "  skills:\n    - name: \"zv-guard\"\n      path: \"skills/zv-guard/\"\n");
  EXPECT_EQ(ModeOf(k + "hooks/pre.sh"), 0755u);
  EXPECT_EQ(ModeOf(k + "agents/helper.md"), 0600u);
  EXPECT_FALSE(PathExists(k + "skills/guard"));
  EXPECT_FALSE(PathExists(got->Root + "/zv-guard"));

  EXPECT_FALSE(got->Release());
  EXPECT_FALSE(PathExists(got->Root));
  EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
}

// A neutral package made with GNU tar materializes for the project-form
// runtimes as the runtime's native tree inside the kit folder (the
// capability table's required entry among it), its skills copied to the
// neutral skill paths that kit.yaml names, and none of the emitter's
// records.
TEST_F(PackageServicesTest, ProjectFormRuntimesHoldTheirNativeTree) {
  PackageSpec spec;
  spec.kit = "cook";
  spec.version = "1.0.0";
  spec.files["kit.yaml"] =
      "name: cook\nversion: \"1.0.0\"\ndescription: cooks\nexports:\n"
      "  agents:\n    - {name: chef, path: agents/chef.md}\n"
      "  skills:\n    - {name: zv-cook, path: skills/cook/}\n";
  spec.files["agents/chef.md"] = "---\nname: chef\ndescription: Cooks\n---\nCook.\n";
  spec.files["skills/cook/SKILL.md"] = "---\nname: zv-cook\ndescription: Cooks\n---\nCook it.\n";
  spec.files["skills/cook/refs/a.md"] = "a\n";
  std::string archive = BuildPackage(dir_, "cook", spec);
  struct Case {
    std::string runtime, dir;
    std::map<std::string, std::string> files;  // below the kit folder
  } cases[] = {
      {"omp", ".omp",
       {{".omp/skills/zv-cook/SKILL.md", spec.files.at("skills/cook/SKILL.md")},
        {".omp/skills/zv-cook/refs/a.md", "a\n"},
        {".omp/agents/chef.md", spec.files.at("agents/chef.md")}}},
      {"opencode", ".opencode",
       {{".opencode/skills/zv-cook/SKILL.md", spec.files.at("skills/cook/SKILL.md")},
        {".opencode/skills/zv-cook/refs/a.md", "a\n"},
        {".opencode/agents/chef.md", "---\ndescription: Cooks\nmode: subagent\n---\nCook.\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    kitpackage::RuntimeCapability row;
    for (const auto& r : kitpackage::RuntimeCapabilities())
      if (r.ID == c.runtime) row = r;
    auto got = store_.Materialize(Bg(), archive, "cook", c.runtime);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const std::string k = got->Root + "/cook/";
    for (const std::string& entry : row.RequiredArchiveEntries)
      EXPECT_TRUE(PathExists(k + entry)) << entry;
    auto projected = FilesBelow(k);
    for (const auto& [rel, data] : c.files) EXPECT_EQ(projected[rel], data) << rel;
    for (const auto& [rel, data] : projected)
      EXPECT_EQ(rel.find(".zolvane"), std::string::npos) << rel;
    // The native skills are copied to the neutral runtime paths too.
    EXPECT_EQ(projected["skills/zv-cook/SKILL.md"], projected[c.dir + "/skills/zv-cook/SKILL.md"]);
    EXPECT_EQ(projected["skills/zv-cook/refs/a.md"], "a\n");
    EXPECT_FALSE(PathExists(k + "skills/cook"));
    const std::string yaml = ReadFile(k + "kit.yaml");
    EXPECT_NE(yaml.find("  skills:\n    - name: \"zv-cook\"\n      path: \"skills/zv-cook/\"\n"),
              std::string::npos)
        << yaml;
    EXPECT_FALSE(got->Release());
    EXPECT_FALSE(PathExists(got->Root));
  }
}

// The package projected for Cursor is the kit's project tree: skills at
// .cursor/skills and again at their runtime paths, hook registrations in
// .cursor/hooks.json naming the copied scripts, and no adapter records.
TEST_F(PackageServicesTest, CursorProjectionIsTheProjectTree) {
  const PackageSpec spec = PluginKit();
  std::string archive = BuildPackage(dir_, "guard", spec);
  auto got = store_.Materialize(Bg(), archive, "guard", "cursor");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(TopLevel(got->Root), std::vector<std::string>{"guard"});
  const std::string k = got->Root + "/guard/";
  auto projected = FilesBelow(k);
  EXPECT_EQ(projected[".cursor/skills/zv-guard/SKILL.md"], spec.files.at("skills/guard/SKILL.md"));
  EXPECT_EQ(projected["skills/zv-guard/SKILL.md"], spec.files.at("skills/guard/SKILL.md"));
  EXPECT_EQ(projected["skills/zv-guard/refs/list.md"], "- one\n");
  EXPECT_EQ(projected[".cursor/hooks/pre.sh"], spec.files.at("hooks/pre.sh"));
  EXPECT_EQ(projected[".cursor/agents/helper.md"], spec.files.at("agents/helper.md"));
  EXPECT_EQ(projected[".cursor/hooks.json"],
            "{\n  \"hooks\": {\n    \"preToolUse\": [\n      {\n"
            "        \"command\": \".cursor/hooks/pre.sh\",\n        \"matcher\": \"Shell\",\n"
            "        \"type\": \"command\"\n      }\n    ]\n  },\n  \"version\": 1\n}\n");
  EXPECT_FALSE(PathExists(k + ".zolvane/adapters"));
  EXPECT_FALSE(PathExists(k + "skills/guard"));
  EXPECT_NE(ReadFile(k + "kit.yaml")
                .find("  skills:\n    - name: \"zv-guard\"\n      path: \"skills/zv-guard/\"\n"),
            std::string::npos)
      << ReadFile(k + "kit.yaml");
  for (const auto& [rel, bytes] : projected)
    EXPECT_EQ(bytes.find(got->Root), std::string::npos) << rel << " names the package root";
  EXPECT_FALSE(got->Release());
  EXPECT_FALSE(PathExists(got->Root));
  EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
}

// The OpenCode projection of a package that exports MCP servers carries them
// in the kit folder's opencode.json, and the MCP record goes with the other
// records.
TEST_F(PackageServicesTest, OpenCodeProjectionCarriesMCPServersInItsConfig) {
  PackageSpec spec;
  spec.kit = "cook";
  spec.version = "1.0.0";
  spec.files["kit.yaml"] =
      "name: cook\nversion: \"1.0.0\"\ndescription: cooks\nexports:\n"
      "  mcp_servers:\n    - {name: tools, path: mcp/servers.json}\n"
      "  skills:\n    - {name: zv-cook, path: skills/cook/}\n";
  spec.files["mcp/servers.json"] = "{\"mcpServers\": {\"pantry\": {\"command\": \"pantry\"}}}\n";
  spec.files["skills/cook/SKILL.md"] = "---\nname: zv-cook\ndescription: Cooks\n---\nCook it.\n";
  auto got = store_.Materialize(Bg(), BuildPackage(dir_, "cook", spec), "cook", "opencode");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string k = got->Root + "/cook/";
  EXPECT_EQ(ReadFile(k + "opencode.json"),
            "{\n  \"mcp\": {\n    \"pantry\": {\n      \"type\": \"local\",\n"
            "      \"command\": [\n        \"pantry\"\n      ]\n    }\n  }\n}\n");
  EXPECT_TRUE(FilesBelow(k + ".zolvane").empty());
  EXPECT_TRUE(PathExists(k + ".opencode/skills/zv-cook/SKILL.md"));
  EXPECT_FALSE(got->Release());
}

// The package projected for OMP holds the .omp tree the OMP emitter writes
// for the same kit, the skill also at its runtime path, and none of the
// emitter's records.
TEST_F(PackageServicesTest, OMPProjectionHoldsTheEmittersTree) {
  const PackageSpec spec = PluginKit();
  std::string archive = BuildPackage(dir_, "guard", spec);

  const std::string direct = dir_.Join("direct-omp");
  omp::Emitter emitter;
  ASSERT_NO_FATAL_FAILURE(EmitGuardDirectly(emitter, direct));
  const auto native = FilesBelow(direct + "/.omp");
  for (const char* rel :
       {"agents/helper.md", "skills/zv-guard/SKILL.md", "skills/zv-guard/refs/list.md"})
    EXPECT_EQ(native.count(rel), 1u) << rel;

  auto got = store_.Materialize(Bg(), archive, "guard", "omp");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(TopLevel(got->Root), std::vector<std::string>{"guard"});
  const std::string k = got->Root + "/guard/";
  EXPECT_EQ(FilesBelow(k + ".omp"), native);
  EXPECT_EQ(ReadFile(k + "skills/zv-guard/SKILL.md"), spec.files.at("skills/guard/SKILL.md"));
  EXPECT_EQ(ReadFile(k + "skills/zv-guard/refs/list.md"), "- one\n");
  EXPECT_FALSE(PathExists(k + "skills/guard"));
  EXPECT_FALSE(PathExists(k + ".zolvane/adapters"));
  EXPECT_NE(ReadFile(k + "kit.yaml")
                .find("  skills:\n    - name: \"zv-guard\"\n      path: \"skills/zv-guard/\"\n"),
            std::string::npos)
      << ReadFile(k + "kit.yaml");
  EXPECT_FALSE(got->Release());
  EXPECT_FALSE(PathExists(got->Root));
  EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
}

// A skill entry without a name whose folder carries the "zv-" prefix: the
// emitter writes the skill under that folder's name, its runtime path drops
// the prefix, and the projection holds the emitted skill there instead of
// losing it with the neutral folder.
TEST_F(PackageServicesTest, EveryProjectionKeepsANamelessPrefixedSkill) {
  PackageSpec spec = PluginKit();
  spec.files["kit.yaml"] =
      "name: guard\nversion: \"0.3.0\"\ndescription: guards\nexports:\n"
      "  skills:\n    - path: skills/zv-guard/\n";
  spec.files.erase("skills/guard/SKILL.md");
  spec.files.erase("skills/guard/refs/list.md");
  spec.files["skills/zv-guard/SKILL.md"] =
      "---\nname: zv-guard\ndescription: Guards the tree\n---\nGuard it.\n";
  spec.files["skills/zv-guard/refs/list.md"] = "- one\n";
  std::string archive = BuildPackage(dir_, "guard", spec);
  for (const kitpackage::RuntimeCapability& row : kitpackage::RuntimeCapabilities()) {
    const std::string& runtime = row.ID;
    SCOPED_TRACE(runtime);
    auto got = store_.Materialize(Bg(), archive, "guard", runtime);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const std::string k = got->Root + "/guard/";
    auto projected = FilesBelow(k);
    // Every runtime's package holds the skill at the path its kit.yaml
    // names; the neutral folder is gone. Claude Code and the neutral form
    // keep the kit's bytes.
    if (!projected.count("skills/guard/SKILL.md")) {
      ADD_FAILURE() << "the skill is missing from the " << runtime << " package";
      continue;
    }
    EXPECT_NE(projected["skills/guard/SKILL.md"].find("Guard it."), std::string::npos);
    EXPECT_NE(projected["skills/guard/refs/list.md"].find("- one"), std::string::npos);
    if (runtime == "claude-code" || runtime == "kestrune") {
      EXPECT_EQ(projected["skills/guard/SKILL.md"], spec.files.at("skills/zv-guard/SKILL.md"));
      EXPECT_EQ(projected["skills/guard/refs/list.md"], "- one\n");
    }
    EXPECT_FALSE(PathExists(k + "skills/zv-guard"));
    EXPECT_NE(ReadFile(k + "kit.yaml")
                  .find("  skills:\n    - name: \"\"\n      path: \"skills/guard/\"\n"),
              std::string::npos)
        << ReadFile(k + "kit.yaml");
    EXPECT_FALSE(got->Release());
  }
}

// A package whose skill entries name folders outside the kit, or runtime
// paths outside skills/, is refused for every runtime that projects, and
// nothing is written anywhere: the run directory goes and every other file
// stays as it was. The store sits deep enough that a climbing name would
// land inside this test's folder, where the comparison sees it.
TEST_F(PackageServicesTest, HostileSkillEntriesWriteNothing) {
  store_.Base = dir_.Join("w1/w2/w3/w4/w5/cache/kits");
  const std::string climb = "../../../../../../../../../../";
  struct Case {
    const char* label;
    std::string skills;   // the skills export's lines
    const char* refusal;  // part of the refusal
  };
  const std::vector<Case> cases = {
      {"climbing name", "    - {name: \"" + climb + "escape\", path: skills/guard/}\n",
       "projects to unsafe runtime path \"../../../../../../../../../escape/\""},
      {"name one level up", "    - {name: \"../escape\", path: skills/guard/}\n",
       "projects to unsafe runtime path \"escape/\""},
      {"nested name", "    - {name: \"a/b\", path: skills/guard/}\n",
       "projects to unsafe runtime path \"skills/a/b/\""},
      {"climbing path", "    - {name: zv-guard, path: \"skills/" + climb + "escape/\"}\n",
       "contains '..' traversal"},
      {"absolute path", "    - {name: zv-guard, path: \"" + dir_.Join("w1/") + "\"}\n",
       "is absolute"},
  };
  int n = 0;
  for (const Case& c : cases) {
    PackageSpec spec = PluginKit();
    spec.files["kit.yaml"] =
        "name: guard\nversion: \"0.3.0\"\ndescription: guards\nexports:\n  skills:\n" +
        c.skills;
    std::string archive = BuildPackage(dir_, "hostile" + std::to_string(n++), spec);
    for (const kitpackage::RuntimeCapability& row : kitpackage::RuntimeCapabilities()) {
      const std::string& runtime = row.ID;
      SCOPED_TRACE(std::string(c.label) + " for " + runtime);
      const auto before = FilesBelow(dir_.path());
      auto got = store_.Materialize(Bg(), archive, "guard", runtime);
      EXPECT_FALSE(got.ok());
      if (got.ok()) {
        (void)got->Release();
      } else {
        EXPECT_NE(got.error().Message().find(c.refusal), std::string::npos)
            << got.error().Message();
      }
      EXPECT_EQ(FilesBelow(dir_.path()), before);
      EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
    }
  }
}

// The package projected for Codex is the Codex emitter's tree of the kit
// inside the kit folder: its hook registrations name the scripts relative to
// the package, the skills sit at their runtime paths, and none of the
// emitter's install records or native skills root are left.
TEST_F(PackageServicesTest, CodexProjectionIsTheEmittersTree) {
  struct Case {
    const char* label;
    const char* skills;    // the skills export's lines
    const char* neutral;   // the skill's folder in the publisher's kit
    const char* runtime;   // the skill's folder in the package
  };
  const std::vector<Case> cases = {
      {"named skill", "    - {name: zv-guard, path: skills/guard/}\n", "skills/guard",
       "skills/zv-guard"},
      {"nameless skill", "    - {path: skills/guard/}\n", "skills/guard", "skills/guard"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PackageSpec spec = HookedKit();
    spec.files["kit.yaml"] =
        std::string("name: guard\nversion: \"0.3.0\"\ndescription: guards\nexports:\n"
                    "  agents:\n    - {name: helper, path: agents/helper.md}\n"
                    "  hooks:\n    - {name: pre, path: hooks/pre.sh}\n  skills:\n") +
        c.skills;
    spec.files["agents/helper.md"] = "---\nname: helper\n---\nHelp the user.\n";
    spec.files.erase("skills/guard/SKILL.md");
    spec.files[std::string(c.neutral) + "/SKILL.md"] =
        "---\nname: zv-guard\ndescription: Guards the tree\n---\nGuard it.\n";
    spec.files[std::string(c.neutral) + "/refs/list.md"] = "- one\n";
    std::string archive = BuildPackage(dir_, "codex" + std::to_string(n++), spec);
    auto got = store_.Materialize(Bg(), archive, "guard", "codex");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(TopLevel(got->Root), std::vector<std::string>{"guard"});
    const std::string k = got->Root + "/guard/";
    auto row = kitpackage::RuntimeCapabilityFor("codex");
    ASSERT_TRUE(row.ok());
    for (const std::string& entry : row->RequiredArchiveEntries)
      EXPECT_TRUE(PathExists(k + entry)) << entry;

    // Hooks: the kept script under .codex/hooks, named from the package.
    EXPECT_EQ(ReadFile(k + ".codex/hooks/pre.sh"), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(PathExists(k + ".codex/hooks/unused.sh"));
    const std::string hooks = ReadFile(k + ".codex/hooks.json");
    EXPECT_NE(hooks.find("\"command\": \"guard/.codex/hooks/pre.sh\""), std::string::npos)
        << hooks;
    EXPECT_EQ(hooks.find(got->Root), std::string::npos) << hooks;
    const std::string config = ReadFile(k + ".codex/config.toml");
    EXPECT_NE(config.find("hooks = true"), std::string::npos) << config;
    EXPECT_NE(config.find("[agents.helper]\ndescription = \"helper\"\n"
                          "config_file = \"agents/helper.toml\"\n"),
              std::string::npos)
        << config;
    EXPECT_NE(ReadFile(k + ".codex/agents/helper.toml").find("Help the user."), std::string::npos);

    // Skills at their runtime paths, named in kit.yaml and the plugin.
    EXPECT_EQ(ReadFile(k + c.runtime + "/SKILL.md"),
              "---\nname: zv-guard\ndescription: Guards the tree\n---\nGuard it.\n");
    EXPECT_EQ(ReadFile(k + c.runtime + "/refs/list.md"), "- one\n");
    if (std::string(c.neutral) != c.runtime) {
      EXPECT_FALSE(PathExists(k + c.neutral));
    }
    EXPECT_NE(ReadFile(k + "kit.yaml").find(std::string("path: \"") + c.runtime + "/\""),
              std::string::npos)
        << ReadFile(k + "kit.yaml");
    EXPECT_NE(ReadFile(k + ".codex-plugin/plugin.json").find("\"name\": \"zv-guard\""),
              std::string::npos);

    // No records and no native skills root.
    for (const char* rel : {".zolvane/native-skill-paths.json", ".zolvane/native-skill-hashes.json",
                            ".zolvane/line-ending-hashes.json", "codex-ownership.json"})
      EXPECT_FALSE(PathExists(k + rel)) << rel;
    EXPECT_FALSE(PathExists(got->Root + "/.agents"));

    EXPECT_FALSE(got->Release());
    EXPECT_FALSE(PathExists(got->Root));
    EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
  }
}

// A package projected for Grok Build and DSH is the runtime's project tree
// in the kit folder: the native skill folder at its runtime path and in the
// runtime's own folder, no adapter records, and for Grok Build a hook file
// whose commands name the hook folder relative to the package root.
TEST_F(PackageServicesTest, GrokAndDshProjectTheirProjectTrees) {
  PackageSpec spec = PluginKit();
  spec.files["kit.yaml"] =
      "name: guard\nversion: \"0.3.0\"\ndescription: guards\nexports:\n"
      "  hooks:\n    - {name: pre, path: hooks/pre.sh}\n"
      "  rules:\n    - {path: rules/style.md}\n"
      "  skills:\n    - {name: zv-cook, path: skills/cook/}\n";
  spec.files.erase("skills/guard/SKILL.md");
  spec.files.erase("skills/guard/refs/list.md");
  spec.files["rules/style.md"] = "Use tabs.\n";
  spec.files["skills/cook/SKILL.md"] = "---\nname: zv-cook\ndescription: Cooks\n---\nCook.\n";
  spec.files["skills/cook/refs/list.md"] = "- one\n";
  std::string archive = BuildPackage(dir_, "guard", spec);
  struct Case {
    std::string runtime;
    std::vector<std::string> present;  // below the kit folder
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"grok",
       {".grok/skills/zv-cook/SKILL.md", ".grok/skills/zv-cook/refs/list.md",
        ".grok/rules/style.md", ".grok/hooks/guard.json", ".grok/hooks/guard/pre.sh"},
       {".zolvane/adapters", "skills/cook"}},
      {"dsh",
       {".dsh/skills/zv-cook/SKILL.md", ".dsh/skills/zv-cook/refs/list.md"},
       {".zolvane/adapters", ".dsh/AGENTS.md", ".dsh/rules", "skills/cook"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    auto got = store_.Materialize(Bg(), archive, "guard", c.runtime);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const std::string k = got->Root + "/guard/";
    for (const std::string& rel : c.present) EXPECT_TRUE(PathExists(k + rel)) << rel;
    for (const std::string& rel : c.absent) EXPECT_FALSE(PathExists(k + rel)) << rel;
    auto capability = kitpackage::RuntimeCapabilityFor(c.runtime);
    ASSERT_TRUE(capability.ok());
    for (const std::string& rel : capability->RequiredArchiveEntries)
      EXPECT_TRUE(PathExists(k + rel)) << rel;
    EXPECT_EQ(ReadFile(k + "skills/zv-cook/SKILL.md"), spec.files.at("skills/cook/SKILL.md"));
    EXPECT_EQ(ReadFile(k + "skills/zv-cook/refs/list.md"), "- one\n");
    EXPECT_NE(ReadFile(k + "kit.yaml")
                  .find("  skills:\n    - name: \"zv-cook\"\n      path: \"skills/zv-cook/\"\n"),
              std::string::npos)
        << ReadFile(k + "kit.yaml");
    if (c.runtime == "grok") {
      const std::string hooks = ReadFile(k + ".grok/hooks/guard.json");
      EXPECT_NE(hooks.find("\"command\": \"guard/.grok/hooks/guard/pre.sh\""), std::string::npos)
          << hooks;
      EXPECT_EQ(hooks.find(got->Root), std::string::npos) << hooks;
    }
    EXPECT_FALSE(got->Release());
    EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
  }
}

TEST_F(PackageServicesTest, InjectedEmitterAndFilterAreUsed) {
  Options opts;
  std::string outDir;
  opts.emitters["codex"] = [&](const ctx::Context&, const kitpackage::PackageEmitRequest& req) {
    outDir = req.OutDir;
    zv::testing::WriteFile(req.OutDir + "/guard/.codex/config.toml", "x = 1\n");
    return Error();
  };
  int asked = 0;
  opts.handlerFilters["codex"] = [&](const std::string&, const hookrefs::Group&,
                                     const hookrefs::Handler&) {
    ++asked;
    return false;
  };
  store_.Services = New(opts);
  std::string archive = BuildPackage(dir_, "guard", HookedKit());
  auto got = store_.Materialize(Bg(), archive, "guard", "codex");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(outDir, got->Root);
  EXPECT_GT(asked, 0);
  // The only handler is dropped for Codex: its script is not staged, the
  // manifest still is, whole.
  EXPECT_FALSE(PathExists(got->Root + "/guard/hooks/pre.sh"));
  EXPECT_NE(ReadFile(got->Root + "/guard/hooks/hooks.json").find("pre.sh"), std::string::npos);
  EXPECT_TRUE(PathExists(got->Root + "/guard/.codex/config.toml"));
  EXPECT_FALSE(got->Release());
}

TEST_F(PackageServicesTest, HookFailures) {
  PackageSpec noManifest = HookedKit();
  noManifest.files.erase("hooks/hooks.json");
  auto got =
      store_.Materialize(Bg(), BuildPackage(dir_, "nomanifest", noManifest), "guard", "kestrune");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "hooks export declares or requires hooks/hooks.json in package source");

  // Without a hooks export nothing of the manifest is staged.
  PackageSpec quiet = HookedKit();
  quiet.files["kit.yaml"] = "name: guard\nversion: \"0.3.0\"\ndescription: guards\n";
  got = store_.Materialize(Bg(), BuildPackage(dir_, "quiet", quiet), "guard", "kestrune");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(PathExists(got->Root + "/guard/hooks"));
  EXPECT_FALSE(got->Release());

  PackageSpec broken = HookedKit();
  broken.files["kit.yaml"] = "name: guard\nversion: \"0.3.0\"\ndescription: guards\n";
  broken.files["hooks/hooks.json"] = "{not json";
  got = store_.Materialize(Bg(), BuildPackage(dir_, "broken", broken), "guard", "kestrune");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("parse hooks/hooks.json from kit \"guard\""),
            std::string::npos)
      << got.error().Message();
  EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
}

PackageSpec HookedComponent(const std::string& id, const std::string& manifestName) {
  PackageSpec s;
  s.kit = id;
  s.version = "1.0.0";
  s.files["kit.yaml"] = "name: " + id +
                        "\nversion: \"1.0.0\"\ndescription: c\nexports:\n  hooks:\n" +
                        "    - {name: " + manifestName + ", path: hooks/hooks.json}\n" +
                        "    - {name: " + id + ", path: hooks/" + id + ".sh}\n";
  s.files["hooks/hooks.json"] =
      R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/)" +
      id + R"(.sh"}]}]}})";
  s.files["hooks/" + id + ".sh"] = "#!/bin/sh\n";
  return s;
}

TEST_F(PackageServicesTest, BundleKeepsTheFirstComponentsManifestEntry) {
  std::string t = BuildPackage(dir_, "torvik", HookedComponent("torvik", "manifest"));
  std::string v = BuildPackage(dir_, "velcana", HookedComponent("velcana", "hooks-json"));
  auto got = store_.MaterializeBundle(Bg(), {t, v}, "kestrune");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string kit = got->Root + "/bundle/";
  EXPECT_EQ(ReadFile(kit + "kit.yaml"),
            "name: \"bundle\"\nversion: \"1.0.0\"\ndescription: \"Zolvane torvik and velcana "
            "bundle\"\nexports:\n  hooks:\n"
            "    - name: \"manifest\"\n      path: \"hooks/hooks.json\"\n"
            "    - name: \"torvik\"\n      path: \"hooks/torvik.sh\"\n"
            "    - name: \"velcana\"\n      path: \"hooks/velcana.sh\"\n");
  std::string manifest = ReadFile(kit + "hooks/hooks.json");
  EXPECT_NE(manifest.find("hooks/torvik.sh"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("hooks/velcana.sh"), std::string::npos) << manifest;
  EXPECT_TRUE(PathExists(kit + "hooks/torvik.sh"));
  EXPECT_TRUE(PathExists(kit + "hooks/velcana.sh"));
  EXPECT_FALSE(got->Release());
}

// An emitter that writes the Claude Code plugin layout and remembers what
// it was asked.
class PluginEmitter : public framework::Emitter {
 public:
  explicit PluginEmitter(std::vector<framework::EmitRequest>* seen) : seen_(seen) {}
  Result<framework::EmitReport> Emit(const ctx::Context&,
                                     const framework::EmitRequest& req) override {
    seen_->push_back(req);
    if (req.Kit->Name == "fail") return Error::New("emit refused");
    zv::testing::WriteFile(req.OutDir + "/zv-" + req.Kit->Name + "/.claude-plugin/plugin.json",
                           "{}");
    framework::EmitReport r;
    r.Warnings.push_back("nobody reads this");
    return r;
  }
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context&, const framework::EmitRequest&) override {
    return Error::New("not used");
  }
  std::string Target() const override { return "claude-code"; }

 private:
  std::vector<framework::EmitRequest>* seen_;
};

TEST_F(PackageServicesTest, AdapterEmittersRunInBuildMode) {
  std::vector<framework::EmitRequest> seen;
  Options opts;
  opts.emitters["claude-code"] =
      FromEmitter([&] { return std::make_unique<PluginEmitter>(&seen); });
  store_.Services = New(opts);
  std::string archive = BuildPackage(dir_, "guard", HookedKit());
  auto got = store_.Materialize(Bg(), archive, "guard", "claude-code");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].OutDir, got->Root);
  EXPECT_TRUE(seen[0].Merge);
  EXPECT_TRUE(seen[0].SkipActivation);
  EXPECT_FALSE(seen[0].Global);
  EXPECT_FALSE(seen[0].PluginMode);
  EXPECT_EQ(seen[0].Destination, runtimeinfo::Destination::kNone);
  ASSERT_NE(seen[0].Source, nullptr);
  EXPECT_TRUE(*seen[0].Source->Exists(Bg(), "guard", "hooks/pre.sh"));
  EXPECT_TRUE(PathExists(got->Root + "/guard/.claude-plugin/plugin.json"));
  EXPECT_FALSE(PathExists(got->Root + "/zv-guard"));
  EXPECT_FALSE(got->Release());

  auto none = FromEmitter([] { return std::unique_ptr<framework::Emitter>(); });
  kitpackage::PackageEmitRequest req;
  EXPECT_EQ(none(Bg(), req).Message(), "package projection: the emitter could not be created");
  auto failing = FromEmitter([&] { return std::make_unique<PluginEmitter>(&seen); });
  req.Kit = std::make_shared<const kitloader::Kit>(kitloader::Kit{"fail", "", "", "", {}});
  EXPECT_EQ(failing(Bg(), req).Message(), "emit refused");
}

TEST(DefaultNeutralStoreTest, UsesTheKitCacheWithServices) {
  zv::testing::ScopedHome home;
  auto store = DefaultNeutralStore();
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_EQ(store->Base, home.zolvane_home() + "/cache/kits");
  EXPECT_NE(store->Services, nullptr);
}

}  // namespace
}  // namespace zv::packageservices
