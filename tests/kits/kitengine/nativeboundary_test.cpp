// The boundary a forced refresh may delete inside, and the check of one
// recorded native path against it.
#include "kits/kitengine/nativeboundary.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "adapters/pi/nativerules.h"
#include "base/errors/error.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Resolves links in the path, so that expected paths built from it are spelled as the resolved
// boundary spells them. A path that realpath cannot resolve, such as one that does not exist,
// comes back unchanged. The buffer must hold PATH_MAX bytes, because realpath writes into it
// without being told its size.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// Counts exact string matches only, so "/h/.codex" and "/h/.codex/" would be two different
// entries. That strictness lets a test tell a folder listed once from one listed twice.
size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// A route with no project folder and no runtime folder, which stands for the user-scope install.
// The folders it adds must then come from the home folder and the environment.
installtxn::InstallTargetRoute GlobalCodex() {
  installtxn::InstallTargetRoute r;
  r.Target = "codex";
  return r;
}

TEST(NativeRuntimeBoundary, CodexHomeCountsOnceWhenItIsTheDefaultWrittenDifferently) {
  ScopedHome home;
  ScopedEnv env;
  const std::string h = Real(home.home());
  // A dot segment and a trailing slash make this a different string for the same folder. With home
  // "/h" it is "/h/./.codex/", which must fold into "/h/.codex" and leave a single entry.
  env.Set("CODEX_HOME", h + "/./.codex/");
  auto same = ResolvedNativeRuntimeBoundary({GlobalCodex()}, false);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(Count(*same, h + "/.codex"), 1u);

  // A home that really is elsewhere is added beside the default one and does not replace it. The
  // shared skills root does not depend on the variable and still appears once.
  env.Set("CODEX_HOME", h + "/other-codex");
  auto both = ResolvedNativeRuntimeBoundary({GlobalCodex()}, false);
  ASSERT_TRUE(both.ok()) << both.error().Message();
  EXPECT_EQ(Count(*both, h + "/.codex"), 1u);
  EXPECT_EQ(Count(*both, h + "/other-codex"), 1u);
  EXPECT_EQ(Count(*both, h + "/.agents/skills"), 1u);
}

// Each runtime's route adds its own folders to the boundary, as its row's
// behaviour says: a project route its runtime folder (the project itself
// where validation anchors there), Codex the shared skills root too, Pi its
// project profile's folders; Claude Code only for a native destination; the
// user's Cursor folder below ZOLVANE_CURSOR_HOME when that is set; no folder
// for a runtime whose emitter declares them all.
TEST(NativeRuntimeBoundary, EachRuntimesRouteAddsItsFolders) {
  ScopedHome home;
  ScopedEnv env;
  const std::string h = Real(home.home());
  const std::string proj = h + "/proj";
  // Builds one row's route. ProjectDir is filled only for project rows, so a global row passes an
  // empty runtime folder and leaves the project unset.
  auto route = [&](std::string target, std::string runtime_dir, bool project,
                   runtimeinfo::Destination d = runtimeinfo::Destination::kNone) {
    installtxn::InstallTargetRoute r;
    r.Target = std::move(target);
    r.Destination = d;
    r.RuntimeDir = std::move(runtime_dir);
    if (project) r.ProjectDir = proj;
    return r;
  };
  // No emitter: only the rows' own folders count.
  const EmitterLookup none = [](std::string_view) { return std::shared_ptr<framework::Emitter>(); };
  // The expected lists are compared as whole vectors, so an extra, missing or reordered folder
  // fails the row. They are therefore written in sorted order.
  struct Case {
    const char* name;
    installtxn::InstallTargetRoute route;
    std::string cursor_home;  // ZOLVANE_CURSOR_HOME, when set
    std::vector<std::string> roots;
    std::vector<std::string> anchors;
  };
  // The Pi row's runtime folder is one extension below this folder, yet the expected result is a
  // set of leaves under it. The .pi folder itself must not appear, since that would open
  // everything in it to deletion.
  const std::string pi = proj + "/.pi";
  // The two lists differ only for Codex and dsh. A Codex project may delete inside .codex but is
  // validated from the project folder, so roots hold "proj/.codex" where anchors hold "proj". In
  // the other rows both lists are the same, and for some both are empty.
  const std::vector<Case> cases = {
      {"claude native",
       route("claude-code", proj + "/.claude", true, runtimeinfo::Destination::kNativeProject),
       "",
       {proj + "/.claude"},
       {proj + "/.claude"}},
      {"claude plugin",
       route("claude-code", proj + "/zv-demo", true, runtimeinfo::Destination::kPluginProject),
       "",
       {},
       {}},
      {"codex project",
       route("codex", proj + "/.codex", true),
       "",
       {proj + "/.agents/skills", proj + "/.codex"},
       {proj, proj + "/.agents/skills"}},
      {"dsh project", route("dsh", proj + "/.dsh", true), "", {proj + "/.dsh"}, {proj}},
      {"grok project",
       route("grok", proj + "/.grok", true),
       "",
       {proj + "/.grok"},
       {proj + "/.grok"}},
      {"omp project", route("omp", proj + "/.omp", true), "", {proj + "/.omp"}, {proj + "/.omp"}},
      {"opencode project",
       route("opencode", proj + "/.opencode", true),
       "",
       {proj + "/.opencode"},
       {proj + "/.opencode"}},
      {"cursor project",
       route("cursor", proj + "/.cursor", true),
       "",
       {proj + "/.cursor"},
       {proj + "/.cursor"}},
      {"cursor global", route("cursor", "", false), "", {h + "/.cursor"}, {h + "/.cursor"}},
      {"cursor global moved",
       route("cursor", "", false),
       h + "/elsewhere",
       {h + "/elsewhere/.cursor"},
       {h + "/elsewhere/.cursor"}},
      {"pi project",
       route("pi", pi + "/extensions/zolvane-hooks-demo", true),
       "",
       {pi + "/agents", pi + "/extensions/zolvane-agent", pi + "/extensions/zolvane-hooks-demo",
        pi + "/prompts", pi + "/rules", pi + "/skills"},
       {pi + "/agents", pi + "/extensions/zolvane-agent", pi + "/extensions/zolvane-hooks-demo",
        pi + "/prompts", pi + "/rules", pi + "/skills"}},
      {"grok global", route("grok", "", false), "", {}, {}},
      {"agy project", route("agy", proj + "/.agents", true), "", {}, {}},
      {"portable build", route("portable", proj + "/out", true), "", {}, {}},
  };
  for (const Case& c : cases) {
    // The variable is removed, not set to an empty string, so the value of an earlier row cannot
    // carry over into this one.
    if (c.cursor_home.empty()) {
      env.Unset("ZOLVANE_CURSOR_HOME");
    } else {
      env.Set("ZOLVANE_CURSOR_HOME", c.cursor_home);
    }
    // Cleared for each row so that a value inherited from the shell running the tests cannot take
    // part in the result.
    env.Unset("ZOLVANE_CODEX_SKILLS_ROOT");
    // The second argument picks the list: false gives the folders that may be changed, true
    // further down gives the anchors that path validation starts from.
    auto roots = ResolvedNativeRuntimeBoundary({c.route}, false, none);
    ASSERT_TRUE(roots.ok()) << c.name << ": " << roots.error().Message();
    EXPECT_EQ(*roots, c.roots) << c.name;
    auto anchors = ResolvedNativeRuntimeBoundary({c.route}, true, none);
    ASSERT_TRUE(anchors.ok()) << c.name << ": " << anchors.error().Message();
    EXPECT_EQ(*anchors, c.anchors) << c.name;
  }
}

TEST(NativeRuntimeBoundary, APathUnderAFormerCodexHomeIsOutsideTheMutationRoots) {
  ScopedHome home;
  ScopedEnv env;
  const std::string h = Real(home.home());
  // Must be set before the boundary is resolved. The checks below use the resolved roots, which
  // then hold now-codex and nothing for was-codex.
  env.Set("CODEX_HOME", h + "/now-codex");
  auto roots = ResolveNativeRuntimeBoundaries({GlobalCodex()});
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  WriteFile(h + "/was-codex/skills/zv-a/SKILL.md", "a");
  // The file exists and has the same layout as the accepted one below, so only the folder it lies
  // in can cause the refusal. The kind of error is tested here, not its wording.
  Error e = ValidateNativeRuntimePath(h + "/was-codex/skills/zv-a/SKILL.md", *roots, "demo");
  EXPECT_TRUE(Is(e, ErrOutsideMutationRoots())) << e.Message();
  WriteFile(h + "/now-codex/skills/zv-a/SKILL.md", "a");
  // An Error is true when it holds a failure, so a false value means the path is allowed.
  EXPECT_FALSE(ValidateNativeRuntimePath(h + "/now-codex/skills/zv-a/SKILL.md", *roots, "demo"));
}

TEST(NativeRuntimeBoundary, ALinkOnTheWayFromTheAnchorIsRefused) {
  ScopedHome home;
  const std::string h = Real(home.home());
  // The link's target holds a real file, so the path checked below exists and cannot be refused
  // merely for being absent.
  WriteFile(h + "/elsewhere/zv-a/SKILL.md", "a");
  fs::create_directories(h + "/.claude");
  fs::create_directory_symlink(h + "/elsewhere", h + "/.claude/skills");
  // The one folder is both root and anchor. The path lies inside it by its text, which leaves the
  // link at .claude/skills as the reason to refuse.
  NativeRuntimeBoundary b{{h + "/.claude"}, {h + "/.claude"}};
  Error e = ValidateNativeRuntimePath(h + "/.claude/skills/zv-a/SKILL.md", b, "demo");
  ASSERT_TRUE(e);
  // The refusal must not carry the outside-the-roots mark: by its spelling the path is inside, and
  // callers treat that mark as a case of its own.
  EXPECT_FALSE(Is(e, ErrOutsideMutationRoots()));
}

TEST(NativeRuntimeBoundary, ProjectPiLeavesMustBeTheKitsOwn) {
  ScopedHome home;
  const std::string h = Real(home.home());
  const std::string pi = h + "/proj/.pi";
  NativeRuntimeBoundary b;
  // The whole .pi folder is a root here, so lying inside a root is not enough to pass. The
  // refusals below come from the rules about who owns each leaf.
  b.mutationRoots = {pi, pi + "/agents", pi + "/extensions/zolvane-agent", pi + "/rules",
                     pi + "/skills"};
  b.ownRoots["pi"] = b.mutationRoots;
  b.validationAnchors = {h + "/proj"};
  WriteFile(pi + "/rules/zv-demo-style.md", "r");
  // The file name has the owned form, but neither the argument nor any extension root names a kit
  // at this point. Without a kit the leaf cannot be matched to an owner and is refused.
  Error no_kit = ValidateNativeRuntimePath(pi + "/rules/zv-demo-style.md", b, "");
  EXPECT_EQ(no_kit.Message(), "pi rule path \"" + pi +
                                  "/rules/zv-demo-style.md\" is not a flat owned zv-<kit>-*.md leaf");

  b.mutationRoots.push_back(pi + "/extensions/zolvane-hooks-demo");
  // Assigned again because the map keeps its own copy of the list, which would otherwise lack the
  // extension just added.
  b.ownRoots["pi"] = b.mutationRoots;
  // The folder name has the owned form, so a kit name can be read from it: "zolvane-hooks-other"
  // gives "other", which is not "demo". The message therefore names another kit as the owner.
  WriteFile(pi + "/extensions/zolvane-hooks-other/index.ts", "x");
  Error other = ValidateNativeRuntimePath(pi + "/extensions/zolvane-hooks-other/index.ts", b, "demo");
  EXPECT_EQ(other.Message(), "pi extension path \"" + pi +
                                 "/extensions/zolvane-hooks-other/index.ts\" belongs to extension "
                                 "\"zolvane-hooks-other\", not selected kit \"demo\"");
  // This name does not have the owned form at all, so no kit can be read from it and a different
  // message is expected.
  WriteFile(pi + "/extensions/theirs/index.ts", "x");
  Error unowned = ValidateNativeRuntimePath(pi + "/extensions/theirs/index.ts", b, "demo");
  EXPECT_EQ(unowned.Message(), "pi extension path \"" + pi +
                                   "/extensions/theirs/index.ts\" is under unowned extension "
                                   "\"theirs\"");
  // The kit name is read back from the roots: "zolvane-hooks-demo" gives "demo", while
  // "zolvane-agent" gives none. The local string pi does not get in the way, because a name before
  // :: is looked up only among namespaces and types.
  EXPECT_EQ(pi::KitNameFromExtensionRoots(b.mutationRoots), "demo");
}

// The Pi profiles stay out of reach of every other runtime's refresh: a
// path in a profile, one reached through a link into a profile, and one
// that only differs from a profile's spelling by case are judged by what
// they are, not by the folder they seem to be in. Each case is checked on
// its own and again by one check reused over all of them, the way a
// reconcile checks its many paths.
TEST(NativeRuntimeBoundary, PiProfilesStayProtectedFromOtherRuntimesPaths) {
  ScopedHome home;
  ScopedEnv env;
  const std::string h = Real(home.home());
  const std::string profile = h + "/.pi/agent";
  WriteFile(profile + "/skills/zv-a/SKILL.md", "a");
  WriteFile(profile + "/skills/theirs/SKILL.md", "t");
  // Where the file system tells case apart this is a second folder beside the profile. Where it
  // does not, it is the profile itself under another spelling.
  WriteFile(h + "/.PI/agent/skills/zv-a/SKILL.md", "a");
  WriteFile(h + "/proj/.claude/skills/zv-a/SKILL.md", "a");
  fs::create_directories(h + "/linked/.claude");
  fs::create_directory_symlink(profile + "/skills", h + "/linked/.claude/skills");
  fs::create_directories(h + "/cased/.claude");
  fs::create_directory_symlink(h + "/.PI/agent/skills", h + "/cased/.claude/skills");
  WriteFile(h + "/other/skills/zv-a/SKILL.md", "a");

  // A boundary for one Claude project. It leaves ownRoots empty, so no Pi profile is authorized by
  // it.
  auto claude = [&](const std::string& proj) {
    NativeRuntimeBoundary b;
    b.mutationRoots = {h + "/" + proj + "/.claude"};
    b.validationAnchors = b.mutationRoots;
    return b;
  };
  // A boundary for a user-scope Pi install. Listing the leaves under ownRoots is what authorizes
  // the profile p; the leaves are roots, but the profile folder is not.
  auto pi_global = [&](const std::string& p) {
    NativeRuntimeBoundary b;
    for (const char* leaf : {"agents", "extensions/zolvane-agent", "rules", "skills"})
      b.mutationRoots.push_back(p + "/" + leaf);
    b.validationAnchors = b.mutationRoots;
    b.ownRoots["pi"] = b.mutationRoots;
    return b;
  };
  // The quoted path that follows is the one the caller passed, not the place a link leads to. A
  // maintainer changing the message must keep that spelling.
  const std::string refused = "refusing to mutate global Pi profile path ";
  struct Case {
    const char* name;
    std::string override_dir;  // PI_CODING_AGENT_DIR, when set
    NativeRuntimeBoundary boundary;
    std::string path;
    std::string want;      // the message, empty: allowed
    bool outside = false;  // the outside-the-roots mark, which callers count
  };
  const std::vector<Case> cases = {
      {"a project's own skill", "", claude("proj"), h + "/proj/.claude/skills/zv-a/SKILL.md", ""},
      {"a file in the profile", "", claude("proj"), profile + "/skills/zv-a/SKILL.md",
       refused + "\"" + profile + "/skills/zv-a/SKILL.md\""},
      {"through a link into the profile", "", claude("linked"),
       h + "/linked/.claude/skills/zv-a/SKILL.md",
       refused + "\"" + h + "/linked/.claude/skills/zv-a/SKILL.md\""},
      {"the profile spelled in another case", "", claude("proj"),
       h + "/.PI/agent/skills/zv-a/SKILL.md", "path is outside the resolved runtime mutation roots",
       true},
      {"through a link into the other-case folder", "", claude("cased"),
       h + "/cased/.claude/skills/zv-a/SKILL.md",
       "fsutil: path traversal rejected: linked path component " + h + "/cased/.claude/skills"},
      {"the profile's own owned skill", "", pi_global(profile),
       profile + "/skills/zv-a/SKILL.md", ""},
      {"the profile's unowned skill", "", pi_global(profile), profile + "/skills/theirs/SKILL.md",
       "pi skill path \"" + profile + "/skills/theirs/SKILL.md\" is not an owned profile "
       "skills/zv-* leaf"},
      {"the profile in another case beside the profile", "", pi_global(profile),
       h + "/.PI/agent/skills/zv-a/SKILL.md", "path is outside the resolved runtime mutation roots",
       true},
      {"the default profile beside an authorized override", h + "/other", pi_global(h + "/other"),
       profile + "/skills/zv-a/SKILL.md", "path is outside the resolved runtime mutation roots"},
      {"a project beside an authorized override", h + "/other",
       [&] {
         // The project is added after ownRoots was filled, so only the override's leaves count as
         // Pi's own. The link then leads into the default profile, which stays protected although
         // another profile is authorized.
         NativeRuntimeBoundary b = pi_global(h + "/other");
         b.mutationRoots.push_back(h + "/linked/.claude");
         b.validationAnchors.push_back(h + "/linked/.claude");
         return b;
       }(),
       h + "/linked/.claude/skills/zv-a/SKILL.md",
       refused + "\"" + h + "/linked/.claude/skills/zv-a/SKILL.md\""},
      {"an override nested in the default profile", profile + "/nested",
       [&] {
         // The authorized profile lies inside the protected one, so the two cannot be told apart
         // by folder. Even an ordinary project file is refused under such a boundary.
         NativeRuntimeBoundary b = pi_global(profile + "/nested");
         b.mutationRoots.push_back(h + "/proj/.claude");
         b.validationAnchors.push_back(h + "/proj/.claude");
         return b;
       }(),
       h + "/proj/.claude/skills/zv-a/SKILL.md",
       "refusing authorized Pi profile \"" + profile + "/nested\" that nests with protected "
       "profile \"" + profile + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.override_dir.empty()) {
      env.Unset("PI_CODING_AGENT_DIR");
    } else {
      env.Set("PI_CODING_AGENT_DIR", c.override_dir);
    }
    // The override variable has to be in place before this call and before the check object is
    // built, since both judge profiles by it.
    Error e = ValidateNativeRuntimePath(c.path, c.boundary, "demo");
    EXPECT_EQ(e.Message(), c.want);
    // Tested apart from the message, because one row expects the outside-the-roots wording without
    // the mark. Comparing text alone would miss a change there.
    EXPECT_EQ(Is(e, ErrOutsideMutationRoots()), c.outside);
    const NativeRuntimePathCheck check(c.boundary);
    // The second round must answer exactly as the first, so nothing the check keeps between calls
    // may alter its verdict.
    for (int round = 0; round < 2; ++round) {
      Error again = check.Validate(c.path, "demo");
      EXPECT_EQ(again.Message(), c.want) << "round " << round;
      EXPECT_EQ(Is(again, ErrOutsideMutationRoots()), c.outside) << "round " << round;
    }
  }
}

// A check made once for many paths resolves each path anew: a folder
// swapped for a link into the profile after an earlier check is refused at
// the next one, as it is before a removal.
TEST(NativeRuntimeBoundary, ALinkIntoAProfilePlantedBetweenTwoChecksIsRefused) {
  ScopedHome home;
  const std::string h = Real(home.home());
  const std::string profile = h + "/.pi/agent";
  WriteFile(profile + "/skills/zv-a/SKILL.md", "a");
  WriteFile(h + "/proj/.claude/skills/zv-a/SKILL.md", "a");
  NativeRuntimeBoundary b{{h + "/proj/.claude"}, {h + "/proj/.claude"}};
  const NativeRuntimePathCheck check(b);
  const std::string path = h + "/proj/.claude/skills/zv-a/SKILL.md";
  // The path must pass while skills is a real folder. Otherwise the refusal below would not show
  // that the swap caused it.
  ASSERT_FALSE(check.Validate(path, "demo"));

  // The folder has to go first, because a link cannot be created under a name that is taken. The
  // path string and the check object both stay the same across the swap.
  fs::remove_all(h + "/proj/.claude/skills");
  fs::create_directory_symlink(profile + "/skills", h + "/proj/.claude/skills");
  EXPECT_EQ(check.Validate(path, "demo").Message(),
            "refusing to mutate global Pi profile path \"" + path + "\"");
}

}  // namespace
}  // namespace zv::kitengine
