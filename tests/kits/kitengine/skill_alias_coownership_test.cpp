// Skill files that several user-wide kits of one runtime claim, as the
// health checks see them.
#include "kits/kitengine/skill_alias_coownership.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

std::string Sum(const std::string& s) {
  digest::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

class CoOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    skills_ = home_.home() + "/.claude/skills";
    adapters_ = home_.zolvane_home() + "/adapters";
  }
  // The kit's native hash index under the runtime's records.
  void Claims(const std::string& runtime, const std::string& kit,
              const std::vector<std::pair<std::string, std::string>>& paths) {
    std::string body = "{";
    for (const auto& [p, h] : paths) {
      if (body.size() > 1) body += ",";
      body += "\"" + p + "\":\"" + h + "\"";
    }
    WriteFile(adapters_ + "/" + runtime + "/" + kit + "/.zolvane/native-skill-hashes.json",
              body + "}");
  }
  ScopedHome home_;
  std::string skills_, adapters_;
};

TEST_F(CoOwnership, NoRecordsNoEntries) {
  auto got = GlobalSkillAliasCoOwnership();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(CoOwnership, SharedFilesAreCountedAndJudgedAgainstTheRecordsAndTheDisk) {
  const std::string same = skills_ + "/zv-same/SKILL.md", split = skills_ + "/zv-split/SKILL.md",
                    edited = skills_ + "/zv-edited/SKILL.md", gone = skills_ + "/zv-gone/SKILL.md",
                    dir = skills_ + "/zv-dir/SKILL.md", mine = skills_ + "/zv-mine/SKILL.md";
  WriteFile(same, "same\n");
  WriteFile(split, "alpha\n");
  WriteFile(edited, "the user's\n");
  fs::create_directories(dir);
  WriteFile(mine, "mine\n");
  // Kit a spells one path differently; c is a hook extension folder name.
  Claims("claude-code", "a",
         {{skills_ + "//zv-same/./SKILL.md", Sum("same\n")},
          {split, Sum("alpha\n")},
          {edited, Sum("kit\n")},
          {gone, Sum("gone\n")},
          {dir, Sum("dir\n")}});
  Claims("claude-code", "zolvane-hooks-b",
         {{same, Sum("same\n")}, {split, Sum("beta\n")}, {edited, Sum("kit\n")},
          {gone, Sum("gone\n")}, {dir, Sum("dir\n")}});
  // One kit claiming a file twice does not share it.
  Claims("claude-code", "c", {{mine, Sum("mine\n")}});
  WriteFile(adapters_ + "/claude-code/c/cursor-ownership.json",
            "{\"paths\":[\"" + mine + "\"]}");
  // A runtime whose only shared file was deleted has no entry.
  Claims("codex", "a", {{gone, Sum("gone\n")}});
  Claims("codex", "b", {{gone, Sum("gone\n")}});

  auto got = GlobalSkillAliasCoOwnership();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const SkillAliasCoOwnership& c = (*got)[0];
  EXPECT_EQ(c.runtime, "claude-code");
  EXPECT_EQ(c.kits, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.shared, 4);
  EXPECT_EQ(c.divergent, std::vector<std::string>{split});
  EXPECT_EQ(c.modified, (std::vector<std::string>{dir, edited}));
  EXPECT_EQ(json::Encode(c.ToJSON()),
            json::Encode(json::Value(json::Object{
                             {"runtime", json::Value("claude-code")},
                             {"kits", json::Value(json::Array{json::Value("a"), json::Value("b")})},
                             {"shared", json::Value(4)},
                             {"divergent", json::Value(json::Array{json::Value(split)})},
                             {"modified", json::Value(json::Array{json::Value(dir),
                                                                  json::Value(edited)})}})));
}

TEST_F(CoOwnership, FileSumsOnlyPlainFilesWithinTheLimit) {
  WriteFile(skills_ + "/big", "");
  fs::resize_file(skills_ + "/big", 32 * 1024 * 1024 + 1);
  WriteFile(skills_ + "/limit", "");
  fs::resize_file(skills_ + "/limit", 32 * 1024 * 1024);
  fs::create_symlink(skills_ + "/limit", skills_ + "/link");
  EXPECT_EQ(SkillFileSum(skills_ + "/big").value(), "");
  EXPECT_EQ(SkillFileSum(skills_ + "/link").value(), "");
  EXPECT_EQ(SkillFileSum(skills_).value(), "");
  EXPECT_EQ(SkillFileSum(skills_ + "/limit").value().size(), 64u);
  EXPECT_FALSE(SkillFileSum(skills_ + "/missing").ok());
}

}  // namespace
}  // namespace zv::kitengine
