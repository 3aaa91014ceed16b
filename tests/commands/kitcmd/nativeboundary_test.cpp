// The boundary a forced refresh may delete inside, and the check of one
// recorded native path against it.
#include "commands/kitcmd/nativeboundary.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "base/errors/error.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Checks which directories a forced refresh may delete inside and whether one recorded path is
// accepted there. Routes are resolved into roots under a temporary home, with CODEX_HOME set
// beforehand, and ValidateNativeRuntimePath then judges files against them; the last two tests
// fill the boundary by hand. Real resolves links in the home path first, so that expected strings
// match resolved ones, and returns the path unchanged when it cannot be resolved.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// Counting instead of searching makes a duplicate root visible. The match is on exact text.
size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

installtxn::InstallTargetRoute GlobalCodex() {
  installtxn::InstallTargetRoute r;
  r.Target = "codex";
  return r;
}

TEST(NativeRuntimeBoundary, CodexHomeCountsOnceWhenItIsTheDefaultWrittenDifferently) {
  ScopedHome home;
  ScopedEnv env;
  const std::string h = Real(home.home());
  // This spelling names the same directory as the default, which must be listed once as h/.codex.
  env.Set("CODEX_HOME", h + "/./.codex/");
  auto same = ResolvedNativeRuntimeBoundary({GlobalCodex()}, false);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(Count(*same, h + "/.codex"), 1u);

  // A different home is added beside the default and does not replace it.
  env.Set("CODEX_HOME", h + "/other-codex");
  auto both = ResolvedNativeRuntimeBoundary({GlobalCodex()}, false);
  ASSERT_TRUE(both.ok()) << both.error().Message();
  EXPECT_EQ(Count(*both, h + "/.codex"), 1u);
  EXPECT_EQ(Count(*both, h + "/other-codex"), 1u);
  EXPECT_EQ(Count(*both, h + "/.agents/skills"), 1u);
}

TEST(NativeRuntimeBoundary, APathUnderAFormerCodexHomeIsOutsideTheMutationRoots) {
  ScopedHome home;
  ScopedEnv env;
  const std::string h = Real(home.home());
  env.Set("CODEX_HOME", h + "/now-codex");
  auto roots = ResolveNativeRuntimeBoundaries({GlobalCodex()});
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  // Both files exist, so the different answers come from the roots and not from a missing file.
  WriteFile(h + "/was-codex/skills/zv-a/SKILL.md", "a");
  Error e = ValidateNativeRuntimePath(h + "/was-codex/skills/zv-a/SKILL.md", *roots, "demo");
  EXPECT_TRUE(Is(e, ErrOutsideMutationRoots())) << e.Message();
  WriteFile(h + "/now-codex/skills/zv-a/SKILL.md", "a");
  EXPECT_FALSE(ValidateNativeRuntimePath(h + "/now-codex/skills/zv-a/SKILL.md", *roots, "demo"));
}

TEST(NativeRuntimeBoundary, ALinkOnTheWayFromTheAnchorIsRefused) {
  ScopedHome home;
  const std::string h = Real(home.home());
  WriteFile(h + "/elsewhere/zv-a/SKILL.md", "a");
  fs::create_directories(h + "/.claude");
  // By its text the path lies inside .claude, but the skills link leads to a directory outside it.
  fs::create_directory_symlink(h + "/elsewhere", h + "/.claude/skills");
  NativeRuntimeBoundary b{{h + "/.claude"}, {h + "/.claude"}};
  Error e = ValidateNativeRuntimePath(h + "/.claude/skills/zv-a/SKILL.md", b, "demo");
  ASSERT_TRUE(e);
  // The link gets a different kind of error, so callers can tell it from a path that is merely
  // outside the roots.
  EXPECT_FALSE(Is(e, ErrOutsideMutationRoots()));
}

TEST(NativeRuntimeBoundary, ProjectPiLeavesMustBeTheKitsOwn) {
  ScopedHome home;
  const std::string h = Real(home.home());
  const std::string pi = h + "/proj/.pi";
  NativeRuntimeBoundary b;
  b.mutationRoots = {pi, pi + "/agents", pi + "/extensions/zolvane-agent", pi + "/rules",
                     pi + "/skills"};
  b.piRoots = b.mutationRoots;
  b.validationAnchors = {h + "/proj"};
  WriteFile(pi + "/rules/zv-demo-style.md", "r");
  // The leaf would suit kit demo, but with an empty kit name there is no owner to match, so even a
  // well-formed name is refused.
  Error no_kit = ValidateNativeRuntimePath(pi + "/rules/zv-demo-style.md", b, "");
  EXPECT_EQ(no_kit.Message(), "pi rule path \"" + pi +
                                  "/rules/zv-demo-style.md\" is not a flat owned zv-<kit>-*.md leaf");

  b.mutationRoots.push_back(pi + "/extensions/zolvane-hooks-demo");
  // piRoots is a separate copy, so it has to be assigned again after a root is added.
  b.piRoots = b.mutationRoots;
  WriteFile(pi + "/extensions/zolvane-hooks-other/index.ts", "x");
  // The "zolvane-hooks-" prefix is recognised and the rest is compared with the kit: "other" is
  // not "demo". A folder without a recognised name, such as "theirs" below, gets the unowned error
  // instead.
  Error other = ValidateNativeRuntimePath(pi + "/extensions/zolvane-hooks-other/index.ts", b, "demo");
  EXPECT_EQ(other.Message(), "pi extension path \"" + pi +
                                 "/extensions/zolvane-hooks-other/index.ts\" belongs to extension "
                                 "\"zolvane-hooks-other\", not selected kit \"demo\"");
  WriteFile(pi + "/extensions/theirs/index.ts", "x");
  Error unowned = ValidateNativeRuntimePath(pi + "/extensions/theirs/index.ts", b, "demo");
  EXPECT_EQ(unowned.Message(), "pi extension path \"" + pi +
                                   "/extensions/theirs/index.ts\" is under unowned extension "
                                   "\"theirs\"");
  // The kit name is read back from the zolvane-hooks-demo root; zolvane-agent, which comes earlier
  // in the list, does not supply one.
  EXPECT_EQ(KitNameFromPiExtensionRoots(b.mutationRoots), "demo");
}

}  // namespace
}  // namespace zv::kitcmd
