// A Codex kit install over a skills root that still holds the legacy
// product's skills, with the migration engine's own prepared transition:
// the legacy folder is archived and moved aside before the install writes,
// deleted once the install committed, and put back when the install fails;
// a replacement folder holding content this product does not own refuses
// the install with nothing changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/builtin/legacydiscovery.h"
#include "adapters/codex/legacyhandover.h"
#include "kits/kitengine/run.h"
#include "state/legacytransition/transition.h"
#include "state/migrate/legacy.h"
#include "state/migrate/legacyjournal.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;

// Builds a project with one legacy skill and a kit that exports one replacement. The tests differ
// only in what they disturb before or during the install, so they can compare the trees left
// behind.
class CodexLegacyHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setter hands back the services that were in place. They are global state, so `TearDown`
    // must put them back or later tests would run with these.
    old_services_ = migrate::SetLegacyServices(builtin::LegacyDiscoveryServices());
    // Clearing both hooks keeps a discoverer or preparer set by another test from standing in for
    // the engine's own.
    migrate::SetLegacyDiscoverer(nullptr);
    legacytransition::SetLegacyTransitionPreparer(nullptr);
    kits_ = home_.home() + "/kits";
    proj_ = home_.home() + "/proj";
    skills_ = proj_ + "/.agents/skills";
    testing::WriteFile(kits_ + "/torvik/kit.yaml",
                       "name: torvik\nversion: \"1.0.0\"\ndescription: t\nexports:\n  skills:\n"
                       "    - {path: skills/zv-plan/, name: zv-plan}\n");
    testing::WriteFile(kits_ + "/torvik/skills/zv-plan/SKILL.md",
                       "---\nname: zv-plan\ndescription: Plans\n---\nPlan the work.\n");
    // The folder name does not resemble `zv-plan`; the legacy name `qm:plan` is carried by the
    // front matter.
    testing::WriteFile(skills_ + "/old-plan/SKILL.md", "---\nname: qm:plan\n---\nlegacy\n");
    // This second file is the marker that `Archived` searches for, since the kit's own skill has
    // no `notes.md`.
    testing::WriteFile(skills_ + "/old-plan/notes.md", "legacy notes\n");
    fs::create_directories(home_.zolvane_home());
  }
  void TearDown() override { migrate::SetLegacyServices(std::move(old_services_)); }
  InstallRequest Install() {
    InstallRequest p;
    p.kitName = "torvik";
    p.kitsDir = kits_;
    p.targets = {"codex"};
    p.yes = true;
    p.baseDir = proj_;
    return p;
  }
  // A lookup that fails counts as not pending, just like one that finds nothing.
  bool Pending() {
    auto p = migrate::FindPendingLegacyTransition(home_.zolvane_home());
    return p.ok() && p->Found;
  }
  // Gathers the text of each archived `notes.md` at whatever depth, so the tests do not depend on
  // how archive folders are named. The count matters too: one entry means one archive copy.
  std::vector<std::string> Archived() {
    std::vector<std::string> out;
    const std::string root = home_.zolvane_home() + "/archives/legacy-kit-migration";
    // The iterator throws on a missing folder, and a refused install leaves none, so absence is
    // answered with an empty list first.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename() == "notes.md") out.push_back(testing::ReadFile(e.path().string()));
    return out;
  }

  testing::ScopedHome home_;
  migrate::LegacyDiscoveryServices old_services_;
  std::string kits_, proj_, skills_;
};

TEST_F(CodexLegacyHandoverTest, TheLegacySkillIsReplacedBehindItsArchive) {
  auto r = RunInstall(ctx::Context::Background(), Install());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(fs::exists(skills_ + "/old-plan"));
  EXPECT_TRUE(fs::exists(skills_ + "/zv-plan/SKILL.md"));
  EXPECT_EQ(Archived(), std::vector<std::string>{"legacy notes\n"});
  EXPECT_FALSE(Pending());
  // Nothing is left in the private quarantine.
  size_t left = 0;
  if (fs::exists(proj_ + "/.agents/.zolvane-quarantine"))
    for (const auto& e : fs::recursive_directory_iterator(proj_ + "/.agents/.zolvane-quarantine"))
      left += e.is_regular_file();
  // Only regular files are counted, so empty quarantine folders may remain without failing the
  // test.
  EXPECT_EQ(left, 0u);
}

TEST_F(CodexLegacyHandoverTest, AFailingInstallPutsTheLegacySkillBack) {
  const auto before = testing::TreeContents(skills_ + "/old-plan");
  {
    // The fault stops the install just before its commit, when the legacy folder has already been
    // moved aside. The inner scope lifts it again before the checks.
    testing::ScopedFault fault("kitcmd.install.before-commit=fail");
    auto r = RunInstall(ctx::Context::Background(), Install());
    ASSERT_FALSE(r.ok());
  }
  EXPECT_EQ(testing::TreeContents(skills_ + "/old-plan"), before);
  EXPECT_FALSE(fs::exists(skills_ + "/zv-plan"));
  EXPECT_FALSE(Pending());
}

TEST_F(CodexLegacyHandoverTest, AnUnownedReplacementFolderIsRefusedWithNothingChanged) {
  // Same folder name as the exported skill, but different content and no install record, so
  // nothing shows it belongs to the product.
  testing::WriteFile(skills_ + "/zv-plan/SKILL.md", "---\nname: zv-plan\n---\nthe user's own\n");
  const auto before = testing::TreeContents(proj_);
  auto r = RunInstall(ctx::Context::Background(), Install());
  ASSERT_FALSE(r.ok());
  // One error must answer to both sentinels: the Codex conflict callers look for and the
  // underlying reason that the folder is not owned.
  EXPECT_TRUE(errors::Is(r.error(), codex::ErrLegacyCodexConflict())) << r.error().Message();
  EXPECT_TRUE(errors::Is(r.error(), legacytransition::ErrReplacementRootNotOwned()));
  EXPECT_NE(r.error().Message().find("run `zv kit init torvik --force`"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(testing::TreeContents(proj_), before);
  EXPECT_FALSE(Pending());
  // The refusal comes before the archive step, so not even a copy of the legacy skill is made.
  EXPECT_TRUE(Archived().empty());
}

}  // namespace
}  // namespace zv::kitengine
