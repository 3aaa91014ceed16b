/*
 * Checks the comparison between the plugin version recorded in Claude Code's
 * installed_plugins.json and the version in the emitted plugin.json. Most tests write both records
 * into temporary homes, run the check through RunDrift and read the status, evidence, fix command
 * and details. The last one builds drifts by hand and passes them to DriftResult, which isolates
 * the wording of the steps from the search for drifts.
 */
#include "adapters/claude_code/doctor_drift.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "doctor_fixture.h"

namespace zv::claude_code {
namespace {

using testfixture::DoctorHomes;
using zv::testing::ScopedEnv;
using zv::testing::WriteFile;

// A drift is reported through the result and not through the return value of Run, so an error
// returned here fails the test even when a drift is expected.
doctor::CheckResult RunDrift(const DoctorHomes& h, const std::string& project) {
  PluginVersionDriftCheck c;
  c.ClaudeHome = h.claude;
  c.ZolvaneHome = h.product;
  c.ProjectDir = project;
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

// Sets up the three records a user drift needs: the enabled plugin, the version Claude Code
// recorded and the version emitted. A later call on the same homes replaces both versions, so one
// test can try several pairs.
void UserDrift(DoctorHomes& h, const std::string& recorded, const std::string& emitted) {
  h.EnablePlugin("demo");
  WriteFile(h.claude + "/plugins/installed_plugins.json",
            R"({"version":2,"plugins":{"zv-demo@zolvane-local":[{"scope":"user","version":")" +
                recorded + R"("}]}})");
  WriteFile(h.plugins + "/zv-demo/.claude-plugin/plugin.json",
            R"({"name":"zv-demo","version":")" + emitted + R"("})");
}

TEST(PluginVersionDriftCheck, NoPluginKitIsOK) {
  DoctorHomes h;
  // A native install alone leaves no plugin version to compare, so the check ends as ok with
  // nothing in its details.
  h.NativeInstall("demo");
  doctor::CheckResult r = RunDrift(h, h.project);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "");
  EXPECT_EQ(r.FixCmd, "");
  EXPECT_TRUE(r.Details.empty());
}

TEST(PluginVersionDriftCheck, EqualOrUnknownVersionsAreNoDrift) {
  DoctorHomes h;
  UserDrift(h, "1.0.0", "1.0.0");
  EXPECT_EQ(RunDrift(h, h.project).Evidence, "");
  // An empty recorded version counts as unknown. It differs from 1.0.0 as a string but must not be
  // reported.
  UserDrift(h, "", "1.0.0");
  EXPECT_EQ(RunDrift(h, h.project).Evidence, "");
}

TEST(PluginVersionDriftCheck, OneUserDriftWithTheDefaultHome) {
  DoctorHomes h;
  UserDrift(h, "1.0.0", "1.1.0");
  doctor::CheckResult r = RunDrift(h, h.project);
  EXPECT_EQ(r.Status, "warn");
  // The fix command is filled in only when the bare command is enough: here there is one drift, in
  // user scope and in the default home.
  EXPECT_EQ(r.FixCmd, "claude plugin update zv-demo@zolvane-local --scope user");
  EXPECT_EQ(r.Evidence,
            "Claude Code loads a stale cached Zolvane plugin: zv-demo@zolvane-local [user]: Claude "
            "Code records 1.0.0, Zolvane emitted 1.1.0. Next: run `claude plugin update "
            "zv-demo@zolvane-local --scope user`, then restart Claude Code so it loads the "
            "updated plugin.");
  const json::Value& drifts = r.Details.at("drifts");
  ASSERT_EQ(drifts.as_array().size(), 1u);
  const json::Value& d = drifts.as_array()[0];
  EXPECT_EQ(d.GetString("kit"), "demo");
  EXPECT_EQ(d.GetString("scope"), "user");
  EXPECT_EQ(d.GetString("recorded_version"), "1.0.0");
  EXPECT_EQ(d.GetString("emitted_version"), "1.1.0");
  EXPECT_EQ(d.GetString("registry_path"), h.claude + "/plugins/installed_plugins.json");
  EXPECT_EQ(d.GetString("command"), "claude plugin update zv-demo@zolvane-local --scope user");
  const json::Value& rem = r.Details.at("remediation");
  EXPECT_EQ(rem.GetString("reason"), "claude_code.plugin_version_drift");
  ASSERT_EQ(rem.Get("steps")->as_array().size(), 2u);
  EXPECT_EQ(rem.Get("steps")->as_array()[0].as_string(),
            "Run `claude plugin update zv-demo@zolvane-local --scope user`");
}

TEST(PluginVersionDriftCheck, AnotherClaudeHomeNeedsItsConfigDir) {
  DoctorHomes h;
  UserDrift(h, "1", "2");
  ScopedEnv env;
  // Claude Code's configuration folder now differs from the home under test, so the bare command
  // would act on the wrong one. The fix command therefore stays empty, and the evidence names the
  // folder to set.
  env.Set("CLAUDE_CONFIG_DIR", h.home() + "/somewhere-else");
  doctor::CheckResult r = RunDrift(h, h.project);
  EXPECT_EQ(r.FixCmd, "");
  EXPECT_NE(r.Evidence.find("run `claude plugin update zv-demo@zolvane-local --scope user` with "
                            "CLAUDE_CONFIG_DIR set to " +
                            h.claude + ", then restart"),
            std::string::npos)
      << r.Evidence;
}

TEST(PluginVersionDriftCheck, ProjectDriftNamesTheProject) {
  DoctorHomes h;
  // The path is made canonical first, so that projectPath in the record, the folder given to the
  // check and the expected text agree even if the temporary folder is reached through a symlink.
  const std::string proj = std::filesystem::canonical(h.project).string();
  WriteFile(proj + "/.claude/settings.json", R"({"enabledPlugins":{"zv-demo@zolvane-project":true}})");
  WriteFile(proj + "/.claude/plugins/installed_plugins.json",
            R"({"version":2,"plugins":{"zv-demo@zolvane-project":[{"scope":"project","projectPath":")" +
                proj + R"(","version":"1"}]}})");
  WriteFile(proj + "/zv-demo/.claude-plugin/plugin.json", R"({"name":"zv-demo","version":"2"})");
  doctor::CheckResult r = RunDrift(h, proj);
  EXPECT_EQ(r.Status, "warn");
  // This update depends on both a working folder and CLAUDE_CONFIG_DIR, which the bare command
  // cannot express, so only the evidence carries the instructions.
  EXPECT_EQ(r.FixCmd, "");
  EXPECT_NE(r.Evidence.find("run `claude plugin update zv-demo@zolvane-project --scope project` "
                            "from " + proj + " with CLAUDE_CONFIG_DIR set to " + proj + "/.claude"),
            std::string::npos)
      << r.Evidence;
}

TEST(DriftResult, StepsByProjectAndConfigFolder) {
  // ConfigDir stays empty, so the step adds only "from /p" to the command.
  PluginVersionDrift in_home;
  in_home.KitName = "demo";
  in_home.PluginRef = "zv-demo@zolvane-project";
  in_home.Scope = "project";
  in_home.ProjectDir = "/p";
  in_home.RecordedVersion = "1";
  in_home.EmittedVersion = "2";
  doctor::CheckResult r = DriftResult({in_home}, {});
  EXPECT_EQ(r.FixCmd, "");
  EXPECT_EQ(r.Details.at("remediation").Get("steps")->as_array()[0].as_string(),
            "Run `claude plugin update zv-demo@zolvane-project --scope project` from /p");

  // The copy swaps the two conditions: without a project folder the "from" part goes, and with
  // ConfigDir set the step gains the CLAUDE_CONFIG_DIR part.
  PluginVersionDrift other = in_home;
  other.ProjectDir.clear();
  other.Scope = "user";
  other.PluginRef = "zv-demo@zolvane-local";
  other.ConfigDir = "/c";
  r = DriftResult({in_home, other}, {});
  // Steps follow the order of the drifts passed in, so the user drift is at index 1.
  EXPECT_EQ(r.Details.at("remediation").Get("steps")->as_array()[1].as_string(),
            "Run `claude plugin update zv-demo@zolvane-local --scope user` with CLAUDE_CONFIG_DIR "
            "set to /c");
  EXPECT_EQ(r.Details.at("drifts").as_array().size(), 2u);
  EXPECT_EQ(r.FixCmd, "");
}

}  // namespace
}  // namespace zv::claude_code
