/*
 * Checks which folders the Grok Build adapter works in, for the user-wide and the project install.
 * The shared root functions, given this adapter's Layout, are compared with what the installable
 * and the emitter report, so these have to agree on one root. The user-wide root is taken from
 * GROK_HOME or HOME at the time of the call, so each test sets up the environment first. The tests
 * only compare path strings and create none of these folders.
 */
#include "adapters/grok/roots.h"

#include "adapters/grok/emitter.h"
#include "adapters/grok/installable.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::grok {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;

// Relative inputs are resolved against the working directory of the test process, so the expected
// paths are built from it.
std::string Cwd() {
  char buf[PATH_MAX];
  EXPECT_NE(::getcwd(buf, sizeof buf), nullptr);
  return buf;
}

TEST(GrokRoots, GlobalRootFromTheEnvironment) {
  ScopedHome home;
  struct Case {
    std::optional<std::string> grok_home;
    std::string want;
  };
  // Unset and blank values both fall back to the home folder. In the third case the outer spaces
  // are trimmed, the double slash collapses, "x/.." cancels out and the trailing slash goes, which
  // leaves /opt/g/grok.
  const Case cases[] = {
      {std::nullopt, home.home() + "/.grok"},
      {"   ", home.home() + "/.grok"},
      {" /opt/g//x/../grok/ ", "/opt/g/grok"},
      {"rel/grok", Cwd() + "/rel/grok"},
  };
  for (const Case& c : cases) {
    // A guard for each round keeps the value of one case from reaching the next.
    ScopedEnv env;
    if (c.grok_home) env.Set("GROK_HOME", *c.grok_home);
    auto root = writefamily::GlobalRoot(Layout());
    ASSERT_TRUE(root.ok()) << root.error().Message();
    EXPECT_EQ(*root, c.want) << c.grok_home.value_or("<unset>");
    auto skills = writefamily::GlobalSkillsRoot(Layout());
    ASSERT_TRUE(skills.ok());
    EXPECT_EQ(*skills, c.want + "/skills");
    Installable inst;
    EXPECT_EQ(inst.ID(), "grok");
    auto targets = inst.KitContentTargets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].Adapter, "grok");
    EXPECT_EQ(targets[0].Kind, "skill");
    EXPECT_EQ(targets[0].Path, c.want + "/skills");
  }
}

TEST(GrokRoots, WithoutAHomeTheTargetsNameTheLiteralHomeFolder) {
  ScopedHome home;
  ScopedEnv env;
  env.Unset("HOME");
  auto root = writefamily::GlobalRoot(Layout());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Message(), "grok: resolve user home: $HOME is not defined");
  auto targets = Installable().KitContentTargets();
  ASSERT_EQ(targets.size(), 1u);
  // The target list has no way to report an error, so the path falls back to a literal tilde. File
  // calls do not expand it, so it serves as a name and not as a usable location.
  EXPECT_EQ(targets[0].Path, "~/.grok/skills");
}

TEST(GrokRoots, ProjectRoots) {
  auto root = writefamily::ProjectNativeRoot(Layout(), "/work/p/./sub/..");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, "/work/p/.grok");
  auto skills = writefamily::ProjectSkillsRoot(Layout(), "rel");
  ASSERT_TRUE(skills.ok());
  EXPECT_EQ(*skills, Cwd() + "/rel/.grok/skills");
  // A blank project directory is refused; it does not silently become the working directory.
  for (const std::string blank : {"", "  \t"}) {
    auto r = writefamily::ProjectSkillsRoot(Layout(), blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "grok: project directory is required");
  }
}

TEST(GrokRoots, MutationPathsAndAnchors) {
  ScopedHome home;
  ScopedEnv env;
  env.Set("GROK_HOME", "/srv/g/.grok");
  const Emitter e;
  auto paths = e.GlobalMutationPaths();
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/srv/g/.grok/rules", "/srv/g/.grok/skills",
                                              "/srv/g/.grok/agents", "/srv/g/.grok/hooks"}));
  auto anchors = e.GlobalMutationAnchors();
  ASSERT_TRUE(anchors.ok());
  // The anchor is the folder that contains the native root, here /srv/g for /srv/g/.grok, and the
  // project folder itself in the project form.
  EXPECT_EQ(*anchors, std::vector<std::string>{"/srv/g"});
  paths = e.ProjectMutationPaths("/work/p/");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/work/p/.grok/rules", "/work/p/.grok/skills",
                                              "/work/p/.grok/agents", "/work/p/.grok/hooks"}));
  anchors = e.ProjectMutationAnchors("/work/p/");
  ASSERT_TRUE(anchors.ok());
  EXPECT_EQ(*anchors, std::vector<std::string>{"/work/p"});
  EXPECT_EQ(e.ProjectMutationPaths(" ").error().Message(), "grok: project directory is required");
  EXPECT_EQ(e.ProjectMutationAnchors("").error().Message(), "grok: project directory is required");
  // Both variables must go, since either one is enough to find a root.
  env.Unset("GROK_HOME");
  env.Unset("HOME");
  EXPECT_EQ(e.GlobalMutationPaths().error().Message(),
            "grok: resolve user home: $HOME is not defined");
}

}  // namespace
}  // namespace zv::grok
