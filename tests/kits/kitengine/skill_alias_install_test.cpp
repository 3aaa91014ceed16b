// The skill alias preflight inside real installs with the skill store on:
// two kits shipping one skill differently never overwrite each other, and a
// skill file the user changed is kept unless --force is typed, which keeps
// a snapshot of it first.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "kits/kitengine/run.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "kits/kitengine/errors.h"
#include "state/backups/restore.h"
#include "state/backups/store.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Writes small kits into a scoped home, installs them into one project through the real install
// run, and judges each outcome by the error, the notices and the files on disk. A kit has to be
// written before it is installed, since the install reads it from the kits folder. The skill store
// mode is process-wide, so the fixture turns it on while it is being built and hands it back in
// teardown.
class AliasInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    project_ = home_.home() + "/project";
    skills_ = project_ + "/.claude/skills";
    fs::create_directories(project_);
  }
  void TearDown() override { restore_(); }

  // The kits share the front matter of zv-shared, so shared_body alone decides whether two of them
  // agree on that file. Kit("alpha", ...) exports zv-shared and zv-alpha; the second name is
  // unique to the kit and cannot collide.
  void Kit(const std::string& name, const std::string& shared_body) {
    WriteFile(kits_ + "/" + name + "/kit.yaml",
              "name: " + name + "\nversion: \"1.0.0\"\ndescription: test kit\nexports:\n  skills:\n"
              "    - {path: skills/zv-shared/, name: zv-shared}\n"
              "    - {path: skills/zv-" + name + "/, name: zv-" + name + "}\n");
    WriteFile(kits_ + "/" + name + "/skills/zv-shared/SKILL.md",
              "---\nname: zv-shared\ndescription: shared\n---\n" + shared_body);
    WriteFile(kits_ + "/" + name + "/skills/zv-" + name + "/SKILL.md",
              "---\nname: zv-" + name + "\ndescription: own\n---\nOwn.\n");
  }

  // A refresh forces without the user typing it.
  Result<InstallOutcome> Install(const std::string& kit, bool typed_force = false,
                            bool refresh = false) {
    InstallRequest p;
    p.kitName = kit;
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.baseDir = project_;
    // A refresh sets force but leaves userForce false, so Install("alpha", false, true) is forced
    // without counting as the user's own --force.
    p.force = typed_force || refresh;
    p.userForce = typed_force;
    p.refresh = refresh;
    return RunInstall(ctx::Context::Background(), std::move(p));
  }

  ScopedHome home_;
  // Runs during construction, before SetUp, and keeps the function that puts the earlier mode
  // back; TearDown must call it or later tests in this process inherit the mode.
  std::function<void()> restore_ = skillstore::SetProcessMode(true);
  std::string kits_, project_, skills_;
};

TEST_F(AliasInstall, TwoKitsShippingOneSkillDifferentlyAreRefusedInEitherOrder) {
  Kit("alpha", "Alpha's words.\n");
  Kit("beta", "Beta's words.\n");
  for (bool beta_first : {false, true}) {
    SCOPED_TRACE(beta_first ? "beta first" : "alpha first");
    // Clears what the first order installed, so the second order starts with an empty project; the
    // kits lie outside it and survive.
    fs::remove_all(project_);
    fs::create_directories(project_);
    const std::string first = beta_first ? "beta" : "alpha", second = beta_first ? "alpha" : "beta";
    auto installed = Install(first);
    ASSERT_TRUE(installed.ok()) << installed.error().Message();
    const std::string before = ReadFile(skills_ + "/zv-shared/SKILL.md");

    auto refused = Install(second);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(errors::ExitCodeFor(refused.error()), 6);
    EXPECT_TRUE(errors::Is(refused.error(), kitengine::ErrInstallNotAttempted()));
    const std::string msg = refused.error().Message();
    // The count is 1 because zv-shared is the single name both kits export; their own skills never
    // enter the collision.
    EXPECT_NE(msg.find("skill.alias_collision: 1 divergent skill alias projection(s): skill alias "
                       "\"zv-shared\" in " + skills_),
              std::string::npos)
        << msg;
    // The installed kit is named by its record and the incoming one by its planned digest, so in
    // the first pass alpha is the legacy record and beta the planned side.
    EXPECT_NE(msg.find("kit:" + first + " (legacy record "), std::string::npos) << msg;
    EXPECT_NE(msg.find("kit:" + second + " (planned sha256:"), std::string::npos) << msg;
    EXPECT_EQ(ReadFile(skills_ + "/zv-shared/SKILL.md"), before);
    // The second kit's own skill collides with nothing, so its absence shows that the whole kit
    // was held back, not just the shared skill.
    EXPECT_FALSE(fs::exists(skills_ + "/zv-" + second));
  }
}

TEST_F(AliasInstall, TwoKitsShippingTheSameBytesBothInstall) {
  // With equal bodies the two zv-shared files are byte for byte the same, which makes sharing the
  // folder acceptable.
  Kit("alpha", "The same words.\n");
  Kit("beta", "The same words.\n");
  auto a = Install("alpha");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = Install("beta");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_TRUE(fs::exists(skills_ + "/zv-beta/SKILL.md"));
}

TEST_F(AliasInstall, AFileTheUserChangedIsKeptUntilForceAndThenSnapshotted) {
  Kit("alpha", "Alpha's words.\n");
  auto installed = Install("alpha");
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  const std::string file = skills_ + "/zv-alpha/SKILL.md";
  WriteFile(file, "The user's own words.\n");

  // The refresh carries force without userForce, which must not be enough to overwrite the edited
  // file.
  auto refused = Install("alpha", false, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errors::ExitCodeFor(refused.error()), 6);
  EXPECT_TRUE(errors::Is(refused.error(), kitengine::ErrInstallNotAttempted()));
  EXPECT_EQ(skillstore::CodeOf(refused.error()), skillstore::kCodeModified)
      << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("rerun as `zv kit init alpha --target claude-code --local --kits-dir " +
                                           kits_ + " --force` (without --fresh)"),
            std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(ReadFile(file), "The user's own words.\n");

  auto forced = Install("alpha", true);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  // Comparing with the kit's source file shows that the forced install put the kit's own bytes
  // back.
  EXPECT_EQ(ReadFile(file), ReadFile(kits_ + "/alpha/skills/zv-alpha/SKILL.md"));
  std::string id;
  // The prefix is 32 characters long, so the ID starts at offset 32 and runs to the next space, or
  // to the end of the notice if there is none.
  for (const std::string& n : forced->Notices)
    if (n.starts_with("skill alias overwrite backup ID ")) id = n.substr(32, n.find(' ', 32) - 32);
  ASSERT_FALSE(id.empty()) << "no skill alias snapshot notice";
  // An empty error means success. Restoring the folder brings back the user's text, which proves
  // the snapshot was taken before the overwrite.
  ASSERT_FALSE(backups::RestoreBundle(ctx::Context::Background(), id, {skills_ + "/zv-alpha"}));
  EXPECT_EQ(ReadFile(file), "The user's own words.\n");
}

}  // namespace
}  // namespace zv::kitengine
