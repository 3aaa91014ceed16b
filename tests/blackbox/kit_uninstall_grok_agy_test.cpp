// Black-box tests of `zv kit uninstall` over what `zv kit install` wrote
// into Grok Build (a project and user-wide) and Antigravity (user-wide):
// afterwards every runtime folder is byte for byte what it was before the
// install, the user's own files among them, and the kit's records are gone.
// A file of the kit's that the user edited stays as edited.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/dirlist.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::TreeContents;
using zv::testing::WriteFile;

// Every kind of export a kit ships.
void WriteKit(const std::string& kits) {
  const std::string k = kits + "/demo";
  WriteFile(k + "/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  agents:\n    - {path: agents/reviewer.md}\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  commands:\n    - {path: commands/ship.md}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/guard.sh}\n"
            "  mcp_servers:\n    - {name: fs, path: mcp/servers.json}\n");
  WriteFile(k + "/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews changes\n---\nReview the change.\n");
  WriteFile(k + "/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n");
  WriteFile(k + "/rules/style.md", "Be terse.\n");
  WriteFile(k + "/commands/ship.md", "---\ndescription: Ship it\n---\nShip the change.\n");
  WriteFile(k + "/hooks/hooks.json",
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"bash","args":["${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh"]}]}]}})");
  WriteFile(k + "/hooks/guard.sh", "#!/bin/sh\nexit 0\n");
  WriteFile(k + "/mcp/servers.json",
            R"({"mcpServers":{"fs":{"command":"fs-server","args":["--root","."]}}})");
}

struct Case {
  const char* name;
  const char* target;
  bool global;
  // Runtime folders below the work folder, and the user's files in them.
  std::vector<std::string> folders;
  std::map<std::string, std::string> seeded;
  // Where the kit's records lie: below the project or the zv home.
  const char* records;
  // A file the kit writes that the user then edits (kept as edited).
  const char* edited;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& Cases() {
  static const std::vector<Case> k = {
      {"grok-project",
       "grok",
       false,
       {"proj/.grok"},
       {{"proj/.grok/rules/mine.md", "My rule.\n"},
        {"proj/.grok/skills/mine/SKILL.md", "---\nname: mine\ndescription: mine\n---\nMine.\n"},
        {"proj/.grok/agents/mine.md", "---\nname: mine\ndescription: mine\n---\nMine.\n"},
        {"proj/.grok/hooks/mine.json", "{\"hooks\":{}}\n"},
        {"proj/.grok/config.toml", "# mine\nmodel = \"x\"\n"}},
       "proj/.zolvane/adapters/grok/demo",
       "proj/.grok/skills/hello/SKILL.md"},
      {"grok-global",
       "grok",
       true,
       {"grok-home"},
       {{"grok-home/rules/mine.md", "My rule.\n"},
        {"grok-home/skills/mine/SKILL.md", "---\nname: mine\ndescription: mine\n---\nMine.\n"},
        {"grok-home/config.toml", "# mine\n[mcp_servers]\n"}},
       "",
       "grok-home/skills/hello/SKILL.md"},
      {"agy-global",
       "agy",
       true,
       {"gemini/config", "gemini/cli"},
       {{"gemini/config/skills/mine/SKILL.md", "---\nname: mine\ndescription: mine\n---\nMine.\n"},
        {"gemini/config/agents/mine.md", "---\nname: mine\ndescription: mine\n---\nMine.\n"},
        {"gemini/config/settings.json", "{\"theme\": \"dark\"}\n"},
        {"gemini/cli/skills/mine/SKILL.md", "---\nname: mine\ndescription: mine\n---\nMine.\n"}},
       "",
       "gemini/cli/skills/hello/SKILL.md"},
  };
  return k;
}

std::map<std::string, std::string> Trees(const std::string& work, const Case& c) {
  std::map<std::string, std::string> out;
  for (const std::string& f : c.folders) {
    for (const auto& [p, v] : TreeContents(work + "/" + f)) out[p] = v;
  }
  return out;
}

class ZvKitUninstallGrokAgy : public ::testing::TestWithParam<Case> {};

TEST_P(ZvKitUninstallGrokAgy, LeavesTheRuntimeFoldersAsTheyWereBeforeTheInstall) {
  const Case& c = GetParam();
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  fs::create_directories(work.Join("proj"));
  for (const auto& [rel, text] : c.seeded) WriteFile(work.Join(rel), text);
  RunOptions opts;
  opts.cwd = work.Join("proj");
  opts.env["GROK_HOME"] = work.Join("grok-home");
  opts.env["ZOLVANE_GEMINI_CONFIG_ROOT"] = work.Join("gemini/config");
  opts.env["ZOLVANE_ANTIGRAVITY_CLI_ROOT"] = work.Join("gemini/cli");
  const std::string records = c.records[0] != '\0'
                                  ? work.Join(c.records)
                                  : home.zolvane_home() + "/adapters/" + c.target + "/demo";
  std::vector<std::string> install = {"kit",   "install",    "demo", "--target", c.target,
                                      "--local", "--kits-dir", kits,   "--yes"};
  std::vector<std::string> uninstall = {"kit", "uninstall", "demo", "--yes"};
  if (c.global) {
    install.push_back("--global");
    uninstall.push_back("--global");
  }

  const auto before = Trees(work.path(), c);
  RunResult in = RunZv(home.home(), install, opts);
  ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
  ASSERT_NE(Trees(work.path(), c), before);
  ASSERT_TRUE(fs::exists(records)) << records;
  RunResult out = RunZv(home.home(), uninstall, opts);
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  EXPECT_EQ(Trees(work.path(), c), before) << out.err << out.out;
  EXPECT_FALSE(fs::exists(records)) << records << "\n" << out.err << out.out;

  // Once more, with one of the kit's files edited by the user: that file
  // stays as edited, everything else of the kit goes.
  in = RunZv(home.home(), install, opts);
  ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
  const std::string edited = work.Join(c.edited);
  ASSERT_TRUE(fs::exists(edited)) << edited;
  const std::string mine = "---\nname: hello\ndescription: mine now\n---\nMy own words.\n";
  WriteFile(edited, mine);
  out = RunZv(home.home(), uninstall, opts);
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  EXPECT_EQ(ReadFile(edited), mine);
  auto after = Trees(work.path(), c);
  after.erase(edited);
  after.erase(fs::path(edited).parent_path().string());
  EXPECT_EQ(after, before) << out.err << out.out;
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ZvKitUninstallGrokAgy, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
