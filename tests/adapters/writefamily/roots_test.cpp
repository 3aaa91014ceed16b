/*
 * Checks where a family member's files live, globally and inside a project. Two made-up layouts,
 * each with an id, a variable name and a folder name, go through the same root functions under a
 * controlled environment. The global root comes from the variable or else from the home folder,
 * and the skills roots and mutation anchors are compared with it. Failures are checked by their
 * full message.
 */
#include "adapters/writefamily/roots.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::writefamily {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;

const HomeLayout kAlpha{Member{"alpha"}, "ALPHA_TEST_HOME", ".alpha"};
const HomeLayout kBeta{Member{"beta"}, "BETA_TEST_HOME", ".beta"};

// Each layout reads its own variable and folder name only: one member's
// variable never moves another member's root.
TEST(FamilyRoots, EachLayoutReadsItsOwnVariableAndFolder) {
  ScopedHome home;
  struct Case {
    const char* name;
    const char* alpha;  // nullptr: unset
    std::string wantAlpha, wantBeta;
  };
  // A root taken from the variable is cleaned: in /opt/a//x/.. the double slash collapses and x/..
  // cancels out, leaving /opt/a. A value of blanks counts as unset and falls back to the home
  // folder.
  const Case cases[] = {
      {"neither set", nullptr, home.home() + "/.alpha", home.home() + "/.beta"},
      {"alpha set", "/opt/a//x/..", "/opt/a", home.home() + "/.beta"},
      {"alpha blank", "  ", home.home() + "/.alpha", home.home() + "/.beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Unset(kBeta.envVar);
    if (c.alpha != nullptr)
      env.Set(kAlpha.envVar, c.alpha);
    else
      env.Unset(kAlpha.envVar);
    auto a = GlobalRoot(kAlpha);
    auto b = GlobalRoot(kBeta);
    // Both results are dereferenced next, so a failed one must end the test here.
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, c.wantAlpha);
    EXPECT_EQ(*b, c.wantBeta);
    EXPECT_EQ(GlobalSkillsRoot(kAlpha).value(), c.wantAlpha + "/skills");
    EXPECT_EQ(GlobalRootOrFallback(kAlpha), c.wantAlpha);
  }
}

// Refusals carry the member's own id and variable name.
TEST(FamilyRoots, RefusalsNameTheMember) {
  ScopedEnv env;
  env.Unset(kAlpha.envVar);
  // An empty HOME is treated as not defined, and with the variable unset too no root can be found.
  env.Set("HOME", "");
  auto root = GlobalRoot(kAlpha);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Message(), "alpha: resolve user home: $HOME is not defined");
  // This form cannot fail: it gives the root with a literal tilde when the home folder is unknown.
  EXPECT_EQ(GlobalRootOrFallback(kAlpha), "~/.alpha");
  auto anchors = GlobalMutationAnchors(kAlpha);
  ASSERT_FALSE(anchors.ok());
  EXPECT_EQ(anchors.error().Message(), root.error().Message());

  // A project path of blanks is refused like a missing one.
  auto project = ProjectNativeRoot(kBeta, "  ");
  ASSERT_FALSE(project.ok());
  EXPECT_EQ(project.error().Message(), "beta: project directory is required");
}

TEST(FamilyRoots, ProjectFormsSitInTheProjectFolder) {
  ScopedHome home;
  // The path is cleaned before use, so work/.. drops out of each result below.
  const std::string project = home.home() + "/work/../proj";
  EXPECT_EQ(ProjectNativeRoot(kBeta, project).value(), home.home() + "/proj/.beta");
  EXPECT_EQ(ProjectSkillsRoot(kBeta, project).value(), home.home() + "/proj/.beta/skills");
  // The anchor is the folder that holds the member's root, not the root itself: the project here,
  // the home folder in the global form.
  EXPECT_EQ(ProjectMutationAnchors(kBeta, project).value(),
            std::vector<std::string>{home.home() + "/proj"});
  EXPECT_EQ(GlobalMutationAnchors(kBeta).value(), std::vector<std::string>{home.home()});
}

}  // namespace
}  // namespace zv::writefamily
