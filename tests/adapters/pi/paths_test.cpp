/*
 * Pins down which file names and destinations the Pi adapter may claim and which it must refuse.
 * Name checks tie rules and agents to file names, path guards hold a destination under its
 * category root and off links, and profile checks keep project writes out of the coding agent
 * folders found through the home and PI_CODING_AGENT_DIR. Tests that involve links or an override
 * set them up before calling the check, because the answer depends on the disk and the
 * environment. Refusals are matched by their text, in full or by prefix, so rewording a message
 * breaks tests here.
 */
#include "adapters/pi/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "pi_fixture.h"

namespace zv::pi {
namespace {

class PiPathsTest : public testing::PiFixture {};

TEST_F(PiPathsTest, OwnedRuleAndAgentNames) {
  struct Name {
    const char* file;
    bool rule;   // owned rule of kit demo
    bool agent;  // owned agent of kit demo
  };
  // Rule names must be lower case after the kit prefix, while agent names may hold capitals, hence
  // the split on zv-demo-A.md. An empty stem, a second dot and an upper-case .MD fail for both.
  // Plan.md and Explore.md are agent files without any prefix, and only in that exact spelling:
  // plan.md is refused.
  const std::vector<Name> names = {
      {"zv-demo-a.md", true, true},       {"zv-demo-A.md", false, true},
      {"zv-demo-a.MD", false, false},     {"zv-demo-a.b.md", false, false},
      {"zv-demo-.md", false, false},      {"a.md", false, false},
      {"Plan.md", false, true},           {"Explore.md", false, true},
      {"plan.md", false, false},          {"zv-other-x.md", false, false},
      {"zv-demo-code-reviewer.md", true, true},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.file);
    EXPECT_EQ(IsOwnedRuleFileName("demo", n.file), n.rule);
    EXPECT_EQ(IsOwnedAgentFileName("demo", n.file), n.agent);
  }
  // A name that already carries the kit prefix does not get it twice.
  auto rule = OwnedRuleFileNameFor("demo", "zv-demo-style");
  ASSERT_TRUE(rule.ok());
  EXPECT_EQ(*rule, "zv-demo-style.md");
  struct Agent {
    const char* name;
    const char* want;  // file name, or the refusal
  };
  // Planner and explore map to the two unprefixed agent files, so the result contains no kit name.
  // A trailing .md is not doubled, and the capital in Reviewer is kept. An underscore or a leading
  // digit is refused, not rewritten.
  const std::vector<Agent> agents = {
      {"code-reviewer", "zv-acme-code-reviewer.md"},
      {"Planner", "Plan.md"},
      {"explore", "Explore.md"},
      {"Reviewer.md", "zv-acme-Reviewer.md"},
      {"code_reviewer", "pi emitter: agent name \"code_reviewer\" is not portable"},
      {"2fast", "pi emitter: agent name \"2fast\" is not portable"},
  };
  for (const Agent& a : agents) {
    SCOPED_TRACE(a.name);
    auto got = OwnedAgentFileNameFor("acme", a.name);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), a.want);
  }
  // The kit name is checked as well as the rule name. Only the prefix is compared, because the
  // text after the colon gives the detailed reason.
  auto badKit = OwnedRuleFileNameFor("Bad Kit", "x");
  ASSERT_FALSE(badKit.ok());
  EXPECT_EQ(badKit.error().Message().rfind("pi emitter: invalid kit name \"Bad Kit\": ", 0), 0u);
}

// An Error that tests false means the path passed. The root itself passes, and so does "..notes",
// which merely starts with two dots and is not a step to the parent; a plain text search for ".."
// would wrongly refuse it.
TEST_F(PiPathsTest, GuardsKeepDestinationsInsideTheirRootAndOffLinks) {
  const std::string p = project();
  const std::string skills = p + "/.pi/skills";
  std::filesystem::create_directories(skills);
  EXPECT_FALSE(ValidateSkillsPath(p, skills, skills));
  EXPECT_FALSE(ValidateSkillsPath(p, skills, skills + "/..notes"));
  // The ".." is resolved before the comparison: skills/../rules/x.md becomes .pi/rules/x.md, and
  // the message shows that cleaned path.
  Error escape = ValidateSkillsPath(p, skills, skills + "/../rules/x.md");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape.Message(), "pi emitter: destination \"" + p + "/.pi/rules/x.md\" escapes skills root \"" +
                                  skills + "\"");
  // A link inside the project still redirects: refused.
  std::filesystem::create_directories(p + "/real");
  std::filesystem::create_directory_symlink(p + "/real", skills + "/zv-linked");
  Error linked = ValidateSkillsPath(p, skills, skills + "/zv-linked/SKILL.md");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked.Message().rfind("pi emitter: unsafe skills path \"" + skills +
                                       "/zv-linked/SKILL.md\": ",
                                   0),
            0u)
      << linked.Message();
  // The target lies inside the project but outside the extension folder, so the project boundary
  // alone is not enough to pass.
  Error ext = ValidateExtensionPath(p, p + "/.pi/extensions/zolvane-hooks-demo", p + "/elsewhere");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext.Message().rfind("pi emitter: destination \"" + p + "/elsewhere\" escapes extension root", 0),
            0u);
}

// Every member of the guard family names its own category in both of its
// refusals.
TEST_F(PiPathsTest, EachGuardNamesItsCategory) {
  const std::string p = project();
  const std::string root = p + "/.pi/root";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(p + "/real");
  std::filesystem::create_directory_symlink(p + "/real", root + "/linked");
  // The text is what the message must say, and it is not always the enumerator's name: MCP reports
  // "MCP sidecar". A new category needs a row here to be covered.
  const std::vector<std::pair<Category, std::string>> members = {
      {Category::Extension, "extension"},     {Category::Skills, "skills"},
      {Category::Rules, "rules"},             {Category::Agents, "agents"},
      {Category::AgentRunner, "agent runner"}, {Category::MCP, "MCP sidecar"},
      {Category::Sidecar, "sidecar"},         {Category::RunnableScripts, "runnable scripts"},
  };
  for (const auto& [category, what] : members) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(ValidateCategoryPath(category, p, root, root));
    // The folder a is never created, so a destination that does not exist yet has to pass.
    EXPECT_FALSE(ValidateCategoryPath(category, p, root, root + "/a/b.md"));
    Error escape = ValidateCategoryPath(category, p, root, p + "/.pi/x.md");
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape.Message(), "pi emitter: destination \"" + p + "/.pi/x.md\" escapes " + what +
                                    " root \"" + root + "\"");
    // This path does lie under the root by its text, so it gets past the escape check and is
    // refused for the link, which yields the second kind of message.
    Error unsafe = ValidateCategoryPath(category, p, root, root + "/linked/x.md");
    ASSERT_TRUE(unsafe);
    EXPECT_EQ(unsafe.Message().rfind("pi emitter: unsafe " + what + " path \"" + root +
                                         "/linked/x.md\": ",
                                     0),
              0u)
        << unsafe.Message();
  }
}

// The project roots are worked out by walking up from the extension folder: its parent must be
// extensions and the folder above that .pi. None of these folders is created, so the shape of the
// path has to be enough.
TEST_F(PiPathsTest, ProjectRootsNeedTheExtensionInDotPiExtensions) {
  const std::string p = project();
  auto skills = ProjectSkillsRoot(p + "/.pi/extensions/zolvane-hooks-demo", p);
  ASSERT_TRUE(skills.ok()) << skills.error().Message();
  EXPECT_EQ(*skills, p + "/.pi/skills");
  auto mcp = ProjectMCPPath(p + "/.pi/extensions/zolvane-hooks-demo", p);
  ASSERT_TRUE(mcp.ok());
  EXPECT_EQ(*mcp, p + "/.pi/mcp.json");
  // Here the parent is "other" instead of extensions. The next refusal has the right parent but
  // "pi" without the dot above it, and gets a different message.
  auto notExt = ProjectSkillsRoot(p + "/.pi/other/zolvane-hooks-demo", p);
  ASSERT_FALSE(notExt.ok());
  EXPECT_EQ(notExt.error().Message(), "pi emitter: extension root \"" + p +
                                          "/.pi/other/zolvane-hooks-demo\" is not under .pi/extensions");
  auto notPi = ProjectMCPPath(p + "/pi/extensions/zolvane-hooks-demo", p);
  ASSERT_FALSE(notPi.ok());
  EXPECT_EQ(notPi.error().Message(), "pi emitter: extension root \"" + p +
                                         "/pi/extensions/zolvane-hooks-demo\" is not under a .pi directory");
}

// The fixture unsets PI_CODING_AGENT_DIR, so the first call shows the default profile alone. With
// an override set, the override comes first and the default stays in the list, so both remain
// known as profiles.
TEST_F(PiPathsTest, ProfilesComeFromTheHomeAndTheOverride) {
  const std::string h = home_.home();
  auto plain = CodingAgentDirs();
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, std::vector<std::string>{h + "/.pi/agent"});
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // A relative override is resolved against the working directory, so the expected path has to be
  // built from it at run time.
  const std::string cwd = std::filesystem::current_path().string();
  // A tilde expands to the home only when it stands alone or is followed by a slash; "~name" is an
  // ordinary relative name. In the last case the spaces and the trailing slash are stripped, which
  // leaves the default profile, and the duplicate is dropped to give one entry.
  const std::vector<Case> cases = {
      {"~", {h, h + "/.pi/agent"}},
      {"~/profiles/pi", {h + "/profiles/pi", h + "/.pi/agent"}},
      {"~name", {cwd + "/~name", h + "/.pi/agent"}},
      {"  " + h + "/.pi/agent/  ", {h + "/.pi/agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env_.Set("PI_CODING_AGENT_DIR", c.value);
    auto got = CodingAgentDirs();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // An override reaching the default profile through a link is the same one.
  std::filesystem::create_directories(h + "/.pi/agent");
  // The alias differs from the default as text, so only resolving the link shows that they are one
  // folder. The default's own path is the one reported.
  std::filesystem::create_directory_symlink(h + "/.pi/agent", h + "/alias");
  env_.Set("PI_CODING_AGENT_DIR", h + "/alias");
  auto linked = CodingAgentDirs();
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, std::vector<std::string>{h + "/.pi/agent"});
}

// Both the override and the default profile are protected at once. The override folder is never
// created in this test, so its refusal cannot depend on the folder being there.
TEST_F(PiPathsTest, ProjectWritesNeverReachAProfile) {
  const std::string h = home_.home();
  env_.Set("PI_CODING_AGENT_DIR", h + "/override");
  std::filesystem::create_directories(h + "/.pi/agent");
  std::filesystem::create_directories(project());
  std::filesystem::create_directory_symlink(h + "/.pi/agent", project() + "/into-profile");
  struct Case {
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {project() + "/.pi/skills/zv-a/SKILL.md", false},
      {h + "/.pi/agent/skills/x", true},
      {h + "/override/mcp.json", true},
      // Not there yet, below a link that leads into the default profile.
      {project() + "/into-profile/new/file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error e = RejectForeignCodingAgentPath(c.path, "");
    EXPECT_EQ(static_cast<bool>(e), c.refused) << e.Message();
    if (e) {
      EXPECT_EQ(e.Message().rfind("refusing to mutate global Pi profile path \"", 0), 0u);
    }
  }
  // The second argument names the profile that the caller is authorized to change. One lying
  // inside a protected profile is refused outright, even though the path to be written is below
  // the authorized folder.
  Error nested = RejectForeignCodingAgentPath(h + "/.pi/agent/inner/x", h + "/.pi/agent/inner");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested.Message(), "refusing authorized Pi profile \"" + h +
                                  "/.pi/agent/inner\" that nests with protected profile \"" + h +
                                  "/.pi/agent\"");
}

// The guard one emission keeps for its many checks answers each path as the
// single check does, links on the way and at the end included, and keeps
// answering so while the folders it has seen fill up.
TEST_F(PiPathsTest, TheProfileGuardAnswersAsTheSingleCheck) {
  const std::string h = home_.home();
  const std::string p = project();
  env_.Set("PI_CODING_AGENT_DIR", h + "/override");
  std::filesystem::create_directories(h + "/.pi/agent/skills");
  std::filesystem::create_directories(h + "/override");
  std::filesystem::create_directories(p + "/.pi/skills/zv-a");
  std::filesystem::create_directories(dir_.Join("outside"));
  zv::testing::WriteFile(p + "/.pi/skills/zv-a/SKILL.md", "x");
  zv::testing::WriteFile(h + "/.pi/agent/skills/x.md", "x");
  // Links that are folders on the way: two lead into a profile and must be refused, while zv-out
  // leads to a folder outside both profiles and must pass.
  std::filesystem::create_directory_symlink(h + "/.pi/agent", p + "/into-profile");
  std::filesystem::create_directory_symlink(h + "/override", p + "/.pi/skills/zv-over");
  std::filesystem::create_directory_symlink(dir_.Join("outside"), p + "/.pi/skills/zv-out");
  // Links that are the last part of a path: leaf.md points to an existing profile file, other.md
  // to a missing file outside the profiles, and dangling to a missing place inside the default
  // profile.
  std::filesystem::create_symlink(h + "/.pi/agent/skills/x.md", p + "/.pi/skills/zv-a/leaf.md");
  std::filesystem::create_symlink(dir_.Join("outside/y.md"), p + "/.pi/skills/zv-a/other.md");
  std::filesystem::create_symlink(h + "/.pi/agent/gone/z", p + "/.pi/skills/zv-a/dangling");
  // A link to itself, which can never be resolved to a real place. The table expects a path below
  // it to be allowed.
  std::filesystem::create_symlink(p + "/loop", p + "/loop");
  struct Case {
    std::string path;
    int refused;  // 1 refused, 0 allowed, -1 either: only the two must agree
  };
  // SKILL.md/below treats a regular file as a folder, and the last row reaches an existing file
  // through "." and ".." steps. Both are allowed, so neither form may trip the checks.
  const std::vector<Case> cases = {
      {p + "/.pi/skills/zv-a/SKILL.md", 0},
      {p + "/.pi/skills/zv-a/new.md", 0},
      {p + "/.pi/skills/zv-new/deeper/new.md", 0},
      {p + "/.pi/skills/zv-out/a.md", 0},
      {p + "/.pi/skills/zv-a/other.md", 0},
      {p + "/into-profile/new/file", 1},
      {p + "/into-profile", 1},
      {p + "/.pi/skills/zv-over/a.md", 1},
      {p + "/.pi/skills/zv-a/leaf.md", 1},
      {p + "/.pi/skills/zv-a/dangling", -1},
      {p + "/.pi/skills/zv-a/SKILL.md/below", 0},
      {p + "/loop/x", 0},
      {h + "/.pi/agent/skills/x", 1},
      {h + "/override/mcp.json", 1},
      {p + "/./.pi/../.pi/skills/zv-a/SKILL.md", 0},
  };
  // One guard serves both rounds on purpose. Making a new one per round would no longer test
  // whether what it remembers from the first round still gives right answers in the second.
  const ProfileGuard guard;
  // The second round repeats the table after zv-new/deeper and new.md have been created, so paths
  // that were missing in the first round now exist in part or in full.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      Error single = RejectForeignCodingAgentPath(c.path, "");
      if (c.refused >= 0) {
        EXPECT_EQ(static_cast<bool>(single), c.refused == 1) << single.Message();
      }
      Error guarded = guard.Reject(c.path);
      // Compares the wording and not just the verdict, so the guard must also report a refusal
      // exactly as the single check does.
      EXPECT_EQ(guarded.Message(), single.Message());
    }
    // Folders seen missing are made, as an emission makes them.
    std::filesystem::create_directories(p + "/.pi/skills/zv-new/deeper");
    zv::testing::WriteFile(p + "/.pi/skills/zv-a/new.md", "y");
  }
  // A relative path is refused as well, again with the same text from both.
  Error relative = guard.Reject("relative/path");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative.Message(), RejectForeignCodingAgentPath("relative/path", "").Message());
}

// Skills may be recorded as the zv-* folder or as a file in it, mcp.json only as that exact path,
// and sidecars only as something below commands, scripts or schemas. None of these files is
// created, so the verdict rests on the path and the roots given. The messages lack the "pi
// emitter: " prefix that the index functions put in front.
TEST_F(PiPathsTest, RecordedNativePathsMustBeOwnedPathsOfARoot) {
  const std::string p = project();
  NativeOwnershipRoots roots;
  roots.skillsRoot = p + "/.pi/skills";
  roots.mcpPath = p + "/.pi/mcp.json";
  roots.sidecarRoot = p + "/.pi/extensions/zolvane-hooks-demo/sidecars";
  roots.scriptsRoot = p + "/.pi/extensions/zolvane-hooks-demo/scripts";
  roots.projectBoundary = p;
  roots.kit = "demo";
  struct Case {
    std::string path;
    std::string want;  // "" passes
  };
  // Being below a root is not enough: "zv-" without a name after it and "Foo" without the prefix
  // are both refused. The skills root itself counts as outside, and the commands folder is not a
  // leaf, so a record can never name a whole root.
  const std::vector<Case> cases = {
      {p + "/.pi/skills/zv-foo/SKILL.md", ""},
      {p + "/.pi/skills/zv-foo", ""},
      {p + "/.pi/mcp.json", ""},
      {p + "/.pi/extensions/zolvane-hooks-demo/sidecars/commands/x.md", ""},
      {p + "/.pi/extensions/zolvane-hooks-demo/scripts/run.sh", ""},
      {p + "/.pi/skills", "pi native path \"" + p + "/.pi/skills\" is outside project skills root \"" +
                              p + "/.pi/skills\""},
      {p + "/.pi/skills/Foo/SKILL.md",
       "pi native path \"" + p + "/.pi/skills/Foo/SKILL.md\" is not an owned zv-* skill path"},
      {p + "/.pi/skills/zv-/SKILL.md",
       "pi native path \"" + p + "/.pi/skills/zv-/SKILL.md\" is not an owned zv-* skill path"},
      {p + "/.pi/extensions/zolvane-hooks-demo/sidecars/commands",
       "pi path \"" + p + "/.pi/extensions/zolvane-hooks-demo/sidecars/commands\" is not an owned sidecar leaf"},
      {p + "/.pi/extensions/zolvane-hooks-demo/sidecars/other/x",
       "pi path \"" + p + "/.pi/extensions/zolvane-hooks-demo/sidecars/other/x\" is not an owned "
                          "commands, scripts, or schemas sidecar"},
      // Rules are not a root of this record: outside every root.
      {p + "/.pi/rules/zv-demo-a.md",
       "pi native path \"" + p + "/.pi/rules/zv-demo-a.md\" is outside project skills, rules, "
                                 "agents, prompts, agent-runner, MCP, lifecycle sidecar, and extension "
                                 "scripts roots"},
      {"relative/x", "pi native path is not absolute: \"relative/x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error e = roots.ValidatePath(c.path);
    EXPECT_EQ(e ? e.Message() : "", c.want);
  }
}

}  // namespace
}  // namespace zv::pi
