/*
 * Checks how the Cursor skills folder follows from the environment, where the override wins over
 * HOME and the kit target falls back to a literal "~".
 */
#include "adapters/cursor/homes.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::cursor {
namespace {

TEST(CursorHomes, KitContentTargetsFollowTheCursorHome) {
  zv::testing::ScopedHome home;
  struct Case {
    const char* name;
    std::optional<std::string> cursorHome;
    std::optional<std::string> userHome;
    std::string skills;
  };
  // The override names the parent of .cursor, and its trailing slash is folded: "/alt/base/" gives
  // "/alt/base/.cursor/skills".
  std::vector<Case> cases = {
      {"override", "/alt/base/", home.home(), "/alt/base/.cursor/skills"},
      {"empty override counts as unset", "", home.home(), home.home() + "/.cursor/skills"},
      {"user home", std::nullopt, home.home(), home.home() + "/.cursor/skills"},
      {"no home at all", std::nullopt, std::nullopt, "~/.cursor/skills"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::testing::ScopedEnv env;
    if (c.cursorHome) env.Set(kHomeVariable, *c.cursorHome); else env.Unset(kHomeVariable);
    // Cleared for every row, so a value from the machine running the test cannot supply a home in
    // the last one.
    env.Unset("USERPROFILE");
    if (c.userHome) env.Set("HOME", *c.userHome); else env.Unset("HOME");
    Installable inst;
    EXPECT_EQ(inst.ID(), "cursor");
    std::vector<kitinstall::ContentPath> targets = inst.KitContentTargets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].Adapter, "cursor");
    EXPECT_EQ(targets[0].Kind, "skill");
    EXPECT_EQ(targets[0].Path, c.skills);
  }
}

TEST(CursorHomes, SkillsRoots) {
  zv::testing::ScopedEnv env;
  env.Set(kHomeVariable, "/alt");
  auto global = GlobalSkillsRoot();
  ASSERT_TRUE(global.ok());
  EXPECT_EQ(*global, "/alt/.cursor/skills");
  // Dot segments are folded before the suffix is added, so "/p/../q" counts as "/q".
  EXPECT_EQ(ProjectSkillsRoot("/p/../q"), "/q/.cursor/skills");
  env.Unset(kHomeVariable);
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  // Unlike KitContentTargets, this lookup reports an error when no home is set.
  EXPECT_FALSE(GlobalSkillsRoot().ok());
}

}  // namespace
}  // namespace zv::cursor
