/*
 * Checks what is derived from a LifecycleRegistry: the lists of target names, the target that owns
 * a given folder, and the paths outside that folder which a change may touch. The registry is
 * filled with fixed lists and lambdas that build paths from the target name, with /h as the home
 * and /p as a project. Its entries overlap and disagree on purpose, so that merging, filtering,
 * path folding and error passing each show in the results.
 */
#include "install/installtxn/lifecycletargets.h"

#include <gtest/gtest.h>

namespace zv::installtxn {
namespace {

// Returns a fresh registry per call, so a test may edit its copy. The installables lack "pi" and
// "agy", which appear only among the unsorted emitters.
LifecycleRegistry Registry() {
  LifecycleRegistry r;
  r.installables = {"claude-code", "codex", "cursor", "dsh", "grok", "omp", "opencode"};
  r.emitters = {"portable", "pi", "omp", "grok", "agy", "codex", "claude-code", "cursor", "dsh",
                "opencode"};
  r.has_global_paths = [](const std::string& n) { return n != "portable" && n != "codex" && n != "claude-code"; };
  r.has_project_paths = [](const std::string& n) { return n == "grok"; };
  r.global_paths = [](const std::string& n) -> Result<std::vector<std::string>> {
    // omp claims to have global paths, yet its lookup fails, which gives the boundary test an
    // error to pass on.
    if (n == "omp") return Error::New("omp: no home");
    return std::vector<std::string>{"/h/." + n + "/skills", "/h/." + n, "/h/." + n + "/rules"};
  };
  r.global_anchors = [](const std::string& n) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"/h/." + n};
  };
  r.project_paths = [](const std::string& n, const std::string& p) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{p + "/." + n + "/rules", p + "/." + n + "/rules/x"};
  };
  r.project_anchors = [](const std::string& n, const std::string& p) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{p + "/." + n};
  };
  r.pi_global_profile_path = [](const std::string& d) -> Result<bool> {
    // rfind with position 0 is a prefix test. The trailing slash means the agent folder itself
    // does not match, only what lies below it.
    return d.rfind("/h/.pi/agent/", 0) == 0;
  };
  return r;
}

TEST(LifecycleTargets, TheRuntimeLists) {
  LifecycleRegistry r = Registry();
  // "pi" joins the installables because it has an emitter; "agy" and "portable" have one too but
  // stay out. The wider list below also takes "agy", still without "portable".
  EXPECT_EQ(GlobalRefreshTargetIDs(r),
            (std::vector<std::string>{"claude-code", "codex", "cursor", "dsh", "grok", "omp",
                                      "opencode", "pi"}));
  EXPECT_EQ(RegisteredGlobalLifecycleTargets(r),
            (std::vector<std::string>{"agy", "claude-code", "codex", "cursor", "dsh", "grok", "omp",
                                      "opencode", "pi"}));
  r.emitters = {"codex"};
  EXPECT_EQ(GlobalRefreshTargetIDs(r).size(), 7u);  // no Pi emitter, no "pi"
  // With "pi" now both installable and an emitter, the merged list must still name it once.
  r.installables.push_back("pi");
  r.emitters = {"pi"};
  auto ids = GlobalRefreshTargetIDs(r);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "pi"), 1);
}

TEST(LifecycleTargets, OwnerOfALifecycleFolder) {
  LifecycleRegistry r = Registry();
  // Adapter folders carry the target in their path, with or without a trailing slash. A
  // zolvane-hooks- folder belongs to "pi" only inside the Pi profile: the fourth case has the
  // right name in the wrong place, the fifth the reverse.
  struct Case {
    std::string dir;
    FoundTarget want;
  } cases[] = {
      {"/h/.zolvane/adapters/opencode/k", {"opencode", true}},
      {"/p/.zolvane/adapters/grok/k/", {"grok", true}},
      {"/h/.pi/agent/extensions/zolvane-hooks-k", {"pi", true}},
      {"/elsewhere/extensions/zolvane-hooks-k", {"", false}},
      {"/h/.pi/agent/extensions/other", {"", false}},
  };
  for (const auto& c : cases) {
    FoundTarget got = LifecycleEmitterTargetForGlobalRoot(c.dir, r);
    EXPECT_EQ(got.target, c.want.target) << c.dir;
    EXPECT_EQ(got.found, c.want.found) << c.dir;
  }
}

TEST(LifecycleTargets, MutationBoundaries) {
  LifecycleRegistry r = Registry();
  auto grok = LifecycleRootExternalMutationBoundary("/h/.zolvane/adapters/grok/k", r);
  ASSERT_TRUE(grok.ok());
  EXPECT_TRUE(grok->found);
  // The lookup returned /h/.grok/skills, /h/.grok and /h/.grok/rules; the two nested paths fold
  // into their parent.
  EXPECT_EQ(grok->paths, std::vector<std::string>{"/h/.grok"});
  EXPECT_EQ(grok->anchors, std::vector<std::string>{"/h/.grok"});
  auto codex = LifecycleRootExternalMutationBoundary("/h/.zolvane/adapters/codex/k", r);
  ASSERT_TRUE(codex.ok());
  // A target without global paths is a successful result with found unset, unlike omp, whose
  // failed lookup surfaces as an error.
  EXPECT_FALSE(codex->found);
  auto omp = LifecycleRootExternalMutationBoundary("/h/.zolvane/adapters/omp/k", r);
  ASSERT_FALSE(omp.ok());
  EXPECT_EQ(omp.error().Message(), "omp: no home");

  auto project = LifecycleRootProjectMutationBoundary("/p/.zolvane/adapters/grok/k", r);
  ASSERT_TRUE(project.ok());
  EXPECT_TRUE(project->found);
  EXPECT_EQ(project->paths, std::vector<std::string>{"/p/.grok/rules"});
  EXPECT_EQ(project->anchors, std::vector<std::string>{"/p/.grok"});
  // Without the dot in .zolvane the folder is not recognised. In the next case the folder is well
  // formed, but dsh has no project paths.
  EXPECT_FALSE(LifecycleRootProjectMutationBoundary("/p/zolvane/adapters/grok/k", r)->found);
  EXPECT_FALSE(LifecycleRootProjectMutationBoundary("/p/.zolvane/adapters/dsh/k", r)->found);
}

}  // namespace
}  // namespace zv::installtxn
