// Black-box tests of what the pinned codex program loads and runs from a
// Codex install, in real `codex exec` sessions against a loopback stand-in
// of its model API that plays a model following the kit: the skills and
// agent roles Codex lists in its requests, the rules it sends as
// instructions, the hooks and the skill helper it runs (their marker
// files), and after a refresh and an uninstall what it no longer sees,
// beside the user's own config.toml, hooks.json and skill, which stay byte
// for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/codex_session.h"
#include "support/dirlist.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::string ReadIfThere(const std::string& path) {
  return fs::exists(path) ? ReadFile(path) : std::string();
}

// One Codex world: the user's home with a seeded config.toml that sends
// codex to the stand-in and trusts the project, and a project that is a
// repository (Codex finds a project's .codex from the repository root).
struct CodexWorld {
  zv::testing::ScopedEnv env;
  std::unique_ptr<ScopedHome> home;
  std::unique_ptr<TempDir> work_dir;
  std::string proj;
  std::string user_config;

  explicit CodexWorld(const std::string& api_url, const std::string& extra_config = "") {
    // Codex refuses part of its set-up below the system temporary folder.
    env.Set("TMPDIR", zv::testing::CodexHomesBase());
    home = std::make_unique<ScopedHome>();
    work_dir = std::make_unique<TempDir>();
    proj = Work("proj");
    fs::create_directories(proj);
    RunOptions git;
    git.cwd = proj;
    git.program = "/usr/bin/git";
    EXPECT_EQ(RunZv(home->home(), {"init", "-q", "."}, git).exit_code, 0);
    // Codex starts the agent runtime a global install registers from PATH.
    fs::create_directories(Work("bin"));
    fs::create_symlink(zv::testing::ZvBinary(), Work("bin/zv"));
    user_config = zv::testing::CodexStandinConfig(api_url) + extra_config + "\n[projects.\"" +
                  proj + "\"]\ntrust_level = \"trusted\"\n";
    WriteFile(Config(), user_config);
  }
  std::string Work(const std::string& rel) const { return work_dir->Join(rel); }
  std::string Config() const { return home->home() + "/.codex/config.toml"; }
  RunResult Zv(std::vector<std::string> args, bool global) const {
    if (global) args.push_back("--global");
    RunOptions opts;
    opts.cwd = proj;
    return RunZv(home->home(), args, opts);
  }
  RunResult Session(const std::string& cwd, const std::string& marks) const {
    zv::testing::CodexSessionOptions o;
    o.program = zv::testing::CodexProgram();
    o.home = home->home();
    o.cwd = cwd;
    o.env["ZV_MARKS"] = marks;
    const char* path = std::getenv("PATH");
    o.env["PATH"] = Work("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    return zv::testing::RunCodexSession(o);
  }
};

// The example kit of the README's quick start, installed into a project's
// Codex: codex lists both skills and the agent role with the kit's
// description, and runs its session hook; after the project moves the
// hook still runs; after the uninstall codex sees nothing of the kit and
// the user's config.toml is byte for byte the seeded one.
TEST(ZvKitCodexSession, TheExampleKitLoadsInCodexAndLeavesNothingBehind) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  zv::testing::CodexModelStandin api;
  CodexWorld w(api.url());
  const std::string kits = zv::testing::SourceDir() + "/examples/kits";
  RunResult r = w.Zv({"kit", "install", "repo-guide", "--target", "codex", "--local",
                      "--kits-dir", kits, "--yes"},
                     false);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  api.NextSession();
  RunResult s = w.Session(w.proj, w.Work("marks"));
  ASSERT_EQ(s.exit_code, 0) << s.err << s.out;
  const std::string offered = api.OfferedText();
  for (const std::string& want :
       {std::string("- build-and-test: (file: "), std::string("- error-values: (file: "),
        std::string("layer-reviewer: {"),
        std::string("Reviews a zv change for include direction between layers")})
    EXPECT_TRUE(Contains(offered, want)) << want << "\n" << offered;
  EXPECT_FALSE(Contains(offered, "layer-reviewer: { layer-reviewer }")) << offered;
  // The session hook's output reaches the model as context.
  EXPECT_TRUE(Contains(offered, "zv: build with scripts/build.sh")) << s.err;

  // A project moved elsewhere keeps a working hook, also for a session
  // started in a folder below it: nothing in it names the folder the
  // project stood in.
  const std::string moved = w.Work("moved");
  fs::rename(w.proj, moved);
  // (The Windows command line keeps the install's path: bash runs the
  // POSIX one here.)
  auto hooks = zv::json::Decode(ReadFile(moved + "/.codex/hooks.json"));
  ASSERT_TRUE(hooks.ok());
  const std::string command = hooks->Get("hooks")
                                  ->Get("SessionStart")
                                  ->as_array()
                                  .at(0)
                                  .Get("hooks")
                                  ->as_array()
                                  .at(0)
                                  .GetString("command");
  EXPECT_FALSE(Contains(command, w.proj)) << command;
  fs::create_directories(moved + "/src");
  WriteFile(w.Config(), zv::testing::CodexStandinConfig(api.url()) + "\n[projects.\"" + moved +
                            "\"]\ntrust_level = \"trusted\"\n");
  api.NextSession();
  RunResult again = w.Session(moved + "/src", w.Work("marks"));
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  EXPECT_TRUE(Contains(api.OfferedText(), "zv: build with scripts/build.sh")) << again.err;
  fs::rename(moved, w.proj);
  WriteFile(w.Config(), w.user_config);

  RunResult u = w.Zv({"kit", "uninstall", "repo-guide", "--yes"}, false);
  ASSERT_EQ(u.exit_code, 0) << u.err << u.out;
  EXPECT_EQ(ReadFile(w.Config()), w.user_config);
  api.NextSession();
  RunResult after = w.Session(w.proj, w.Work("marks"));
  ASSERT_EQ(after.exit_code, 0) << after.err << after.out;
  const std::string left = api.OfferedText();
  ASSERT_FALSE(left.empty());
  for (const char* gone : {"build-and-test", "error-values", "layer-reviewer",
                           "zv: build with scripts/build.sh"})
    EXPECT_FALSE(Contains(left, gone)) << gone;
}

// A kit of every kind into each scope, seeded beside the user's own
// settings, hooks and skill. Each item the install reports installed is
// seen by codex (skills and the agent role listed, the global rule in the
// instructions), its hooks run with their arguments (session start) and
// around the model's tool call (pre-tool), and the skill's helper runs;
// what Codex has no place for (commands, status line, the MCP server) is
// named in the report with the reason. The same after a refresh that
// changes a skill; after the uninstall codex sees nothing of
// the kit, nothing runs, and the user's files are byte for byte as seeded.
TEST(ZvKitCodexSession, EveryReportedItemLoadsRunsAndGoesWithTheUninstall) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    TempDir kitdir;
    const std::string kits = kitdir.path();
    const std::string k = kits + "/probe";
    WriteFile(k + "/kit.yaml",
              "name: probe\nversion: \"1.0.0\"\ndescription: probe kit\nexports:\n"
              "  skills:\n    - {path: skills/alpha/, name: alpha}\n"
              "    - {path: skills/beta/, name: beta}\n"
              "  agents:\n    - {path: agents/scout.md}\n"
              "  rules:\n    - {path: rules/style.md}\n"
              "  commands:\n    - {path: commands/ship.md}\n"
              "  statusline:\n    - {path: statusline/line.cjs}\n"
              "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/start.cjs}\n"
              "    - {path: hooks/guard.cjs}\n"
              "  mcp_servers:\n    - {name: fs, path: mcp/servers.json}\n");
    WriteFile(k + "/mcp/servers.json",
              R"({"mcpServers":{"fs":{"command":"fs-server","args":["--root","."]}}})");
    WriteFile(k + "/skills/alpha/SKILL.md",
              "---\nname: alpha\ndescription: Alpha skill of the probe kit\n---\nRun "
              "scripts/helper.sh.\n");
    WriteFile(k + "/skills/alpha/scripts/helper.sh",
              "#!/bin/sh\necho helper-ran >> \"$ZV_MARKS/helper\"\n");
    WriteFile(k + "/skills/beta/SKILL.md",
              "---\nname: beta\ndescription: Beta skill of the probe kit\n---\nBeta.\n");
    WriteFile(k + "/agents/scout.md",
              "---\nname: scout\ndescription: Finds the files that matter\nmodel: haiku\n"
              "tools: Read, Grep\n---\nLook around the tree.\n");
    WriteFile(k + "/rules/style.md", "Probe rule: answer tersely.\n");
    WriteFile(k + "/commands/ship.md", "Ship it.\n");
    WriteFile(k + "/statusline/line.cjs", "process.stdout.write('probe');\n");
    WriteFile(k + "/hooks/hooks.json",
              R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"node",)"
              R"("args":["${CLAUDE_PLUGIN_ROOT}/hooks/start.cjs","--from-kit"]}]}],)"
              R"("PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"node",)"
              R"("args":["${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"]}]}]}})");
    WriteFile(k + "/hooks/start.cjs",
              "require('fs').appendFileSync(process.env.ZV_MARKS + '/start', "
              "process.argv.slice(2).join(' ') + '\\n');\n");
    WriteFile(k + "/hooks/guard.cjs",
              "require('fs').appendFileSync(process.env.ZV_MARKS + '/pretool', 'seen\\n');\n");

    zv::testing::CodexModelStandin api;
    CodexWorld w(api.url(), "\n[features]\napps = true\n");
    const std::string codex_root = global ? w.home->home() + "/.codex" : w.proj + "/.codex";
    const std::string skills_root =
        (global ? w.home->home() : w.proj) + "/.agents/skills";
    // The user's own hook (with the characters a re-encoding would escape)
    // and skill.
    const std::string user_hooks =
        "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
        "            \"type\": \"command\",\n            \"command\": \"test 1 > 0 && true\"\n"
        "          }\n        ]\n      }\n    ]\n  }\n}\n";
    WriteFile(codex_root + "/hooks.json", user_hooks);
    const std::string user_skill = "---\nname: mine\ndescription: The user's own skill\n---\nMine.\n";
    WriteFile(skills_root + "/mine/SKILL.md", user_skill);

    RunResult in = w.Zv({"kit", "install", "probe", "--target", "codex", "--local", "--kits-dir",
                         kits, "--yes"},
                        global);
    ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
    const std::string report = in.err + in.out;
    // What Codex has no place for is named, with the reason.
    EXPECT_TRUE(Contains(report, "command(s) sidecar-preserved")) << report;
    EXPECT_TRUE(Contains(report, "codex: status line sidecar-preserved")) << report;
    EXPECT_TRUE(Contains(report, "codex: 1 MCP server export(s) from kit \"probe\" not installed"))
        << report;
    // The role file carries the kit's description and body, no front matter.
    const std::string role = ReadFile(codex_root + "/agents/scout.toml");
    EXPECT_TRUE(Contains(role, "description = \"Finds the files that matter\"")) << role;
    EXPECT_FALSE(Contains(role, "model: haiku")) << role;

    // Codex lists skills by name and file; the model reads a skill's text
    // with the tool, so its refreshed description reaches the model that
    // way.
    auto check_loaded = [&](const zv::testing::CodexModelStandin& model, const std::string& marks,
                            const std::string& alpha_description) {
      const std::string offered = model.OfferedText();
      for (const std::string& want :
           {std::string("- alpha: (file: "), std::string("- beta: (file: "),
            std::string("- mine: (file: "), std::string("scout: {\\nFinds the files that matter\\n}")})
        EXPECT_TRUE(Contains(offered, want)) << want << "\n" << offered;
      EXPECT_TRUE(Contains(model.ToolOutputs(), alpha_description)) << model.ToolOutputs();
      EXPECT_EQ(Contains(offered, "Probe rule: answer tersely."), global)
          << "a project's .codex/AGENTS.md is not read by Codex";
      EXPECT_EQ(ReadIfThere(marks + "/start"), "--from-kit\n");
      EXPECT_TRUE(Contains(ReadIfThere(marks + "/pretool"), "seen")) << model.ToolOutputs();
      EXPECT_EQ(ReadIfThere(marks + "/helper"), "helper-ran\n") << model.ToolOutputs();
    };
    const std::string helper = skills_root + "/alpha/scripts/helper.sh";
    auto session = [&](const std::string& marks, std::vector<std::string> commands) {
      fs::create_directories(marks);
      api.NextSession(std::move(commands));
      RunResult s = w.Session(w.proj, marks);
      EXPECT_EQ(s.exit_code, 0) << s.err << s.out;
    };
    const std::string read_alpha = "cat '" + skills_root + "/alpha/SKILL.md'";
    session(w.Work("marks1"), {"sh '" + helper + "'", read_alpha});
    check_loaded(api, w.Work("marks1"), "Alpha skill of the probe kit");

    WriteFile(k + "/skills/alpha/SKILL.md",
              "---\nname: alpha\ndescription: Alpha skill, refreshed\n---\nRun "
              "scripts/helper.sh.\n");
    RunResult re = w.Zv({"kit", "refresh", "probe", "--target", "codex", "--local", "--kits-dir",
                         kits, "--yes"},
                        global);
    ASSERT_EQ(re.exit_code, 0) << re.err << re.out;
    session(w.Work("marks2"), {"sh '" + helper + "'", read_alpha});
    check_loaded(api, w.Work("marks2"), "Alpha skill, refreshed");
    EXPECT_FALSE(Contains(api.ToolOutputs(), "Alpha skill of the probe kit"));

    RunResult un = w.Zv({"kit", "uninstall", "probe", "--yes"}, global);
    ASSERT_EQ(un.exit_code, 0) << un.err << un.out;
    EXPECT_EQ(ReadFile(w.Config()), w.user_config);
    EXPECT_EQ(ReadFile(codex_root + "/hooks.json"), user_hooks);
    EXPECT_EQ(ReadFile(skills_root + "/mine/SKILL.md"), user_skill);
    const std::string records = global ? w.home->zolvane_home() + "/adapters/codex/probe"
                                       : w.proj + "/.zolvane/adapters/codex/probe";
    EXPECT_FALSE(fs::exists(records)) << zv::testing::TreeContents(records).size();
    const std::string marks = w.Work("marks3");
    session(marks, {});
    const std::string offered = api.OfferedText();
    EXPECT_TRUE(Contains(offered, "- mine: (file: ")) << offered;
    for (const char* gone : {"- alpha:", "- beta:", "scout", "Probe rule"})
      EXPECT_FALSE(Contains(offered, gone)) << gone;
    EXPECT_FALSE(fs::exists(marks + "/start"));
    EXPECT_FALSE(fs::exists(marks + "/pretool"));
  }
}

}  // namespace
