#include "kits/doctorchecks/skillenvs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/skillenv/skillenv.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::doctorchecks {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

skillloader::Runtime Python(const std::string& version, std::vector<std::string> pkgs = {}) {
  skillloader::Runtime rt;
  rt.Python = skillloader::LanguageRuntime{version, std::move(pkgs)};
  return rt;
}

class SkillEnvsCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("ZOLVANE_SKILL_RUNTIME");
    root_ = scoped_.zolvane_home() + "/skills";
    kits_ = scoped_.home() + "/kits";
  }
  // A record as the skill runtime writes it, with its environment ready.
  void Record(const std::string& kit, const std::string& skill, const skillloader::Runtime& rt,
              bool cache_ready = true) {
    skillenv::Manifest m;
    m.Kit = kit;
    m.Skill = skill;
    m.EnvKind = "python";
    m.RuntimeHash = skillenv::HashRuntime(rt);
    m.CacheDir = scoped_.zolvane_home() + "/cache/" + m.RuntimeHash;
    m.PythonVersion = rt.Python->Version;
    m.PythonPkgs = rt.Python->Packages;
    if (cache_ready) WriteFile(m.CacheDir + "/venv/pyvenv.cfg", "home = /usr\n");
    WriteFile(root_ + "/" + kit + "/" + skill + "/.manifest.json", skillenv::EncodeManifest(m));
  }
  void Declare(const std::string& kit, const std::string& skill, const std::string& runtime_yaml) {
    WriteFile(kits_ + "/" + kit + "/skills/" + skill + "/skill.yaml",
              "name: " + skill + "\nruntime:\n" + runtime_yaml);
  }
  doctor::CheckResult Run() {
    SkillEnvsCheck c;
    c.KitsDir = kits_;
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Name, "skill_envs");
    return r;
  }

  ScopedHome scoped_;
  ScopedEnv env_;
  std::string root_, kits_;
};

TEST_F(SkillEnvsCheckTest, RecordedEnvironmentsVerified) {
  Record("kit-a", "lint", Python("3.11", {"rich"}));
  Record("kit-b", "fmt", Python("3.12"));
  // The kit's own declaration agrees with the record.
  Declare("kit-b", "fmt", "  python:\n    version: \"3.12\"\n");
  doctor::CheckResult r = Run();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "2 skill env(s) verified");
  EXPECT_TRUE(r.FixCmd.empty());
}

TEST_F(SkillEnvsCheckTest, StaleBrokenAndMissingEnvironmentsFail) {
  // The kit now declares another version than the environment was built for.
  Record("kit-a", "stale", Python("3.11"));
  Declare("kit-a", "stale", "  python:\n    version: \"3.12\"\n");
  // The environment the record points at is gone.
  Record("kit-a", "gone", Python("3.11", {"gone-only"}), false);
  // A record folder whose record is missing, for a skill that declares Node.
  fs::create_directories(root_ + "/kit-a/empty");
  Declare("kit-a", "empty", "  node:\n    version: \"20\"\n");
  // An unreadable record and no declaration at all.
  WriteFile(root_ + "/kit-b/junk/.manifest.json", "{not json");
  Record("kit-b", "fine", Python("3.10"));

  doctor::CheckResult r = Run();
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Evidence,
            "skill env issues: kit-a/empty (missing), kit-a/gone (corrupt), kit-a/stale (corrupt), "
            "kit-b/junk (corrupt)");
  EXPECT_EQ(r.FixCmd, "zv skill install kit-a/empty");
}

TEST_F(SkillEnvsCheckTest, FixFollowsTheFirstIssue) {
  Record("kit-a", "gone", Python("3.11"), false);
  fs::create_directories(root_ + "/kit-b/empty");
  Declare("kit-b", "empty", "  python:\n    version: \"3\"\n");
  doctor::CheckResult r = Run();
  EXPECT_EQ(r.Evidence, "skill env issues: kit-a/gone (corrupt), kit-b/empty (missing)");
  EXPECT_EQ(r.FixCmd, "zv skill repair kit-a/gone");
}

TEST_F(SkillEnvsCheckTest, NothingRecordedOrSwitchedOff) {
  doctor::CheckResult r = Run();
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no skill envs recorded (skill runtime never used)");

  WriteFile(root_ + "/stray.txt", "x");
  WriteFile(root_ + "/kit-a/not-a-skill", "x");
  r = Run();
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no skill envs recorded");

  Record("kit-a", "gone", Python("3.11"), false);
  env_.Set("ZOLVANE_SKILL_RUNTIME", "0");
  r = Run();
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence,
            "skill runtime disabled (ZOLVANE_SKILL_RUNTIME=0 or features.skill_runtime: false; see `zv "
            "features list`)");
}

TEST_F(SkillEnvsCheckTest, DeclarationSources) {
  const std::string rec = root_ + "/kit-a/md";
  WriteFile(kits_ + "/kit-a/skills/md/SKILL.md",
            "---\nname: md\nruntime:\n  node:\n    version: \"22\"\n---\n# md\n");
  auto rt = DeclaredSkillRuntime(kits_, "kit-a", "md", rec);
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE(rt->Node.has_value());
  EXPECT_EQ(rt->Node->Version, "22");
  EXPECT_FALSE(rt->Python.has_value());

  Record("kit-a", "rec", Python("3.9", {"a", "b"}));
  rt = DeclaredSkillRuntime(kits_, "kit-a", "rec", root_ + "/kit-a/rec");
  ASSERT_TRUE(rt.has_value() && rt->Python.has_value());
  EXPECT_EQ(rt->Python->Version, "3.9");

  EXPECT_FALSE(DeclaredSkillRuntime(kits_, "kit-a", "none", root_ + "/kit-a/none").has_value());
}

}  // namespace
}  // namespace zv::doctorchecks
