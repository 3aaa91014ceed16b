// Black-box tests of `zv kit repair-install-mode`: the refusals that stop
// before anything is resolved or locked, and the repair of a project where
// a kit is both natively installed and enabled as a project plugin.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "base/json/json.h"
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

// Lists the paths below root, not file contents, so comparing two lists shows entries added,
// removed or renamed. Directory iteration has no fixed order, hence the sort. With the error_code
// overloads a missing root gives an empty list instead of an exception.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(it->path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary folder may be reached through a symbolic link, while the program's projectDir is
// compared with this string exactly, so the tests use the resolved path throughout. The check is
// an EXPECT because ASSERT cannot be used in a function that returns a value.
std::string RealDir(const std::string& p) {
  char buf[PATH_MAX];
  EXPECT_NE(::realpath(p.c_str(), buf), nullptr);
  return buf;
}

// Kit "greeter": a native project install (its lifecycle manifest) and an
// enabled project plugin without install provenance.
void MakeMixedProject(const std::string& project) {
  WriteFile(project + "/.claude/commands/greet.md", "Say hello\n");
  // This manifest is the native half of the mix, and the enabledPlugins entry below is the plugin
  // half.
  WriteFile(project + "/.zolvane/adapters/claude-code/greeter/.zolvane/install-manifest.json",
            "{\n  \"version\": 1,\n  \"kit\": \"greeter\",\n  \"files\": []\n}\n");
  // No manifest goes with this folder, so nothing records that an install created it; the repair
  // test relies on that when it expects the folder to stay.
  WriteFile(project + "/zv-greeter/skills/hello/SKILL.md", "hand made\n");
  WriteFile(project + "/.claude/settings.json",
            "{\"enabledPlugins\": {\"zv-greeter@zolvane-local\": true}}\n");
}

// The working folder doubles as the project when a test passes no --project-dir.
RunOptions Offline(const ScopedHome& home, const std::string& cwd) {
  RunOptions o;
  o.cwd = cwd;
  // A pinned Claude home: the claude program is not used.
  o.env["ZOLVANE_CLAUDE_HOME"] = home.home() + "/.claude";
  // A value inherited from the surrounding environment could otherwise decide the cases that leave
  // out --yes.
  o.unset = {"ZV_YES", "ZV_NO_INTERACTIVE"};
  return o;
}

TEST(ZvKitRepairInstallMode, RefusalsChangeNothingAndUseTheirExitCodes) {
  ScopedHome home;
  TempDir tmp;
  const std::string project = RealDir(tmp.path());
  MakeMixedProject(project);
  // Both lists are taken after the project is set up and before the first run. All cases share one
  // project, which works only because each refusal leaves it as it was.
  const auto project_before = Tree(project);
  const auto home_before = Tree(home.home());

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::string keep_msg = "kit repair-install-mode: --keep native is required";
  const std::string yes_msg =
      "kit repair-install-mode: review the doctor finding, then re-run with --yes";
  // Exit code 2 stands for a missing or unaccepted --keep, 3 for a missing --yes. The empty case
  // lacks both and gets 2, so --keep is checked first. Its value must match exactly: "Native" and
  // " native" are refused. Neither --json nor --no-interactive counts as consent.
  const std::vector<Case> cases = {
      {{}, 2, keep_msg},
      {{"--keep", "Native", "--yes"}, 2, keep_msg},
      {{"--keep", "plugin", "--yes"}, 2, keep_msg},
      {{"--keep", " native", "--yes"}, 2, keep_msg},
      {{"--keep", "native"}, 3, yes_msg},
      {{"--keep", "native", "--no-interactive"}, 3, yes_msg},
      {{"--keep", "native", "--json"}, 3, yes_msg},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"kit", "repair-install-mode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunZv(home.home(), args, Offline(home, project));
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Tree(project), project_before);
    EXPECT_EQ(Tree(home.home()), home_before) << ::testing::PrintToString(c.args);
  }
  // Apart from the stray argument this is the full repair command, and the project is still mixed,
  // so ignoring the argument would start a real repair.
  RunResult extra = RunZv(home.home(), {"kit", "repair-install-mode", "--keep", "native", "--yes",
                                        "extra"},
                          Offline(home, project));
  EXPECT_EQ(extra.exit_code, 2) << extra.err;
  EXPECT_EQ(Tree(project), project_before);
}

TEST(ZvKitRepairInstallMode, RepairsAMixedProjectAndNamesItsSnapshot) {
  ScopedHome home;
  TempDir tmp;
  const std::string project = RealDir(tmp.path());
  MakeMixedProject(project);

  RunResult r = RunZv(home.home(), {"kit", "repair-install-mode", "--keep", "native", "--yes"},
                      Offline(home, project));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The match includes the line end, so greeter has to be the only kit named. The two lines after
  // it are matched by their prefix, as the rest differs from run to run.
  EXPECT_NE(r.out.find("[OK] Kept native mode and deactivated project plugins: greeter\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[i] recovery snapshot: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[i] verify: "), std::string::npos) << r.out;
  // The native command file survives with its text, while the settings lose every mention of the
  // plugin.
  EXPECT_EQ(ReadFile(project + "/.claude/commands/greet.md"), "Say hello\n");
  EXPECT_EQ(ReadFile(project + "/.claude/settings.json").find("zv-greeter"), std::string::npos);
  // Without provenance the plugin folder stays.
  EXPECT_EQ(ReadFile(project + "/zv-greeter/skills/hello/SKILL.md"), "hand made\n");

  // Nothing is mixed any more.
  RunResult again = RunZv(home.home(),
                          {"kit", "repair-install-mode", "--keep", "native", "--yes", "--json"},
                          Offline(home, project));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto v = zv::json::Decode(again.out);
  ASSERT_TRUE(v.ok()) << again.out;
  EXPECT_EQ(v->GetString("kind"), "kit.repair_install_mode");
  const zv::json::Value* data = v->as_object().Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetString("keep"), "native");
  EXPECT_EQ(data->GetString("projectDir"), project);
  // With nothing repaired the field is present but null, not an empty array, and snapshots is left
  // out altogether. Consumers have to tell these two forms apart; success is still true.
  EXPECT_TRUE(data->as_object().Find("repaired")->is_null());
  EXPECT_EQ(data->as_object().Find("snapshots"), nullptr);
  EXPECT_TRUE(data->as_object().Find("success")->as_bool());
}

TEST(ZvKitRepairInstallMode, JSONOfARepairCarriesSnapshotRecoveryAndWarnings) {
  ScopedHome home;
  TempDir tmp;
  const std::string project = RealDir(tmp.path());
  MakeMixedProject(project);
  // --project-dir instead of the working folder.
  RunResult r = RunZv(home.home(),
                      {"kit", "repair-install-mode", "--keep", "native", "--yes", "--json",
                       "--project-dir", project},
                      Offline(home, home.home()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = zv::json::Decode(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  const zv::json::Value* data = v->as_object().Find("data");
  ASSERT_NE(data, nullptr) << r.out;
  // These references point into v, which therefore has to outlive them. Each size is asserted
  // before element 0 is read.
  const auto& repaired = data->as_object().Find("repaired")->as_array();
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].as_string(), "greeter");
  const auto& snaps = data->as_object().Find("snapshots")->as_array();
  ASSERT_EQ(snaps.size(), 1u);
  const auto& rec = data->as_object().Find("recovery")->as_array();
  ASSERT_EQ(rec.size(), 1u);
  // The recovery entry belongs to the snapshot with the same id; with one repaired kit there is
  // one of each.
  EXPECT_EQ(rec[0].GetString("id"), snaps[0].as_string());
  EXPECT_FALSE(rec[0].GetString("verify_command").empty());
  // Searching the encoded array finds the text wherever the warning stands in it, and allows other
  // warnings beside it.
  const std::string warnings = zv::json::Encode(*data->as_object().Find("warnings"));
  EXPECT_NE(warnings.find("restart Claude Code to finish the install-mode switch"),
            std::string::npos)
      << warnings;
}

// Run from the home, the project's .claude folder and the pinned Claude home are the same folder.
// The settings enable the plugin, yet this must not count as a mixed project. The output is
// compared as a whole, so no repair or snapshot line may appear.
TEST(ZvKitRepairInstallMode, TheHomeFolderFindsNothing) {
  ScopedHome home;
  WriteFile(home.home() + "/.claude/settings.json",
            "{\"enabledPlugins\": {\"zv-greeter@zolvane-local\": true}}\n");
  RunResult r = RunZv(home.home(), {"kit", "repair-install-mode", "--keep", "native", "--yes"},
                      Offline(home, home.home()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[i] No mixed Claude Code install modes found.\n");
}

}  // namespace
