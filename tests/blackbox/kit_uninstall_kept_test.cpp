// Black-box tests of what `zv kit uninstall` says about a skill the user
// edited after the install: the file stays, and in every native mode the
// report names it, says which runtime still loads that skill and prints
// the command that removes it; the JSON report lists it under keptEdited.
// The printed command run by the user takes the skill away. The pinned
// OpenCode, when present, shows the fault itself: it still lists the
// skill after "uninstalled", and no longer once the command ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/agent_programs.h"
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

bool Contains(const std::string& s, const std::string& part) { return zv::strutil::Contains(s, part); }

// The skill folder gets two files on purpose: SKILL.md is the one the tests later edit, and
// notes.md is the control that nobody touches, so a run can show both outcomes, kept and removed,
// in one folder.
void WriteKit(const std::string& kits) {
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n");
  WriteFile(kits + "/demo/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n");
  WriteFile(kits + "/demo/skills/hello/notes.md", "Unchanged notes.\n");
}

struct Mode {
  const char* target;
  bool global;
  const char* runtime;  // as the report names it
};

// Every parameter gets a fresh fixture, and so its own home and work folder. Members initialise in
// declaration order, and kits and proj are built from work, so work has to stay declared above
// them.
struct KitUninstallKept : ::testing::TestWithParam<Mode> {
  ScopedHome home;
  TempDir work;
  std::string kits = work.Join("kits");
  std::string proj = work.Join("proj");

  // The same options serve every zv run of a test, so install, plan and uninstall see one project
  // and one environment. Unsetting the two folder variables keeps values from the developer's
  // shell out of the run. The OpenCode settings are passed for every target, not just opencode.
  RunOptions Opts() const {
    RunOptions o;
    o.cwd = proj;
    o.unset = {"ZOLVANE_PLUGIN_DIR", "ZOLVANE_KITS_DIR"};
    o.env["ZOLVANE_OPENCODE_HOME"] = work.Join("oc-config");
    o.env["ZOLVANE_OPENCODE_MAJOR"] = "1";
    return o;
  }
  // Takes the list by value and appends the scope flag, so install and uninstall cannot end up
  // with different scopes: {"kit", "uninstall", "demo"} gains "--global" when the parameter is
  // global and stays as it is otherwise.
  std::vector<std::string> Args(std::vector<std::string> a) const {
    if (GetParam().global) a.push_back("--global");
    return a;
  }
};

TEST_P(KitUninstallKept, AnEditedSkillIsNamedWithTheRuntimeThatStillLoadsItAndHowToRemoveIt) {
  WriteKit(kits);
  // The folder has to exist before the first run, because Opts() makes it the working directory.
  fs::create_directories(proj);
  RunResult in = RunZv(home.home(),
                       Args({"kit", "install", "demo", "--local", "--kits-dir", kits, "--target",
                             GetParam().target}),
                       Opts());
  ASSERT_EQ(in.exit_code, 0) << in.out << in.err;

  // The plan names the kit's SKILL.md once it no longer holds the kit's bytes.
  RunResult plan0 = RunZv(home.home(), Args({"kit", "uninstall", "demo", "--dry-run", "--json"}), Opts());
  // A dry run that has something to remove is expected to exit with 3, while the confirmed run
  // further down is expected to exit with 0.
  ASSERT_EQ(plan0.exit_code, 3) << plan0.err;
  auto clean = zv::json::Decode(plan0.out);
  ASSERT_TRUE(clean.ok()) << plan0.out;
  // With nothing edited the key must be absent altogether; an empty array would fail here, since
  // Get would then return a value.
  EXPECT_EQ(clean->Get("data")->Get("keptEdited"), nullptr) << "nothing edited, nothing kept";
  // The path is taken from the plan instead of being spelled out, because each target and scope
  // installs to its own place. The emptiness check makes the first match win.
  std::string skill_md;
  // The runtime's own copy, not the one in zv's records of the install.
  for (const zv::json::Value& p : clean->Get("data")->Get("removedPaths")->as_array())
    if (skill_md.empty() && zv::strutil::HasSuffix(p.as_string(), "/SKILL.md") &&
        !Contains(p.as_string(), "/.zolvane/"))
      skill_md = p.as_string();
  ASSERT_FALSE(skill_md.empty()) << plan0.out;
  // Appending leaves the front matter intact, so the file still declares the skill hello and only
  // its bytes differ from what was installed.
  WriteFile(skill_md, ReadFile(skill_md) + "\nMy own line.\n");

  RunResult plan = RunZv(home.home(), Args({"kit", "uninstall", "demo", "--dry-run", "--json"}), Opts());
  ASSERT_EQ(plan.exit_code, 3) << plan.err;
  auto doc = zv::json::Decode(plan.out);
  ASSERT_TRUE(doc.ok()) << plan.out;
  const zv::json::Value* kept = doc->Get("data")->Get("keptEdited");
  ASSERT_NE(kept, nullptr) << plan.out;
  // Exactly one entry: notes.md sits in the same skill but is unchanged, so it must not be listed.
  ASSERT_EQ(kept->as_array().size(), 1u) << plan.out;
  const zv::json::Value& k = kept->as_array()[0];
  EXPECT_EQ(k.GetString("path"), skill_md);
  EXPECT_EQ(k.GetString("runtime"), GetParam().runtime);
  // Only the ending is checked because an installed skill may carry a prefix, as in "zv-hello".
  // The full name from the JSON is then reused in the expected text below, which ties the two
  // reports to the same name.
  EXPECT_TRUE(zv::strutil::HasSuffix(k.GetString("skill"), "hello")) << k.GetString("skill");

  RunResult r = RunZv(home.home(), Args({"kit", "uninstall", "demo", "--yes"}), Opts());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string line = "kept " + skill_md + ": you changed it since the install, so " +
                           GetParam().runtime + " still loads the skill \"" +
                           k.GetString("skill") + "\" from it; remove it with: ";
  // This has to be fatal: the substr below adds to the result of find, and with npos the sum would
  // wrap round and cut the command from the wrong place.
  ASSERT_TRUE(Contains(r.out, line)) << r.out;
  EXPECT_TRUE(Contains(ReadFile(skill_md), "My own line.")) << "the user's edit stays";
  EXPECT_FALSE(fs::exists(fs::path(skill_md).parent_path() / "notes.md")) << "the unchanged file goes";

  // The printed command, as the user would paste it.
  std::string cmd = r.out.substr(r.out.find(line) + line.size());
  // Keeps what stands between the end of the expected sentence and the next newline, so later
  // report lines never reach the shell.
  cmd = cmd.substr(0, cmd.find('\n'));
  // The command in the text comes from the confirmed run and the one in the JSON from the earlier
  // dry run; both must be identical.
  EXPECT_EQ(cmd, k.GetString("removeCommand"));
  // Fresh options, without the project as working directory or the test's variables, so the
  // command has to work without relying on either.
  RunOptions sh;
  sh.program = "/bin/sh";
  RunResult removed = RunZv(home.home(), {"-c", cmd}, sh);
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(skill_md));
}

// Claude Code and Codex run in both scopes, the other targets only in a project. A new target
// needs the exact runtime name the report prints, since the test compares it literally.
INSTANTIATE_TEST_SUITE_P(
    NativeModes, KitUninstallKept,
    ::testing::Values(Mode{"claude-code", false, "Claude Code"}, Mode{"claude-code", true, "Claude Code"},
                      Mode{"codex", false, "Codex"}, Mode{"codex", true, "Codex"},
                      Mode{"cursor", false, "Cursor"}, Mode{"opencode", false, "OpenCode"},
                      Mode{"pi", false, "pi"}, Mode{"omp", false, "Oh My Pi"},
                      Mode{"dsh", false, "dsh"}, Mode{"grok", false, "Grok"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, and names must be unique.
      // Dropping the hyphen and adding the scope turns "claude-code" with global set into
      // "claudecodeGlobal", distinct from "claudecodeProject".
      std::string name;
      for (char c : std::string(info.param.target))
        if (c != '-') name += c;
      return name + (info.param.global ? "Global" : "Project");
    });

// The fault as OpenCode shows it: the edited skill is still offered after
// the uninstall, and the printed command is what takes it away.
TEST(KitUninstallKeptOpenCode, TheRealProgramStillListsTheSkillUntilThePrintedCommandRuns) {
  const std::string program = zv::testing::OpenCodeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned OpenCode is not installed";
  ScopedHome home;
  TempDir work;
  WriteKit(work.Join("kits"));
  const std::string proj = work.Join("proj");
  fs::create_directories(proj);
  RunOptions o;
  o.cwd = proj;
  o.env["ZOLVANE_OPENCODE_HOME"] = work.Join("oc-config");
  o.env["ZOLVANE_OPENCODE_MAJOR"] = "1";
  ASSERT_EQ(RunZv(home.home(),
                  {"kit", "install", "demo", "--local", "--kits-dir", work.Join("kits"), "--target",
                   "opencode"},
                  o)
                .exit_code,
            0);
  const std::string skill_md = proj + "/.opencode/skills/hello/SKILL.md";
  ASSERT_TRUE(fs::exists(skill_md));
  WriteFile(skill_md, ReadFile(skill_md) + "\nMy own line.\n");
  RunResult r = RunZv(home.home(), {"kit", "uninstall", "demo", "--yes"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Asks OpenCode itself for its skills. Output that does not decode yields false, which alone
  // would satisfy the last check of this test, so the EXPECT inside records a failure for that
  // case.
  auto offered = [&] {
    auto skills = zv::json::Decode(
        zv::testing::RunOpenCode(program, work.Join("oc-home"), proj, {"debug", "skill"}));
    EXPECT_TRUE(skills.ok());
    bool hello = false;
    if (skills.ok())
      for (const zv::json::Value& s : skills->as_array()) hello = hello || s.GetString("name") == "hello";
    return hello;
  };
  // Checked before the command runs; without it, a listing that never contained the skill would
  // pass the final check too.
  ASSERT_TRUE(offered()) << "the kept skill is what OpenCode still loads";
  const std::string marker = "OpenCode still loads the skill \"hello\" from it; remove it with: ";
  ASSERT_TRUE(Contains(r.out, marker)) << r.out;
  std::string cmd = r.out.substr(r.out.find(marker) + marker.size());
  cmd = cmd.substr(0, cmd.find('\n'));
  RunOptions sh;
  sh.program = "/bin/sh";
  ASSERT_EQ(RunZv(home.home(), {"-c", cmd}, sh).exit_code, 0);
  EXPECT_FALSE(offered());
}

// Claude Code's plugin modes, user and project: the edited SKILL.md of the
// plugin folder is named the same way, with the command that removes it,
// and the report says the plugin that loaded it is gone.
TEST(KitUninstallKeptPlugin, AnEditedSkillOfAPluginIsNamedWithHowToRemoveIt) {
  // Home and work folder are created anew in each round, so the project round starts without
  // anything the user round installed. A failed ASSERT leaves the whole test, not just the round.
  for (bool global : {true, false}) {
    SCOPED_TRACE(global ? "user plugin" : "project plugin");
    ScopedHome home;
    TempDir work;
    WriteKit(work.Join("kits"));
    const std::string proj = work.Join("proj");
    fs::create_directories(proj);
    // A claude program that only records its calls.
    const std::string bin = work.Join("bin");
    WriteFile(bin + "/claude", "#!/bin/sh\necho \"$@\" >> '" + work.Join("claude.log") + "'\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(bin + "/claude", fs::perms::owner_all);
    RunOptions o;
    o.cwd = proj;
    o.env["PATH"] = bin + ":/usr/bin:/bin";
    o.unset = {"ZOLVANE_PLUGIN_DIR", "ZOLVANE_KITS_DIR"};
    std::vector<std::string> scope;
    if (global) scope.push_back("--global");
    // Puts the scope between the command and its options: in the user round the uninstall list
    // with {"--dry-run", "--json"} ends in "--plugin-mode --global --dry-run --json". It works on
    // copies, so the shared list can be used for all three runs.
    auto with = [&](std::vector<std::string> a, std::vector<std::string> more) {
      a.insert(a.end(), scope.begin(), scope.end());
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    RunResult in = RunZv(home.home(),
                         with({"kit", "install", "demo", "--local", "--kits-dir", work.Join("kits"),
                               "--target", "claude-code"},
                              {"--switch-to-plugin", "--yes"}),
                         o);
    ASSERT_EQ(in.exit_code, 0) << in.out << in.err;
    const std::vector<std::string> uninstall = {"kit", "uninstall", "demo", "--plugin-mode"};
    RunResult plan0 = RunZv(home.home(), with(uninstall, {"--dry-run", "--json"}), o);
    ASSERT_EQ(plan0.exit_code, 3) << plan0.out << plan0.err;
    auto clean = zv::json::Decode(plan0.out);
    ASSERT_TRUE(clean.ok()) << plan0.out;
    std::string skill_md;
    for (const zv::json::Value& p : clean->Get("data")->Get("removedPaths")->as_array())
      if (skill_md.empty() && zv::strutil::HasSuffix(p.as_string(), "/skills/hello/SKILL.md"))
        skill_md = p.as_string();
    ASSERT_FALSE(skill_md.empty()) << plan0.out;
    WriteFile(skill_md, ReadFile(skill_md) + "\nMy own line.\n");

    RunResult plan = RunZv(home.home(), with(uninstall, {"--dry-run", "--json"}), o);
    auto doc = zv::json::Decode(plan.out);
    ASSERT_TRUE(doc.ok()) << plan.out << plan.err;
    const zv::json::Value* kept = doc->Get("data")->Get("keptEdited");
    ASSERT_NE(kept, nullptr) << plan.out;
    ASSERT_EQ(kept->as_array().size(), 1u) << plan.out;
    const zv::json::Value& k = kept->as_array()[0];
    EXPECT_EQ(k.GetString("path"), skill_md);
    EXPECT_EQ(k.GetString("runtime"), "Claude Code");
    EXPECT_EQ(k.GetString("skill"), "hello");
    // This flag is what sets plugin mode apart: the file is kept just the same, but nothing loads
    // it any more, and the sentence expected below is worded to match.
    EXPECT_FALSE(k.Get("stillLoaded")->as_bool());

    RunResult r = RunZv(home.home(), with(uninstall, {"--yes"}), o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string line = "kept " + skill_md +
                             ": you changed it since the install, so it stays, though Claude Code "
                             "no longer loads the skill \"hello\" once the plugin is gone; remove "
                             "it with: ";
    ASSERT_TRUE(Contains(r.out, line)) << r.out;
    EXPECT_TRUE(Contains(ReadFile(skill_md), "My own line."));
    std::string cmd = r.out.substr(r.out.find(line) + line.size());
    cmd = cmd.substr(0, cmd.find('\n'));
    EXPECT_EQ(cmd, k.GetString("removeCommand"));
    RunOptions sh;
    sh.program = "/bin/sh";
    ASSERT_EQ(RunZv(home.home(), {"-c", cmd}, sh).exit_code, 0);
    EXPECT_FALSE(fs::exists(skill_md));
  }
}

}  // namespace
