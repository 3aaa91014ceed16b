// Black-box tests of `zv skill`: one skill's runtime environment, with a
// stand-in uv on PATH that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

constexpr const char* kFakeUv = R"(#!/bin/sh
echo "$@" >> "$FAKE_LOG"
if [ "$1" = venv ]; then for l in "$@"; do :; done; mkdir -p "$l" && touch "$l/pyvenv.cfg"; fi
exit 0
)";

class ZvSkill : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    WriteFile(kits_ + "/acme/skills/report/skill.yaml",
              "name: report\nruntime:\n  python:\n    version: \"3.12\"\n    packages: "
              "[\"requests==2.31.0\"]\n");
    WriteFile(kits_ + "/acme/skills/plain/skill.yaml", "name: plain\n");
    bin_ = home_.home() + "/bin";
    WriteFile(bin_ + "/uv", kFakeUv);
    ::chmod((bin_ + "/uv").c_str(), 0755);
    opts_.env["ZOLVANE_KITS_DIR"] = kits_;
    opts_.env["FAKE_LOG"] = home_.home() + "/uv.log";
    opts_.env["PATH"] = bin_ + ":/usr/bin:/bin";
  }
  RunResult Zv(std::vector<std::string> args, RunOptions o) { return RunZv(home_.home(), args, o); }
  RunResult Zv(std::vector<std::string> args) { return Zv(std::move(args), opts_); }

  ScopedHome home_;
  std::string kits_, bin_;
  RunOptions opts_;
};

TEST_F(ZvSkill, VerifyJsonIsOneUnwrappedLine) {
  RunResult r = Zv({"skill", "verify", "acme/report", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "{\"kit\":\"acme\",\"skill\":\"report\",\"status\":\"missing\"}\n");
  r = Zv({"skill", "install", "acme/report"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[OK] acme/report env installed"), std::string::npos) << r.err;
  r = Zv({"skill", "verify", "acme/report", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"kit\":\"acme\",\"skill\":\"report\",\"status\":\"ok\"}\n");
  WriteFile(kits_ + "/acme/skills/report/skill.yaml",
            "name: report\nruntime:\n  python:\n    version: \"3.12\"\n    packages: "
            "[\"requests==2.32.0\"]\n");
  r = Zv({"skill", "verify", "acme/report", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"kit\":\"acme\",\"skill\":\"report\",\"status\":\"corrupt\"}\n");
  r = Zv({"skill", "verify", "acme/report"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("The acme/report runtime environment is corrupt."), std::string::npos);
  EXPECT_NE(r.err.find("Run `zv skill repair acme/report`."), std::string::npos) << r.err;
  r = Zv({"skill", "upgrade", "acme/report"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[OK] acme/report upgrade complete"), std::string::npos);
  r = Zv({"skill", "verify", "acme/report"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("[OK] acme/report env is healthy"), std::string::npos);
  r = Zv({"skill", "remove", "acme/report"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home_.zolvane_home() + "/skills/acme/report"));
}

TEST_F(ZvSkill, ExitCodesNameTheFailure) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"skill", "verify", "acme/plain"}, 4, "skill declares no runtime block"},
           {{"skill", "repair", "acme/plain"}, 4, "skill declares no runtime block"},
           {{"skill", "verify", "acme/nope"}, 5, "acme/nope has no skill.yaml"},
           {{"skill", "remove", "acme/nope"}, 5, "zv skill: not found"},
           {{"skill", "verify", "../x"}, 2, "contains traversal segments"},
           {{"skill", "verify", "a", "b"}, 2, "accepts 1 arg(s), received 2"},
           {{"skill", "install", "acme/Report"}, 2, "must match"},
       }) {
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(ZvSkill, InstallWithoutUvExitsFourNamingUv) {
  RunOptions o = opts_;
  o.env["PATH"] = "/usr/bin:/bin";
  RunResult r = Zv({"skill", "install", "acme/report"}, o);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("required tool missing: uv"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home_.zolvane_home() + "/skills/acme/report"));
}

TEST_F(ZvSkill, TheKillSwitchLeavesEverythingAlone) {
  RunOptions o = opts_;
  o.env["ZOLVANE_SKILL_RUNTIME"] = "0";
  RunResult r = Zv({"skill", "install", "acme/report"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home_.home() + "/uv.log"));
  EXPECT_FALSE(std::filesystem::exists(home_.zolvane_home() + "/skills"));
  r = Zv({"skill", "verify", "acme/report", "--json"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"kit\":\"acme\",\"skill\":\"report\",\"status\":\"unknown\"}\n");
}

TEST_F(ZvSkill, ALegacyInstallScriptIsReportedAndNeverRun) {
  std::string script = kits_ + "/acme/skills/report/install.sh";
  WriteFile(script, "#!/bin/sh\ntouch \"$HOME/ran\"\n");
  ::chmod(script.c_str(), 0755);
  RunResult r = Zv({"skill", "install", "acme/report"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("A legacy skill install script is no longer executed."), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(home_.home() + "/ran"));
}

// A kit installed natively into Claude Code's user home, narrowed to one
// skill: installing another of its skills adds the skill's folder (its three files) to
// that install, then builds its environment;
// a second install writes nothing new.
TEST_F(ZvSkill, InstallAddsTheSkillToANativeClaudeCodeKitInstall) {
  WriteFile(kits_ + "/acme/kit.yaml",
            "name: acme\nversion: 1.0.0\ndescription: d\nexports:\n  skills:\n"
            "    - {name: report, path: skills/report/}\n"
            "    - {name: plain, path: skills/plain/}\n");
  WriteFile(kits_ + "/acme/skills/report/SKILL.md", "---\nname: report\ndescription: r\n---\nReport.\n");
  WriteFile(kits_ + "/acme/skills/report/refs/how.md", "How.\n");
  WriteFile(kits_ + "/acme/skills/plain/SKILL.md", "---\nname: plain\ndescription: p\n---\nPlain.\n");
  RunResult r = Zv({"kit", "install", "acme", "--global", "--local", "--kits-dir", kits_, "--target",
                    "claude-code", "--skills", "plain", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string skill_dir = home_.home() + "/.claude/skills/report";
  ASSERT_FALSE(std::filesystem::exists(skill_dir));

  r = Zv({"skill", "install", "acme/report"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[OK] acme/report added to the acme Claude Code install (3 written, 0 "
                       "unchanged)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(skill_dir + "/SKILL.md"));
  EXPECT_TRUE(std::filesystem::exists(skill_dir + "/refs/how.md"));
  EXPECT_TRUE(std::filesystem::exists(skill_dir + "/skill.yaml"));
  EXPECT_NE(r.err.find("[OK] acme/report env installed"), std::string::npos) << r.err;

  r = Zv({"skill", "install", "acme/report"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("(0 written, 3 unchanged)"), std::string::npos) << r.err;
}

}  // namespace
