// Adding one skill to a kit's user-wide native Claude Code install.
#include "kits/kitengine/skill_add_service.h"
#include "adapters/framework/homes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/framework/manifest.h"
#include "kits/kitengine/run.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

class AddSkill : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    WriteFile(kits_ + "/torvik/kit.yaml",
              "name: torvik\nversion: \"1.0.0\"\ndescription: test kit\nexports:\n  skills:\n"
              "    - {path: skills/zv-hello/, name: zv-hello}\n"
              "    - {path: skills/zv-bye/, name: zv-bye}\n");
    WriteFile(kits_ + "/torvik/skills/zv-hello/SKILL.md",
              "---\nname: zv-hello\ndescription: hi\n---\nHello.\n");
    WriteFile(kits_ + "/torvik/skills/zv-bye/SKILL.md",
              "---\nname: zv-bye\ndescription: bye\n---\nBye.\n");
    WriteFile(kits_ + "/torvik/skills/zv-bye/references/more.md", "More.\n");
    skills_ = home_.home() + "/.claude/skills";
  }

  // A user-wide install narrowed to (or without) a skill.
  void Install(const SkillSelection& s) {
    InstallRequest p;
    p.kitName = "torvik";
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.global = true;
    p.skillSelection = s;
    auto r = RunInstall(ctx::Context::Background(), std::move(p));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  std::optional<framework::SkillSelectionManifest> Recorded() {
    auto dir = framework::NativeMetadataDir("", "torvik");
    auto m = framework::ReadInstallManifest(*dir);
    if (!m.ok() || !m->has_value()) return std::nullopt;
    return (*m)->SkillSelection;
  }

  Result<AddSkillResult> Add(const std::string& skill) {
    return AddSkillToKitInstall(ctx::Context::Background(), "torvik", skill, kits_, false, {});
  }

  ScopedHome home_;
  std::string kits_, skills_;
};

TEST_F(AddSkill, WritesTheSkillAndAddsItToTheRecordedSelection) {
  for (const char* mode : {"include", "exclude"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(home_.home() + "/.claude");
    fs::remove_all(home_.zolvane_home());
    SkillSelection s;
    if (std::string(mode) == "include")
      s.Include = {"zv-hello"};
    else
      s.Exclude = {"zv-bye"};
    Install(s);
    ASSERT_FALSE(fs::exists(skills_ + "/zv-bye"));

    auto added = Add("zv-bye");
    ASSERT_TRUE(added.ok()) << added.error().Message();
    EXPECT_EQ(added->Runtime, "claude-code");
    EXPECT_EQ(added->SkillDir, skills_ + "/zv-bye");
    EXPECT_EQ(added->Written, (std::vector<std::string>{skills_ + "/zv-bye/SKILL.md",
                                                        skills_ + "/zv-bye/references/more.md"}));
    EXPECT_TRUE(added->Unchanged.empty());
    EXPECT_EQ(added->SelectionMode, mode);
    EXPECT_TRUE(added->SelectionChanged);
    EXPECT_EQ(ReadFile(skills_ + "/zv-bye/references/more.md"), "More.\n");
    auto rec = Recorded();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Mode, mode);

    // Again: every file is already there with these bytes.
    auto again = Add("zv-bye");
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_TRUE(again->Written.empty());
    EXPECT_EQ(again->Unchanged.size(), 2u);
    EXPECT_FALSE(again->SelectionChanged);
    const std::string json = json::Encode(again->ToJSON());
    EXPECT_NE(json.find("\"written\":[]"), std::string::npos) << json;
  }
}

TEST_F(AddSkill, AnInstallOfEverySkillKeepsItsRecord) {
  Install({});
  auto added = Add("zv-bye");
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(added->SelectionMode, "all");
  EXPECT_FALSE(added->SelectionChanged);
  EXPECT_EQ(added->Written.size(), 0u);
  EXPECT_EQ(added->Unchanged.size(), 2u);
}

TEST_F(AddSkill, RefusalsLeaveTheClaudeHomeAlone) {
  // Not installed at all.
  auto none = Add("zv-bye");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "kit has no active native Claude Code install: kit \"torvik\"; install it first with "
            "`zv kit install torvik`");
  EXPECT_TRUE(Is(none.error(), ErrSkillAddNoNativeInstall()));

  // Only the plugin is enabled.
  WriteFile(home_.home() + "/.claude/settings.json",
            "{\"enabledPlugins\":{\"zv-torvik@zolvane-local\":true}}\n");
  auto plugin = Add("zv-bye");
  ASSERT_FALSE(plugin.ok());
  EXPECT_EQ(plugin.error().Message(),
            "additive skill install into a Claude Code plugin delivery is not supported yet (kit "
            "\"torvik\")");
  EXPECT_TRUE(Is(plugin.error(), ErrSkillAddPluginDelivery()));
  EXPECT_FALSE(Is(plugin.error(), ErrSkillAddNoNativeInstall()));
  EXPECT_FALSE(fs::exists(skills_));
  fs::remove(home_.home() + "/.claude/settings.json");

  SkillSelection only_hello;
  only_hello.Include = {"zv-hello"};
  Install(only_hello);
  auto unknown = Add("zv-nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("unknown skill(s): zv-nope"), std::string::npos)
      << unknown.error().Message();

  // Content at the destination that the kit did not write is kept.
  WriteFile(skills_ + "/zv-bye/SKILL.md", "my own\n");
  auto unowned = Add("zv-bye");
  ASSERT_FALSE(unowned.ok());
  EXPECT_NE(unowned.error().Message().find("skill destination holds unowned content: " + skills_ +
                                           "/zv-bye/SKILL.md (modified or not written by "
                                           "Zolvane)"),
            std::string::npos)
      << unowned.error().Message();
  EXPECT_EQ(ReadFile(skills_ + "/zv-bye/SKILL.md"), "my own\n");
  EXPECT_FALSE(fs::exists(skills_ + "/zv-bye/references"));
}

TEST(FindStagedSkillDir, OnlyAFolderUnderSkillsCounts) {
  ScopedHome home;
  const std::string staging = home.home() + "/staging";
  WriteFile(staging + "/a/zv-x/decoy.md", "not this one\n");
  WriteFile(staging + "/b/skills/zv-x/SKILL.md", "this one\n");
  WriteFile(staging + "/c/skills/zv-x/SKILL.md", "later\n");
  auto got = FindStagedSkillDir(staging, "zv-x");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, staging + "/b/skills/zv-x");
  auto missing = FindStagedSkillDir(staging, "zv-y");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "add skill: kit build did not render skill \"zv-y\"");
}

}  // namespace
}  // namespace zv::kitengine
