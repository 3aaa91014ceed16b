/*
 * Checks how DSH paths are derived: the user-wide root from DSH_HOME or else the home directory,
 * the project root from a given directory, and the skills, AGENTS.md, mutation and anchor paths
 * that build on those roots. Results are compared as text, so folders such as /opt/d/dsh need not
 * exist. The environment has to be set before a global path is asked for.
 */
#include "adapters/dsh/roots.h"

#include "adapters/dsh/emitter.h"
#include "adapters/dsh/installable.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::dsh {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;

// Relative inputs resolve against the process's working directory, so the expected value has to be
// read at run time.
std::string Cwd() {
  char buf[PATH_MAX];
  EXPECT_NE(::getcwd(buf, sizeof buf), nullptr);
  return buf;
}

TEST(DshRoots, GlobalRootFromTheEnvironment) {
  ScopedHome home;
  struct Case {
    std::optional<std::string> dsh_home;
    std::string want;
  };
  // A blank DSH_HOME counts as unset. Otherwise the value is trimmed and cleaned: "
  // /opt/d//x/../dsh/ " loses its outer spaces, the double and final slashes and the "x/.." pair,
  // which leaves /opt/d/dsh.
  const Case cases[] = {
      {std::nullopt, home.home() + "/.dsh"},
      {"   ", home.home() + "/.dsh"},
      {" /opt/d//x/../dsh/ ", "/opt/d/dsh"},
      {"rel/dsh", Cwd() + "/rel/dsh"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.dsh_home) env.Set("DSH_HOME", *c.dsh_home);
    auto root = writefamily::GlobalRoot(Layout());
    ASSERT_TRUE(root.ok()) << root.error().Message();
    EXPECT_EQ(*root, c.want) << c.dsh_home.value_or("<unset>");
    auto skills = writefamily::GlobalSkillsRoot(Layout());
    ASSERT_TRUE(skills.ok());
    EXPECT_EQ(*skills, c.want + "/skills");
    // The install target and the AGENTS.md path must follow the same root as the layout functions,
    // or skills and rules would land in different folders.
    Installable inst;
    EXPECT_EQ(inst.ID(), "dsh");
    auto targets = inst.KitContentTargets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].Adapter, "dsh");
    EXPECT_EQ(targets[0].Kind, "skill");
    EXPECT_EQ(targets[0].Path, c.want + "/skills");
    EXPECT_EQ(GlobalAgentsMDPath(), c.want + "/AGENTS.md");
  }
}

TEST(DshRoots, WithoutAHomeTheTargetsNameTheLiteralHomeFolder) {
  ScopedHome home;
  ScopedEnv env;
  // Must come after ScopedHome, which supplies a home directory of its own.
  env.Unset("HOME");
  auto root = writefamily::GlobalRoot(Layout());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Message(), "dsh: resolve user home: $HOME is not defined");
  // The target list has no way to report the error, so it falls back to an unexpanded "~" path.
  // GlobalAgentsMDPath signals the same failure with an empty string, which callers must not use
  // as a path.
  auto targets = Installable().KitContentTargets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].Path, "~/.dsh/skills");
  EXPECT_EQ(GlobalAgentsMDPath(), "");
}

TEST(DshRoots, ProjectRoots) {
  auto root = writefamily::ProjectNativeRoot(Layout(), "/work/p/./sub/..");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, "/work/p/.dsh");
  auto skills = writefamily::ProjectSkillsRoot(Layout(), "rel");
  ASSERT_TRUE(skills.ok());
  EXPECT_EQ(*skills, Cwd() + "/rel/.dsh/skills");
  // A blank directory is refused, although a relative one is accepted; otherwise an omitted
  // argument could end up meaning the working directory.
  for (const std::string blank : {"", "  \t"}) {
    auto r = writefamily::ProjectSkillsRoot(Layout(), blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "dsh: project directory is required");
  }
}

TEST(DshRoots, MutationPathsAndAnchors) {
  ScopedHome home;
  ScopedEnv env;
  env.Set("DSH_HOME", "/x/y");
  const Emitter e;
  auto paths = e.GlobalMutationPaths();
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/x/y/skills", "/x/y/AGENTS.md"}));
  auto anchors = e.GlobalMutationAnchors();
  ASSERT_TRUE(anchors.ok());
  // The anchor is the folder that holds the root: /x for /x/y, and the project directory for its
  // .dsh folder.
  EXPECT_EQ(*anchors, std::vector<std::string>{"/x"});
  paths = e.ProjectMutationPaths("/work/p");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, std::vector<std::string>{"/work/p/.dsh/skills"});
  anchors = e.ProjectMutationAnchors("/work/p");
  ASSERT_TRUE(anchors.ok());
  EXPECT_EQ(*anchors, std::vector<std::string>{"/work/p"});
  EXPECT_EQ(e.ProjectMutationPaths("").error().Message(), "dsh: project directory is required");
}

}  // namespace
}  // namespace zv::dsh
