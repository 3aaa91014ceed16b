// Black-box tests of kit hooks and skill helpers whose paths are awkward
// for a shell, in real sessions of the pinned programs against loopback
// stand-ins of their model APIs: a hook script in a folder whose name holds
// a blank ("hooks/dir one/"), named in each way a kit may name a script (the
// script itself with a plain argument, an interpreter with a quoted or an
// escaped path, an interpreter with the path as an argument), runs in
// Claude Code, Codex and OpenCode, in a project and globally, around the
// model's shell call; a Codex project keeps running its hooks after it
// moves, from a folder below it; and a Codex project skill whose text names
// its helper as scripts/helper.sh has the model run the helper from a
// subfolder, before and after the move. Pi does not activate kit hooks:
// its install says so, and nothing is refused.
//
// Each hook script appends its form's label to a marker file, so a test
// reads from the file which forms the program really ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/claude_session.h"
#include "support/codex_session.h"
#include "support/runtime_session.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::SortedLinesOf;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Every form once, as a session with one shell call runs them.
const std::vector<std::string> kEveryForm = {"args", "escaped", "plain", "quoted"};

void MakeExecutable(const std::string& path) {
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// The kit "paths": one PreToolUse group on the shell tool with the four
// forms (only the plain one without spaced), the scripts writing to
// marks/hooks, and the skill "alpha" whose text names its helper relative
// to its folder.
void WritePathsKit(const std::string& kits, const std::string& marks, bool spaced) {
  const std::string k = kits + "/paths";
  WriteFile(k + "/kit.yaml",
            "name: paths\nversion: \"1.0.0\"\ndescription: awkward paths\nexports:\n"
            "  skills:\n    - {path: skills/alpha/, name: alpha}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/pre.sh}\n"
            "    - {path: \"hooks/dir one/pre.sh\"}\n    - {path: \"hooks/dir one/args.cjs\"}\n");
  const std::string plain =
      R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh plain"})";
  const std::string blanks =
      R"(,{"type":"command","command":"\"${CLAUDE_PLUGIN_ROOT}/hooks/dir one/pre.sh\" quoted"},)"
      R"({"type":"command","command":"sh ${CLAUDE_PLUGIN_ROOT}/hooks/dir\\ one/pre.sh escaped"},)"
      R"({"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/dir one/args.cjs"]})";
  WriteFile(k + "/hooks/hooks.json", R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)" +
                                         plain + (spaced ? blanks : "") + "]}]}}");
  const std::string script = "#!/bin/sh\ncat >/dev/null\necho \"$1\" >> '" + marks + "/hooks'\n";
  WriteFile(k + "/hooks/pre.sh", script);
  WriteFile(k + "/hooks/dir one/pre.sh", script);
  MakeExecutable(k + "/hooks/pre.sh");
  MakeExecutable(k + "/hooks/dir one/pre.sh");
  WriteFile(k + "/hooks/dir one/args.cjs",
            "require('fs').appendFileSync('" + marks + "/hooks', 'args\\n');\n");
  WriteFile(k + "/skills/alpha/SKILL.md",
            "---\nname: alpha\ndescription: Alpha skill of the paths kit\n---\n"
            "Run `scripts/helper.sh` and report what it printed.\n");
  WriteFile(k + "/skills/alpha/scripts/helper.sh", "#!/bin/sh\necho \"helper-ran in $PWD\" >> '" +
                                                       marks + "/helper'\necho HELPER-OUTPUT\n");
  MakeExecutable(k + "/skills/alpha/scripts/helper.sh");
}

// A kits folder, a project that is a repository and a marks folder.
struct World {
  ScopedHome home;
  TempDir work;
  std::string kits = work.Join("kits");
  std::string proj = work.Join("proj");
  std::string marks = work.Join("marks");

  explicit World(bool spaced = true) {
    fs::create_directories(proj);
    fs::create_directories(marks);
    EXPECT_EQ(std::system(("git init -q '" + proj + "'").c_str()), 0);
    WritePathsKit(kits, marks, spaced);
  }
  RunResult Install(const std::string& target, bool global, RunOptions opts = {}) const {
    std::vector<std::string> a = {"kit",     "install",    "paths", "--target", target,
                                  "--local", "--kits-dir", kits,    "--yes"};
    if (global) a.push_back("--global");
    opts.cwd = proj;
    if (opts.timeout_seconds < 120) opts.timeout_seconds = 120;
    return RunZv(home.home(), a, opts);
  }
  void ClearMarks() const {
    fs::remove(marks + "/hooks");
    fs::remove(marks + "/helper");
  }
};

// Installs the kit in each scope and runs one Claude Code session whose
// model makes one Bash call: the four hooks run before it.
TEST(ZvKitHookPathsSession, ClaudeCodeRunsEveryFormWithABlankInTheFolder) {
  const std::string claude = zv::testing::PinnedClaudeProgram();
  if (claude.empty()) GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN is not set";
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    World w;
    zv::testing::TrustClaudeProject(w.home.home(), w.proj);
    RunOptions o;
    const char* path = std::getenv("PATH");
    o.env["PATH"] = fs::path(claude).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
    o.env["ZOLVANE_CLAUDE_BIN"] = claude;
    o.unset = {"ZOLVANE_CLAUDE_HOME"};
    RunResult in = w.Install("claude-code", global, o);
    ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
    EXPECT_FALSE(Contains(in.err + in.out, "not found")) << in.err << in.out;

    zv::testing::MessagesStandin api("echo tool-ran");
    zv::testing::ClaudeSessionOptions s;
    s.program = claude;
    s.home = w.home.home();
    s.cwd = w.proj;
    s.api_url = api.url();
    zv::testing::ClaudeSession session = zv::testing::RunClaudeSession(s);
    EXPECT_EQ(session.result_subtype, "success") << session.run.out << session.run.err;
    EXPECT_EQ(SortedLinesOf(w.marks + "/hooks"), kEveryForm) << session.run.out;
  }
}

// Codex: a Codex world with the user's config.toml sending codex to the
// stand-in and trusting the project (at its first place and where it
// moves to).
struct CodexTemp {
  zv::testing::ScopedEnv env;
  // Codex refuses part of its set-up below the system temporary folder:
  // the homes and the project are made elsewhere.
  CodexTemp() { env.Set("TMPDIR", zv::testing::CodexHomesBase()); }
};

struct CodexWorld : CodexTemp, World {
  // Where the project moves to: a folder whose name holds a blank.
  std::string moved = work.Join("moved place");

  explicit CodexWorld(const std::string& api_url, bool spaced = true) : World(spaced) {
    WriteFile(home.home() + "/.codex/config.toml",
              zv::testing::CodexStandinConfig(api_url) + "\n[projects.\"" + proj +
                  "\"]\ntrust_level = \"trusted\"\n\n[projects.\"" + moved +
                  "\"]\ntrust_level = \"trusted\"\n");
  }
  RunResult Session(const std::string& cwd) const {
    zv::testing::CodexSessionOptions o;
    o.program = zv::testing::CodexProgram();
    o.home = home.home();
    o.cwd = cwd;
    return zv::testing::RunCodexSession(o);
  }
};

// The shell line of a model that reads the skill file Codex listed and
// runs the command its text gives in backquotes, from the session's folder.
std::string FollowSkillHelper(const std::string& skill_md) {
  return "eval \"$(sed -n 's/.*`\\([^`]*helper.sh[^`]*\\)`.*/\\1/p' '" + skill_md +
         "' | head -n 1)\"";
}

// Each scope: one codex session whose model runs the skill's helper as its
// text names it, from a folder below the project, runs the helper and,
// around that shell call, the four hooks. A project then moves; a session started in a folder below
// it runs the four hooks again, from the scripts at the new place, and the
// skill's helper runs as its text names it, from that folder.
TEST(ZvKitHookPathsSession, CodexRunsEveryFormAndKeepsThemWhenTheProjectMoves) {
  if (zv::testing::CodexProgram().empty())
    GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    zv::testing::CodexModelStandin api;
    CodexWorld w(api.url());
    RunResult in = w.Install("codex", global);
    ASSERT_EQ(in.exit_code, 0) << in.err << in.out;

    // The skill's helper, run as its text names it, is the one shell call.
    const std::string skills_root = (global ? w.home.home() : w.proj) + "/.agents/skills";
    fs::create_directories(w.proj + "/src");
    api.NextSession({FollowSkillHelper(skills_root + "/alpha/SKILL.md")});
    RunResult s = w.Session(w.proj + "/src");
    ASSERT_EQ(s.exit_code, 0) << s.err << s.out;
    EXPECT_EQ(SortedLinesOf(w.marks + "/hooks"), kEveryForm) << api.ToolOutputs() << s.err;
    EXPECT_EQ(SortedLinesOf(w.marks + "/helper"),
              std::vector<std::string>{"helper-ran in " + w.proj + "/src"})
        << api.ToolOutputs();
    if (global) continue;

    // Nothing the project's hooks or skill name is the folder it stood in.
    const std::string hooks_json = ReadFile(w.proj + "/.codex/hooks.json");
    auto doc = zv::json::Decode(hooks_json);
    ASSERT_TRUE(doc.ok());
    for (const zv::json::Value& group : doc->Get("hooks")->Get("PreToolUse")->as_array())
      for (const zv::json::Value& h : group.Get("hooks")->as_array())
        EXPECT_FALSE(Contains(h.GetString("command"), w.proj)) << h.GetString("command");
    fs::rename(w.proj, w.moved);
    fs::create_directories(w.moved + "/src/deep");
    w.ClearMarks();
    const std::string skill_md = w.moved + "/.agents/skills/alpha/SKILL.md";
    api.NextSession({FollowSkillHelper(skill_md)});
    RunResult again = w.Session(w.moved + "/src/deep");
    ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
    // Codex lists the skill from the project's new place.
    const std::string offered = api.OfferedText();
    EXPECT_TRUE(Contains(offered, "- alpha: (file: ")) << again.err;
    EXPECT_TRUE(Contains(offered, "` = `" + w.moved + "/.agents/skills`")) << again.err;
    EXPECT_EQ(SortedLinesOf(w.marks + "/hooks"), kEveryForm) << api.ToolOutputs() << again.err;
    EXPECT_EQ(SortedLinesOf(w.marks + "/helper"),
              std::vector<std::string>{"helper-ran in " + w.moved + "/src/deep"})
        << api.ToolOutputs();
    EXPECT_TRUE(Contains(api.ToolOutputs(), "HELPER-OUTPUT")) << api.ToolOutputs();
  }
}

// A Codex project's hook that is the script itself with a plain argument,
// and the skill's helper as its text names it, run from the project's root
// and from a folder below it, and again there after the project moves.
TEST(ZvKitHookPathsSession, CodexProjectHookAndSkillHelperRunFromEveryFolderAndAfterAMove) {
  if (zv::testing::CodexProgram().empty())
    GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  zv::testing::CodexModelStandin api;
  CodexWorld w(api.url(), /*spaced=*/false);
  RunResult in = w.Install("codex", false);
  ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
  fs::create_directories(w.proj + "/lib");
  auto run_from = [&](const std::string& project, const std::string& cwd) {
    SCOPED_TRACE(cwd);
    w.ClearMarks();
    api.NextSession({FollowSkillHelper(project + "/.agents/skills/alpha/SKILL.md")});
    RunResult s = w.Session(cwd);
    ASSERT_EQ(s.exit_code, 0) << s.err << s.out;
    EXPECT_EQ(SortedLinesOf(w.marks + "/hooks"), std::vector<std::string>{"plain"}) << s.err;
    EXPECT_EQ(SortedLinesOf(w.marks + "/helper"), std::vector<std::string>{"helper-ran in " + cwd})
        << api.ToolOutputs();
  };
  run_from(w.proj, w.proj);
  run_from(w.proj, w.proj + "/lib");
  fs::rename(w.proj, w.moved);
  run_from(w.moved, w.moved + "/lib");
}

// OpenCode, each scope: a session whose model makes one bash call runs the
// four hooks through the kit's hook bridge.
TEST(ZvKitHookPathsSession, OpenCodeRunsEveryFormWithABlankInTheFolder) {
  const std::string program = zv::testing::PinnedOpenCodeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned OpenCode is not installed (ZV_TEST_OPENCODE)";
  const zv::testing::RuntimeRow& row = zv::testing::OpenCodeRow();
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    World w;
    RunResult in = w.Install("opencode", global);
    ASSERT_EQ(in.exit_code, 0) << in.err << in.out;

    zv::testing::SessionSetup setup;
    setup.program = program;
    setup.home = w.home.home();
    setup.cwd = w.proj;
    // One shell call, then an answer.
    zv::testing::ModelPlay play = [&row](const zv::testing::ModelTurn& t) {
      if (t.tools.empty()) return zv::testing::ModelReply::Text("title");
      if (t.CallOf(row.tools.shell) == nullptr)
        return zv::testing::ModelReply::Call(row.tools.shell,
                                             row.tools.shell_args("echo tool-ran"));
      return zv::testing::ModelReply::Text("done");
    };
    zv::testing::RuntimeSession s = zv::testing::RunRuntimeSession(row, setup, play);
    EXPECT_EQ(s.run.exit_code, 0) << s.run.err;
    EXPECT_EQ(SortedLinesOf(w.marks + "/hooks"), kEveryForm) << s.run.out << s.run.err;
  }
}

// Pi runs no kit hooks: each scope's install takes the kit, copies nothing
// it would not run, and its report says the hooks are not activated.
TEST(ZvKitHookPathsSession, PiNamesTheHooksItDoesNotRun) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    World w;
    RunResult in = w.Install("pi", global);
    ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
    const std::string report = in.err + in.out;
    EXPECT_FALSE(Contains(report, "not found")) << report;
    EXPECT_TRUE(Contains(report, "dropped 4 hook handler(s) outside the reviewed allowlist"))
        << report;
  }
}

}  // namespace
