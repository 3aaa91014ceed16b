// Black-box tests of a kit installed where the folder itself holds a
// blank: a project folder "proj with blank", or with --global a home below
// a folder "home with blank". Each pinned program (Claude Code, Codex,
// OpenCode, Pi) runs one real session against a loopback stand-in of its
// model API in which the model runs the kit skill's helper as the skill's
// text names it; around that shell call the program runs the kit's
// PreToolUse hooks, one in each form a kit may write:
//   plain    ${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh plain
//   quoted   "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh" quoted
//   node     node with the script and a label in args
//   args     a script path with blanks as "command", its label in args
// Every hook script and the helper append a label to a marks file, so the
// test reads from the file what the program really ran. Pi activates no kit
// hooks (its report says so), so only its helper runs.
//
// A Codex project installed in a folder below a repository's top, or in a
// folder that is no repository, names its helpers by its own path: they run
// from a folder below it, and the report says they will not follow a move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_programs.h"
#include "support/claude_session.h"
#include "support/runtime_rows.h"
#include "support/runtime_session.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ModelReply;
using zv::testing::ModelTurn;
using zv::testing::ReadFile;
using zv::testing::SortedLinesOf;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::RuntimeRow;
using zv::testing::SessionSetup;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

const std::vector<std::string> kEveryForm = {"args", "node", "plain", "quoted"};

void MakeExecutable(const std::string& path) {
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// The kit "blanks": the four hook forms on the shell tool and the skill
// "alpha", whose text names its helper through the plugin root.
void WriteBlanksKit(const std::string& kits, const std::string& marks) {
  const std::string k = kits + "/blanks";
  WriteFile(k + "/kit.yaml",
            "name: blanks\nversion: \"1.0.0\"\ndescription: a folder with a blank\nexports:\n"
            "  skills:\n    - {path: skills/alpha/, name: alpha}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/pre.sh}\n"
            "    - {path: hooks/mark.cjs}\n    - {path: \"hooks/dir with space/pre sp.sh\"}\n");
  WriteFile(k + "/hooks/hooks.json",
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
            R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh plain"},)"
            R"({"type":"command","command":"\"${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh\" quoted"},)"
            R"({"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/mark.cjs","node"]},)"
            R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/dir with space/pre sp.sh","args":["args"]})"
            "]}]}}");
  const std::string script = "#!/bin/sh\ncat >/dev/null\necho \"$1\" >> '" + marks + "/hooks'\n";
  WriteFile(k + "/hooks/pre.sh", script);
  WriteFile(k + "/hooks/dir with space/pre sp.sh", script);
  MakeExecutable(k + "/hooks/pre.sh");
  MakeExecutable(k + "/hooks/dir with space/pre sp.sh");
  WriteFile(k + "/hooks/mark.cjs", "require('fs').appendFileSync('" + marks +
                                       "/hooks', process.argv[2] + '\\n');\n");
  WriteFile(k + "/skills/alpha/SKILL.md",
            "---\nname: alpha\ndescription: Alpha skill of the blanks kit\n---\n"
            "Run `${CLAUDE_PLUGIN_ROOT}/skills/alpha/scripts/helper.sh` and report what it "
            "printed.\n");
  WriteFile(k + "/skills/alpha/scripts/helper.sh",
            "#!/bin/sh\necho HELPER-OUTPUT\n");
  MakeExecutable(k + "/skills/alpha/scripts/helper.sh");
}

// The play: load the skill where the program has a skill tool, else read
// the SKILL.md it installed; run the helper command the text gives (from
// the folder the program names for the skill's relative paths, as told),
// then answer.
zv::testing::ModelPlay RunTheHelper(const RuntimeRow& row, std::string skill_md,
                                    std::string relative_base) {
  return [&row, skill_md, relative_base](const ModelTurn& t) -> ModelReply {
    if (t.tools.empty()) return ModelReply::Text("title");
    // Claude Code's Skill tool answers "launching" and hands the text over
    // in a message of its own: there the play reads the installed file.
    const bool tool = skill_md.empty() && !row.tools.skill.empty() && t.Offers(row.tools.skill);
    if (tool && t.CallOf(row.tools.skill) == nullptr)
      return ModelReply::Call(row.tools.skill, row.tools.skill_args("alpha"));
    // One shell call (a program may wrap it in a tool of its own).
    if (t.calls.size() >= (tool ? 2u : 1u)) return ModelReply::Text("done");
    std::string text = tool ? t.CallOf(row.tools.skill)->result : ReadFile(skill_md);
    std::string command = zv::testing::QuotedCommand(text, "helper.sh");
    // Without a helper command the shell call still runs the hooks.
    if (command.empty()) command = "echo the skill gives no helper command";
    static const std::string kBase = "Base directory for this skill: ";
    std::string base = relative_base;
    if (size_t at = text.find(kBase); at != std::string::npos) {
      const size_t from = at + kBase.size();
      base = text.substr(from, text.find('\n', from) - from);
    }
    if (!base.empty()) command = "cd '" + base + "' && " + command;
    return ModelReply::Call(row.tools.shell, row.tools.shell_args(command));
  };
}

struct Program {
  const char* name;
  const char* target;
  const RuntimeRow& (*row)();
  std::string (*program)();
  bool runs_hooks;
  bool codex;  // homes outside the system temporary folder, a trusted project
  // The installed SKILL.md below the project or the home (programs without
  // a skill tool), project and global.
  const char* skill_md_project;
  const char* skill_md_global;
  // Relative helper paths start at the skill's folder (Pi's instruction).
  bool relative_from_skill = false;
  // Claude Code's plugin delivery: the kit's hooks run from the plugin
  // folder (its skill text is the plugin's, which this table leaves out).
  bool plugin = false;
};

// Codex runs a new hook only once the user trusts it in its terminal; the
// session takes that trust as given, since the kit's hooks are what the
// test checks.
const RuntimeRow& CodexRowTrustingHooks() {
  static const RuntimeRow row = [] {
    RuntimeRow r = zv::testing::CodexRow();
    auto args = r.args;
    r.args = [args](const SessionSetup& s) {
      std::vector<std::string> a = args(s);
      a.insert(a.begin() + 1, "--dangerously-bypass-hook-trust");
      return a;
    };
    return r;
  }();
  return row;
}

// Claude Code asks before a shell command it cannot check (a variable in
// braces); the session lets the shell tool run, as a user who allowed it.
const RuntimeRow& ClaudeRowAllowingShell() {
  static const RuntimeRow row = [] {
    RuntimeRow r = zv::testing::ClaudeRow();
    auto args = r.args;
    r.args = [args](const SessionSetup& s) {
      std::vector<std::string> a = args(s);
      a.insert(a.end(), {"--allowedTools", "Bash"});
      return a;
    };
    return r;
  }();
  return row;
}

std::string ClaudeProgramPath() { return zv::testing::PinnedClaudeProgram(); }
std::string CodexProgramPath() { return zv::testing::CodexProgram(); }
std::string OpenCodeProgramPath() { return zv::testing::PinnedOpenCodeProgram(); }
std::string PiProgramPath() { return zv::testing::FindAgentProgram("ZV_TEST_PI", "pi"); }

const Program kPrograms[] = {
    {"claude_code", "claude-code", &ClaudeRowAllowingShell, &ClaudeProgramPath, true, false,
     ".claude/skills/alpha/SKILL.md", ".claude/skills/alpha/SKILL.md"},
    {"claude_code_plugin", "claude-code", &ClaudeRowAllowingShell, &ClaudeProgramPath, true,
     false, "", "", false, true},
    {"codex", "codex", &CodexRowTrustingHooks, &CodexProgramPath, true, true,
     ".agents/skills/alpha/SKILL.md", ".agents/skills/alpha/SKILL.md"},
    {"opencode", "opencode", &zv::testing::OpenCodeRow, &OpenCodeProgramPath, true, false, "",
     ""},
    {"pi", "pi", &zv::testing::PiRow, &PiProgramPath, false, false, ".pi/skills/zv-alpha/SKILL.md",
     ".pi/agent/skills/zv-alpha/SKILL.md", true},
};

struct Case {
  const Program* program;
  bool global;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.program->name) + (info.param.global ? "_home" : "_project");
}

std::vector<Case> AllCases() {
  std::vector<Case> out;
  for (const Program& p : kPrograms)
    for (bool global : {false, true}) out.push_back({&p, global});
  return out;
}

// The home and the project are made below a folder whose name holds a
// blank; the programs then run with the usual temporary folder.
struct BlankWorld {
  zv::testing::ScopedEnv env;
  std::string tmp;
  explicit BlankWorld(bool codex)
      : tmp(codex ? zv::testing::CodexHomesBase() : fs::temp_directory_path().string()) {
    fs::create_directories(tmp + "/with blank");
    env.Set("TMPDIR", tmp + "/with blank");
  }
  void Made() { env.Set("TMPDIR", tmp); }
};

RunResult InstallBlanks(const Program& p, const std::string& home, const std::string& kits,
                        const std::string& cwd, bool global) {
  std::vector<std::string> args = {"kit",    "install", "blanks", "--target", p.target,
                                   global ? "--global" : "--local", "--kits-dir", kits, "--yes"};
  if (p.plugin) args.push_back("--switch-to-plugin");
  RunOptions opts;
  opts.cwd = cwd;
  opts.timeout_seconds = 180;
  if (std::string claude = ClaudeProgramPath(); !claude.empty() && p.target == std::string("claude-code")) {
    const char* path = std::getenv("PATH");
    opts.env["PATH"] = fs::path(claude).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
    opts.env["ZOLVANE_CLAUDE_BIN"] = claude;
  }
  return RunZv(home, args, opts);
}

// What the model's shell call gave, as the program answered it.
std::string ShellOutput(const zv::testing::RuntimeSession& s) {
  std::string out;
  for (const ModelTurn& t : s.turns)
    for (const zv::testing::ModelCall& c : t.calls)
      if (c.answered && c.name != "Skill" && c.name != "skill" && out.find(c.result) == std::string::npos)
        out += c.result + "\n";
  return out;
}

class KitBlankFolder : public ::testing::TestWithParam<Case> {};

TEST_P(KitBlankFolder, EveryHookFormAndTheSkillHelperRun) {
  const Program& p = *GetParam().program;
  const bool global = GetParam().global;
  const std::string program = p.program();
  if (program.empty()) GTEST_SKIP() << "the pinned " << p.name << " is not installed";
  BlankWorld blank(p.codex);
  zv::testing::ScopedHome home;
  zv::testing::TempDir work;
  blank.Made();
  ASSERT_TRUE(Contains(home.home(), " ")) << home.home();
  const std::string proj = work.Join(global ? "proj" : "proj with blank");
  const std::string marks = work.Join("marks");
  fs::create_directories(proj);
  fs::create_directories(marks);
  ASSERT_EQ(std::system(("git init -q '" + proj + "'").c_str()), 0);
  WriteBlanksKit(work.Join("kits"), marks);
  if (p.codex)
    WriteFile(home.home() + "/.codex/config.toml",
              "[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n");
  if (p.target == std::string("claude-code")) zv::testing::TrustClaudeProject(home.home(), proj);

  RunResult in = InstallBlanks(p, home.home(), work.Join("kits"), proj, global);
  ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
  const std::string report = in.err + in.out;
  EXPECT_FALSE(Contains(report, "not found")) << report;
  if (!p.runs_hooks) {
    EXPECT_TRUE(Contains(report, "hook handler(s) outside the reviewed allowlist")) << report;
  }

  const std::string root = global ? home.home() : proj;
  const char* rel = global ? p.skill_md_global : p.skill_md_project;
  const std::string skill_md = *rel ? root + "/" + rel : "";
  const std::string relative_base =
      p.relative_from_skill ? fs::path(skill_md).parent_path().string() : "";
  SessionSetup setup;
  setup.program = program;
  setup.home = home.home();
  setup.cwd = proj;
  setup.prompt = "Run the alpha skill's helper.";
  const RuntimeRow& row = p.row();
  zv::testing::RuntimeSession s =
      zv::testing::RunRuntimeSession(row, setup, RunTheHelper(row, skill_md, relative_base));
  EXPECT_EQ(s.run.exit_code, 0) << s.run.err << s.run.out;
  const std::string seen = ShellOutput(s);
  EXPECT_EQ(SortedLinesOf(marks + "/hooks"), p.runs_hooks ? kEveryForm : std::vector<std::string>{})
      << seen << s.run.err;
  if (p.plugin) return;
  // The helper ran as the text names it (a sandbox may keep it from
  // writing outside the project, so its output is the evidence).
  EXPECT_TRUE(Contains(seen, "HELPER-OUTPUT")) << seen << s.run.err;
  EXPECT_FALSE(Contains(seen, "No such file")) << seen;
}

INSTANTIATE_TEST_SUITE_P(Programs, KitBlankFolder, ::testing::ValuesIn(AllCases()), CaseName);

// Codex, a project that is not a repository's top folder: the helper is
// named by the project's own path and runs from a folder below it, and the
// report says it will not follow a move.
TEST(KitBlankFolderCodex, AProjectBelowARepositoryTopOrInNoneNamesItsHelperByPath) {
  const Program& p = *std::find_if(std::begin(kPrograms), std::end(kPrograms),
                                   [](const Program& q) { return q.codex; });
  const std::string program = p.program();
  if (program.empty()) GTEST_SKIP() << "the pinned codex is not installed";
  for (bool in_repo : {true, false}) {
    SCOPED_TRACE(in_repo ? "below a repository's top" : "no repository");
    BlankWorld blank(true);
    zv::testing::ScopedHome home;
    zv::testing::TempDir work;
    blank.Made();
    const std::string repo = work.Join("repo");
    const std::string proj = in_repo ? repo + "/sub dir" : work.Join("loose dir");
    const std::string marks = work.Join("marks");
    fs::create_directories(proj + "/src");
    fs::create_directories(marks);
    if (in_repo) {
      ASSERT_EQ(std::system(("git init -q '" + repo + "'").c_str()), 0);
    }
    WriteBlanksKit(work.Join("kits"), marks);
    WriteFile(home.home() + "/.codex/config.toml",
              "[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n");
    RunResult in = InstallBlanks(p, home.home(), work.Join("kits"), proj, false);
    ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
    EXPECT_TRUE(Contains(in.err + in.out, "not the top folder of a git repository"))
        << in.err << in.out;
    SessionSetup setup;
    setup.program = program;
    setup.home = home.home();
    setup.cwd = proj + "/src";
    setup.prompt = "Run the alpha skill's helper.";
    const RuntimeRow& row = p.row();
    zv::testing::RuntimeSession s = zv::testing::RunRuntimeSession(
        row, setup, RunTheHelper(row, proj + "/" + p.skill_md_project, ""));
    EXPECT_EQ(s.run.exit_code, 0) << s.run.err << s.run.out;
    const std::string seen = ShellOutput(s);
    EXPECT_TRUE(Contains(seen, "HELPER-OUTPUT")) << seen << s.run.err;
    EXPECT_FALSE(Contains(seen, "No such file")) << seen;
  }
}

}  // namespace
