/*
 * Checks where the adapter places its files: the profile folder taken from the environment, the
 * native and lifecycle roots of a project, and the names accepted for a single path element. The
 * fixture supplies a temporary home and clears the variables, and each test then sets or removes
 * what it needs. Paths are compared in full, while refused roots are recognised by their error
 * words.
 */
#include "adapters/omp/roots.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/omp/installable.h"
#include "adapters/omp/omp_fixture.h"

namespace zv::omp {
namespace {

namespace fs = std::filesystem;
using testing::OMPFixture;

// Adds nothing to the fixture; the class name gives these tests a suite name of their own.
class OMPRootsTest : public OMPFixture {};

TEST_F(OMPRootsTest, ProfileFolderFromTheEnvironment) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, std::string>> vars;
    std::string want;
  };
  // The variables are tried in the order ZOLVANE_OMP_HOME, OMP_HOME, PI_CODING_AGENT_DIR. A value
  // is trimmed, made absolute and cleaned, so "/o/x/../y" becomes "/o/y". It is used as it stands,
  // whereas the default adds ".omp/agent" to the home folder.
  const std::vector<Case> cases = {
      {"default", {}, home_.home() + "/.omp/agent"},
      {"ZOLVANE_OMP_HOME first",
       {{"ZOLVANE_OMP_HOME", " /z/omp "}, {"OMP_HOME", "/o"}, {"PI_CODING_AGENT_DIR", "/p"}},
       "/z/omp"},
      {"blank counts as unset", {{"ZOLVANE_OMP_HOME", "  "}, {"OMP_HOME", "/o/x/../y"}}, "/o/y"},
      {"relative OMP_HOME", {{"OMP_HOME", "rel/omp"}}, cwd + "/rel/omp"},
      {"PI_CODING_AGENT_DIR last", {{"PI_CODING_AGENT_DIR", "/p/agent"}}, "/p/agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zv::testing::ScopedEnv env;
    // Clearing all three first leaves a row with just the variables it lists.
    for (const char* v : {"ZOLVANE_OMP_HOME", "OMP_HOME", "PI_CODING_AGENT_DIR"}) env.Unset(v);
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    auto got = ResolveGlobalRoot();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    auto skills = GlobalSkillsRoot();
    ASSERT_TRUE(skills.ok());
    EXPECT_EQ(*skills, c.want + "/skills");
    Installable inst;
    EXPECT_EQ(inst.ID(), "omp");
    auto targets = inst.KitContentTargets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].Adapter, "omp");
    EXPECT_EQ(targets[0].Kind, "skill");
    EXPECT_EQ(targets[0].Path, c.want + "/skills");
    EXPECT_EQ(targets[1].Adapter, "omp");
    EXPECT_EQ(targets[1].Kind, "agents_md");
    EXPECT_EQ(targets[1].Path, c.want + "/AGENTS.md");
  }
}

// The resolver fails here, but the target list cannot report an error, so it falls back to paths
// with a literal, unexpanded tilde.
TEST_F(OMPRootsTest, WithoutAHomeTheTargetsUseTheTildePath) {
  env_.Unset("HOME");
  env_.Unset("USERPROFILE");
  auto got = ResolveGlobalRoot();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "omp: resolve user home: $HOME is not defined");
  auto targets = Installable().KitContentTargets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Path, "~/.omp/agent/skills");
  EXPECT_EQ(targets[1].Path, "~/.omp/agent/AGENTS.md");
}

TEST_F(OMPRootsTest, ProjectRoots) {
  auto req = Request({});
  // The sub folder is never created; "sub/.." is resolved as text and leaves the project folder.
  req.OutDir = out + "/sub/..";
  auto r = ResolveRoots(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->anchor, out);
  EXPECT_EQ(r->native, out + "/.omp");
  EXPECT_EQ(r->lifecycle, out + "/.zolvane/adapters/omp/demo");
  // A relative project folder is cleaned but stays relative.
  EXPECT_EQ(ProjectSkillsRoot("a/b/../c"), "a/c/.omp/skills");

  // A global request that skips activation is a project emission.
  req.Global = true;
  auto g = ResolveRoots(req);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->native, out + "/.omp");

  struct Case {
    const char* label;
    std::string lifecycle;
  };
  // Overlap is refused in both directions: records inside .omp would mix with native files, and a
  // lifecycle folder that contains .omp is no more separate from it.
  for (const Case& c : std::vector<Case>{{"equal", out + "/.omp"},
                                         {"inside", out + "/.omp/records"},
                                         {"containing", out}}) {
    SCOPED_TRACE(c.label);
    auto bad = Request({});
    bad.LifecycleDir = c.lifecycle;
    auto got = ResolveRoots(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "omp emitter: lifecycle metadata must be separate from the native .omp root");
  }
}

TEST_F(OMPRootsTest, ALinkedLifecycleRootIsRefused) {
  const std::string elsewhere = dir_.Join("elsewhere");
  fs::create_directories(elsewhere);
  // The link is tried as the first, a middle and the last element below the project folder, since
  // checking just the final folder would miss the other two.
  for (const std::string& link :
       {out + "/.zolvane", out + "/.zolvane/adapters/omp", lifecycle}) {
    SCOPED_TRACE(link);
    // Removes the previous row's link; remove_all deletes a link itself and does not follow it.
    fs::remove_all(out);
    fs::create_directories(fs::path(link).parent_path());
    fs::create_directory_symlink(elsewhere, link);
    auto got = ResolveRoots(Request({}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().rfind("omp emitter: unsafe lifecycle root: ", 0), 0u)
        << got.error().Message();
  }
}

TEST(OMPSafeLeafName, Table) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Blanks around a name are tolerated but one inside is not. Dots alone are refused just for "."
  // and "..", which have a meaning in paths, so "..." passes.
  for (const Case& c : std::vector<Case>{{"review", true},
                                         {" zv-review_2.1 ", true},
                                         {"...", true},
                                         {".hidden", true},
                                         {"", false},
                                         {"  ", false},
                                         {".", false},
                                         {"..", false},
                                         {"/abs", false},
                                         {"a/b", false},
                                         {"a b", false},
                                         {"a\\b", false},
                                         {"zv:review", false}}) {
    // The quotes make blank names visible in a failure message.
    EXPECT_EQ(SafeLeafName(c.name), c.ok) << "'" << c.name << "'";
  }
}

}  // namespace
}  // namespace zv::omp
