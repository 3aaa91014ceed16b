// Which Pi paths a kit uninstall may touch, over real folders in a private
// home with two Pi profiles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "adapters/pi/nativerules.h"
#include "adapters/pi/uninstallplan.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::pi {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Checks which paths the uninstall of one kit may touch, in a project's .pi folder and in a global
// Pi profile. Some rules are tested on path text alone, others over real folders with links,
// because there the answer depends on where a path really leads. ProjectPiNativeRoots yields the
// roots that the project checks compare against, and PiNativeAnchorRoot picks the one below which
// a removal is anchored, as PlanPiAnchoredRemoval then requires. Contains is false for an empty
// Error, so a path accepted by mistake fails the test instead of passing it.
bool Contains(const Error& e, const std::string& part) {
  return e && e.Message().find(part) != std::string::npos;
}

TEST(PiPaths, LifecycleRelativePaths) {
  // A path has to name something below the folder: scripts/ alone is not runnable,
  // scripts/hook.mjs is. Of the sidecars, those in commands, scripts and schemas count and those
  // in other do not. Backslashes are read like slashes, and sidecars\scripts\a.sh is a sidecar,
  // not a runnable script.
  struct Case {
    const char* rel;
    bool sidecar;
    bool scripts;
  } cases[] = {
      {"sidecars/commands/", false, false},  {"sidecars/commands/run.json", true, false},
      {"sidecars\\scripts\\a.sh", true, false}, {"sidecars/schemas/x.json", true, false},
      {"sidecars/other/x.json", false, false}, {"scripts/", false, false},
      {"scripts/hook.mjs", false, true},       {"scripts\\hook.mjs", false, true},
      {"index.ts", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPiLifecycleSidecarRel(c.rel), c.sidecar) << c.rel;
    EXPECT_EQ(IsPiRunnableScriptsRel(c.rel), c.scripts) << c.rel;
  }
}

TEST(PiPaths, ProjectNativeRootsOnlyForTheKitsOwnFolder) {
  // This folder is not created by the test: the roots are worked out from the path text, with .pi
  // two levels above the kit's extension folder.
  const std::string p = "/w/proj";
  auto roots = ProjectPiNativeRoots(p + "/.pi/extensions/zolvane-hooks-torvik", "torvik");
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  // Two answers are nested here. The outer one fails for an invalid kit name, while the inner ok
  // says whether the folder is the kit's own.
  ASSERT_TRUE(roots->ok);
  EXPECT_EQ(roots->skills, p + "/.pi/skills");
  EXPECT_EQ(roots->rules, p + "/.pi/rules");
  EXPECT_EQ(roots->agents, p + "/.pi/agents");
  EXPECT_EQ(roots->runner, p + "/.pi/extensions/zolvane-agent");
  EXPECT_EQ(ProjectPiMCPPathFromRoots(*roots), p + "/.pi/mcp.json");
  EXPECT_EQ(ProjectPiExtensionRootFromNativeRoots(*roots, "torvik"),
            p + "/.pi/extensions/zolvane-hooks-torvik");
  // Only the runner root known: the .pi folder is two levels above it.
  PiProjectRoots runner_only;
  runner_only.runner = roots->runner;
  EXPECT_EQ(ProjectPiMCPPathFromRoots(runner_only), p + "/.pi/mcp.json");
  EXPECT_EQ(ProjectPiExtensionRootFromNativeRoots(runner_only, "torvik"),
            p + "/.pi/extensions/zolvane-hooks-torvik");
  // Without a kit name there is no folder to name, so the result is empty rather than a path
  // ending in zolvane-hooks-.
  EXPECT_EQ(ProjectPiExtensionRootFromNativeRoots(*roots, ""), "");
  PiProjectRoots elsewhere;
  // The parent of this skills folder is not .pi, so no extension root is derived from it.
  elsewhere.skills = "/w/proj/.claude/skills";
  EXPECT_EQ(ProjectPiExtensionRootFromNativeRoots(elsewhere, "torvik"), "");

  // Each of these differs from the right path in one part: the kit's name, the extensions folder,
  // or .pi itself. That is an ordinary no, not an error.
  for (const std::string& dir : {p + "/.pi/extensions/zolvane-hooks-other",
                                p + "/.pi/plugins/zolvane-hooks-torvik",
                                p + "/.agent/extensions/zolvane-hooks-torvik"}) {
    auto not_ours = ProjectPiNativeRoots(dir, "torvik");
    ASSERT_TRUE(not_ours.ok()) << dir;
    EXPECT_FALSE(not_ours->ok) << dir;
  }
  // The folder's name agrees with the kit's name here, so the refusal is about the kit name
  // itself.
  auto bad = ProjectPiNativeRoots(p + "/.pi/extensions/zolvane-hooks-Bad_Kit", "Bad_Kit");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "kit uninstall: invalid Pi kit name \"Bad_Kit\"");
}

// A private home whose primary Pi profile is the override folder and whose
// default profile ~/.pi/agent is the second one.
class PiProfiles : public ::testing::Test {
 protected:
  // Both profiles get an extension folder for the kit, so a refusal of the second one cannot come
  // from a missing folder. The environment variable is what makes pi-main the primary profile.
  void SetUp() override {
    primary_ = home_.home() + "/pi-main";
    second_ = home_.home() + "/.pi/agent";
    fs::create_directories(primary_ + "/extensions/zolvane-hooks-torvik/scripts");
    fs::create_directories(second_ + "/extensions/zolvane-hooks-torvik");
    env_.Set("PI_CODING_AGENT_DIR", primary_);
  }
  ScopedHome home_;
  ScopedEnv env_;
  std::string primary_;
  std::string second_;
};

TEST_F(PiProfiles, OnlyThePrimaryProfileIsAuthorized) {
  auto ok = AuthorizePiProfileForLifecycle(primary_ + "/extensions/zolvane-hooks-torvik");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The result is the profile's folder, not the extension folder that was passed in.
  EXPECT_EQ(*ok, primary_);

  auto foreign = AuthorizePiProfileForLifecycle(second_ + "/extensions/zolvane-hooks-torvik");
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(Contains(foreign.error(), "refusing to mutate global Pi profile path"))
      << foreign.error().Message();

  // A project folder lies in no profile, which gives an empty string and no error; a blank path is
  // treated the same way. Callers therefore have to tell an empty answer from a refusal.
  const std::string project = home_.home() + "/proj/.pi/extensions/zolvane-hooks-torvik";
  auto none = AuthorizePiProfileForLifecycle(project);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(*none, "");
  auto blank = AuthorizePiProfileForLifecycle("  ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, "");

  // Blank and project entries are passed over, and the skills folder of the primary profile
  // settles the answer. In the next call one root in the second profile is enough to refuse the
  // whole list.
  auto roots = AuthorizeProfileForRoots({"", project, primary_ + "/skills"}, true);
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  EXPECT_EQ(*roots, primary_);
  auto roots_foreign = AuthorizeProfileForRoots({project, second_ + "/skills"}, true);
  EXPECT_FALSE(roots_foreign.ok());
  auto roots_none = AuthorizeProfileForRoots({project}, true);
  ASSERT_TRUE(roots_none.ok());
  EXPECT_EQ(*roots_none, "");

  // A removal checked against a second profile's lifecycle folder is refused
  // before its path is looked at.
  Error e = ValidateGlobalPiRemovalPath(second_ + "/extensions/zolvane-hooks-torvik", "torvik",
                                        second_ + "/extensions/zolvane-hooks-torvik/index.ts");
  EXPECT_TRUE(Contains(e, "kit uninstall: refusing to mutate global Pi profile path")) << e.Message();
  // The profile check lets a project folder through with an empty answer, so this refusal comes
  // from the later demand that the root be a global one.
  e = ValidateGlobalPiRemovalPath(project, "torvik", project + "/index.ts");
  EXPECT_EQ(e.Message(), "kit uninstall: \"" + project + "\" is not a global Pi extension root");
}

TEST_F(PiProfiles, GlobalNativePathsByArea) {
  const std::string g = primary_;
  const std::string ext = g + "/extensions/zolvane-hooks-torvik";
  WriteFile(g + "/rules/zv-torvik-style.md", "r");
  WriteFile(g + "/rules/zv-other-style.md", "r");
  WriteFile(g + "/skills/zv-review/SKILL.md", "s");
  WriteFile(g + "/mcp.json", "{}");
  WriteFile(g + "/settings.json", "{}");
  WriteFile(ext + "/index.ts", "x");
  WriteFile(g + "/extensions/zolvane-hooks-other/index.ts", "x");
  // The file outside carries the kit's own prefix, so its name alone would pass as owned. It is
  // reached in two ways: agents is a linked folder, while zv-linked is a real folder whose
  // SKILL.md is the link.
  const std::string outside = home_.home() + "/outside";
  WriteFile(outside + "/zv-torvik-x.md", "o");
  fs::create_directory_symlink(outside, g + "/agents");
  fs::create_directories(g + "/skills/zv-linked");
  fs::create_symlink(outside + "/zv-torvik-x.md", g + "/skills/zv-linked/SKILL.md");

  // Rules must carry the kit's name, so zv-torvik-style.md passes and zv-other-style.md does not,
  // while the skill zv-review is accepted without it. The extension folder itself is refused
  // because a path has to lie below it. Where the error is just the common prefix, the test fixes
  // the refusal but not its reason.
  struct Case {
    std::string path;
    std::string error;  // "" accepted, else a part of the message
  } cases[] = {
      {g + "/rules/zv-torvik-style.md", ""},
      {g + "/skills/zv-review/SKILL.md", ""},
      {g + "/mcp.json", ""},
      {ext + "/index.ts", ""},
      {g + "/rules/zv-other-style.md", "kit uninstall: "},
      {ext, "is outside extension root"},
      {g + "/extensions/zolvane-hooks-other/index.ts", "is outside profile skills, rules"},
      {g + "/settings.json", "is outside profile skills, rules"},
      {g + "/agents/zv-torvik-x.md", "kit uninstall: "},
      {g + "/skills/zv-linked/SKILL.md", "kit uninstall: unsafe Pi native path"},
      {"rules/zv-torvik-style.md", "kit uninstall: Pi native path is not absolute"},
  };
  for (const auto& c : cases) {
    Error e = ValidateGlobalPiNativePath(c.path, g, "torvik");
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.path << ": " << e.Message();
    } else {
      EXPECT_TRUE(Contains(e, c.error)) << c.path << ": " << e.Message();
    }
  }
  // The path whose parent leads out of the profile through a link names a
  // file outside it, whatever its name: it must never be accepted.
  EXPECT_TRUE(ValidateGlobalPiNativePath(g + "/agents/zv-torvik-x.md", g, "torvik"));
  // The rule file lies outside the extension folder but in the same profile, so the removal check
  // accepts it as well.
  EXPECT_FALSE(ValidateGlobalPiRemovalPath(ext, "torvik", g + "/rules/zv-torvik-style.md"));
}

TEST(PiPaths, ProjectPathsByArea) {
  ScopedHome home;
  const std::string proj = home.home() + "/proj";
  const std::string pi = proj + "/.pi";
  const std::string ext = pi + "/extensions/zolvane-hooks-torvik";
  // The absolute paths in the table below are created as files, so none of them is refused for
  // being missing.
  for (const char* rel :
       {"skills/zv-a/SKILL.md", "rules/zv-torvik-r.md", "rules/zv-other-r.md", "mcp.json",
        "settings.json", "extensions/zolvane-agent/index.ts",
        "extensions/zolvane-hooks-torvik/index.ts",
        "extensions/zolvane-hooks-torvik/sidecars/commands/c.json",
        "extensions/zolvane-hooks-torvik/scripts/s.mjs", "agents/Plan.md"})
    WriteFile(pi + "/" + rel, "x");
  auto roots = ProjectPiNativeRoots(ext, "torvik");
  ASSERT_TRUE(roots.ok() && roots->ok);
  // An empty Error means accepted, so false is the good outcome here and in the checks below.
  ASSERT_FALSE(ValidateProjectPiExtensionRoot(ext, "torvik"));

  // The anchor is the closest root that owns the path: a skill gets .pi/skills, a sidecar the
  // extension folder. mcp.json has no folder of its own and gets .pi. Rules need the kit's prefix,
  // but agents/Plan.md is accepted under a plain name.
  struct Case {
    std::string path;
    std::string error;   // "" accepted, else a part of the message
    std::string anchor;  // for accepted paths
  } cases[] = {
      {pi + "/skills/zv-a/SKILL.md", "", pi + "/skills"},
      {pi + "/rules/zv-torvik-r.md", "", pi + "/rules"},
      {pi + "/agents/Plan.md", "", pi + "/agents"},
      {pi + "/extensions/zolvane-agent/index.ts", "", pi + "/extensions/zolvane-agent"},
      {pi + "/mcp.json", "", pi},
      {ext + "/sidecars/commands/c.json", "", ext},
      {ext + "/scripts/s.mjs", "", ext},
      {pi + "/rules/zv-other-r.md", "is not an owned zv-<kit>-*.md rule file", ""},
      {pi + "/settings.json", "is outside project skills, rules, agents, prompts, agent-runner, MCP", ""},
      {"proj/.pi/mcp.json", "kit uninstall: Pi native path is not absolute", ""},
  };
  // For an accepted path three functions have to agree: the native path check, the removal check,
  // and the choice of an anchor root.
  for (const auto& c : cases) {
    Error e = ValidateProjectPiNativePath(c.path, *roots, "torvik");
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.path << ": " << e.Message();
      EXPECT_FALSE(ValidateProjectPiRemovalPath(ext, *roots, "torvik", c.path)) << c.path;
      auto anchor = PiNativeAnchorRoot(c.path, ext, *roots);
      ASSERT_TRUE(anchor.ok()) << c.path << ": " << anchor.error().Message();
      EXPECT_EQ(*anchor, c.anchor) << c.path;
    } else {
      EXPECT_TRUE(Contains(e, c.error)) << c.path << ": " << e.Message();
    }
  }
  // A file of the lifecycle folder itself goes by the extension's own check.
  EXPECT_FALSE(ValidateProjectPiRemovalPath(ext, *roots, "torvik", ext + "/index.ts"));
  // settings.json sits right beside mcp.json, yet .pi is not offered as its anchor: lying directly
  // in .pi does not make a file the kit's.
  auto outside = PiNativeAnchorRoot(pi + "/settings.json", ext, *roots);
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(Contains(outside.error(), "is outside ownership roots"));
}

TEST(PiPaths, ProjectExtensionRootMustBeTheKitsRealFolder) {
  ScopedHome home;
  const std::string pi = home.home() + "/proj/.pi/extensions";
  fs::create_directories(pi + "/zolvane-hooks-other");
  fs::create_directories(home.home() + "/elsewhere");
  // The link has exactly the name the kit's folder should have, so the path text gives no reason
  // to refuse it.
  fs::create_directory_symlink(home.home() + "/elsewhere", pi + "/zolvane-hooks-torvik");
  // The missing folder is named for another kit too, but the error is about inspecting it, so the
  // folder is looked at before its name is compared.
  struct Case {
    std::string dir;
    std::string error;
  } cases[] = {
      {pi + "/zolvane-hooks-torvik", "is not a real directory"},
      {pi + "/zolvane-hooks-missing", "kit uninstall: inspect Pi extension root"},
      {pi + "/zolvane-hooks-other", "is not a project Pi extension root"},
  };
  for (const auto& c : cases) {
    Error e = ValidateProjectPiExtensionRoot(c.dir, "torvik");
    EXPECT_TRUE(Contains(e, c.error)) << c.dir << ": " << e.Message();
  }
  // A project lifecycle folder inside a Pi profile is refused as the profile's.
  const std::string profile_ext = home.home() + "/.pi/agent/extensions/zolvane-hooks-torvik";
  // This folder is real and named for the kit, so its place inside the profile is the one thing
  // left to refuse.
  fs::create_directories(profile_ext);
  EXPECT_TRUE(Contains(ValidateProjectPiExtensionRoot(profile_ext, "torvik"),
                       "refusing to mutate global Pi profile path"));
}

TEST(PiPaths, AnchoredRemovalStaysBelowItsRoot) {
  zv::testing::TempDir dir;
  const std::string root = dir.path() + "/proj/.pi";
  WriteFile(root + "/skills/zv-a/SKILL.md", "s");
  WriteFile(root + "/mcp.json", "{}");
  // The file's text does not hash to abc, and planning still succeeds: the expected hash is
  // carried along here and compared when the removal is carried out.
  auto r = PlanPiAnchoredRemoval(root + "/skills", root + "/skills/zv-a/SKILL.md", "abc");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->rel, "zv-a/SKILL.md");
  EXPECT_EQ(r->expectedHash, "abc");
  // A file directly below the root gets a relative path of a single part.
  auto mcp = PlanPiAnchoredRemoval(root, root + "/mcp.json", "h");
  ASSERT_TRUE(mcp.ok()) << mcp.error().Message();
  EXPECT_EQ(mcp->rel, "mcp.json");

  // The first path is the root itself and the second lies beside it; neither is below the root, so
  // there is no relative path to anchor.
  for (const std::string& path : {root + "/skills", root + "/mcp.json"}) {
    auto out = PlanPiAnchoredRemoval(root + "/skills", path, "h");
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_TRUE(Contains(out.error(), "is outside ownership root")) << out.error().Message();
  }
  // The rules folder was not created, so planning already fails when it inspects the root.
  auto missing = PlanPiAnchoredRemoval(root + "/rules", root + "/rules/zv-x-a.md", "h");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Contains(missing.error(), "kit uninstall: inspect Pi ownership root"))
      << missing.error().Message();
  // As text the path lies below mcp.json, but the root exists as a file and so cannot hold
  // anything.
  auto file_root = PlanPiAnchoredRemoval(root + "/mcp.json", root + "/mcp.json/x", "h");
  ASSERT_FALSE(file_root.ok());
  EXPECT_TRUE(Contains(file_root.error(), "is not a directory")) << file_root.error().Message();
}

}  // namespace
}  // namespace zv::pi
