/*
 * Pins the warnings given when a kit install would sit beside another copy of the same kit or its
 * skills, and the folder lookups behind them. The fixture tests work in a scoped home with a
 * project under it, plant skill files or Pi install manifests there, and then call the warning
 * functions, so the evidence must be on disk before the call. Mostly whole lists are compared,
 * which fixes wording, order and the absence of further warnings. The per-runtime functions are
 * tried alone first, then through the engine's InstallCoexistenceWarnings, which chooses among
 * them by target and companion runtimes.
 */
#include "kits/kitengine/coexistence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/framework/coexistence.h"
#include "adapters/omp/coexistence.h"
#include "adapters/opencode/coexistence.h"
#include "adapters/pi/coexistence.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Keeps the working folder of the test process and puts it back.
class ScopedCwd {
 public:
  // The old folder is stored in the initializer list, before the body changes it; the other way
  // round the new folder would be saved.
  explicit ScopedCwd(const std::string& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  // Runs when the test's scope ends, before the fixture destroys home_, so the process has left
  // folders under that home by then.
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

class CoexistenceTest : public ::testing::Test {
 protected:
  // Creating folders that already exist is no error, so this may be called again. The path has no
  // trailing slash, which lets tests build expected messages by plain joining.
  std::string Project() {
    const std::string p = home_.home() + "/work/app";
    fs::create_directories(p);
    return p;
  }
  // The name in the front matter equals the folder name. Callers pass roots that do not exist yet
  // and rely on WriteFile to make the parent folders.
  void Skill(const std::string& root, const std::string& dir) {
    testing::WriteFile(root + "/" + dir + "/SKILL.md", "---\nname: " + dir + "\n---\n");
  }
  // Install evidence in the kit's Pi hook extension folder.
  void PiMarker(const std::string& extensions_dir, const std::string& kit) {
    // The manifest is an empty JSON object and names no kit, so only the folder name ties this
    // evidence to one.
    testing::WriteFile(extensions_dir + "/zolvane-hooks-" + kit + "/.zolvane/install-manifest.json",
                       "{}\n");
  }
  std::string Profile() { return home_.home() + "/.pi/agent"; }

  testing::ScopedHome home_;
};

// All spellings lead to one folder name: the colon form is rewritten, a present zv- prefix is not
// doubled, and outer blanks are trimmed. A blank name gives an empty result, not a bare prefix.
TEST(PiPortableSkillDirName, CanonicalNameWithTheOwnedPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"zv:review", "zv-review"}, {"review", "zv-review"}, {"zv-review", "zv-review"},
      {"  review ", "zv-review"}, {"   ", ""},             {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(framework::PortableSkillDirName(in), want);
  }
}

TEST_F(CoexistenceTest, ProjectFolderIsAbsoluteAndNeverTheHome) {
  const std::string project = Project();
  // Outer blanks and the trailing slash are both dropped, so the result can be compared and joined
  // as text.
  EXPECT_EQ(framework::CoexistenceProjectDir(" " + project + "/ "), project);
  {
    // A relative folder is resolved against the working folder, and an empty one means the working
    // folder itself. The block ends the change before the next checks.
    ScopedCwd cwd(home_.home() + "/work");
    EXPECT_EQ(framework::CoexistenceProjectDir("app"), project);
    EXPECT_EQ(framework::CoexistenceProjectDir(""), home_.home() + "/work");
  }
  // An empty result stands for "no project": the home's own dot folders hold global installs, so
  // they must not be taken for a project's.
  EXPECT_EQ(framework::CoexistenceProjectDir(home_.home()), "");
  // The home reached through a link is still the home.
  fs::create_directory_symlink(home_.home(), home_.home() + "/work/home-link");
  // As text this path differs from the home, so the comparison has to resolve links first.
  EXPECT_EQ(framework::CoexistenceProjectDir(home_.home() + "/work/home-link"), "");
  ScopedCwd cwd(home_.home());
  // The same empty argument gave home/work above; here the working folder is the home, so the
  // fallback is refused too.
  EXPECT_EQ(framework::CoexistenceProjectDir(""), "");
}

TEST_F(CoexistenceTest, SkillCountsOnlyWhenItsSkillFileIsARegularFile) {
  const std::string project = Project();
  const std::string root = project + "/.agents/skills";
  // A test for mere existence would accept this entry.
  fs::create_directories(root + "/zv-dir/SKILL.md");  // a folder, not a file
  EXPECT_EQ(framework::ProjectOverlappingAgentsSkillsRoot(project, {"dir"}), "");
  Skill(root, "zv-review");
  fs::create_directories(root + "/zv-linked");
  // A link to a regular file does count, so the file check follows links.
  fs::create_symlink(root + "/zv-review/SKILL.md", root + "/zv-linked/SKILL.md");
  for (const char* name : {"zv:review", "review", "zv-review", "linked"}) {
    SCOPED_TRACE(name);
    // The unusable "dir" stays first in the list, so a name without a match must not end the
    // search. "linked" matches through zv-linked, the other three through zv-review.
    EXPECT_EQ(framework::ProjectOverlappingAgentsSkillsRoot(project, {"dir", name}), root);
  }
  EXPECT_EQ(framework::ProjectOverlappingAgentsSkillsRoot(project, {"other"}), "");
  EXPECT_EQ(framework::ProjectOverlappingAgentsSkillsRoot("", {"review"}), "");
}

TEST_F(CoexistenceTest, GlobalPiInstallWarnsOfTheProjectCopyOnlyWithInstallEvidence) {
  const std::string project = Project();
  // The extension folder alone is not an install.
  fs::create_directories(project + "/.pi/extensions/zolvane-hooks-torvik");
  EXPECT_EQ(pi::InstallCoexistenceWarnings("torvik", true, project, {"review"}), Strings{});
  PiMarker(project + "/.pi/extensions", "torvik");
  // A global install says nothing of the shared skills root.
  Skill(project + "/.agents/skills", "zv-review");
  EXPECT_EQ(pi::InstallCoexistenceWarnings("torvik", true, project, {"review"}),
            Strings{"the same kit is also installed in the Pi project at " + project +
                    "; project and global skills/rules/agents may both load there"});
  // Evidence belongs to one kit: the torvik marker says nothing about another kit in the same
  // project.
  EXPECT_EQ(pi::InstallCoexistenceWarnings("other", true, project, {"review"}), Strings{});
}

TEST_F(CoexistenceTest, ProjectPiInstallWarnsOfTheProfileFirstThenTheSharedRoot) {
  const std::string project = Project();
  PiMarker(Profile() + "/extensions", "torvik");
  Skill(project + "/.agents/skills", "zv-review");
  EXPECT_EQ(
      pi::InstallCoexistenceWarnings("torvik", false, project, {"review"}),
      (Strings{"the same kit is also installed in the active Pi coding-agent profile; project and "
               "global skills/rules/agents may both load",
               "Pi project skills in .pi/skills shadow the Codex copies of the same name in " +
                   project +
                   "/.agents/skills when Pi runs in this trusted project; Pi uses its own copy"}));
  // Run from the home with no project folder: only the profile warning.
  ScopedCwd cwd(home_.home());
  // With the home as working folder, the empty project resolves to none, so this skill folder must
  // not be read as a project's shared root. One that was accepted would add a second Pi warning
  // and break the empty OMP and OpenCode lists.
  Skill(home_.home() + "/.agents/skills", "zv-review");
  EXPECT_EQ(pi::InstallCoexistenceWarnings("torvik", false, "", {"review"}).size(), 1u);
  EXPECT_EQ(omp::InstallCoexistenceWarnings(false, "", {"review"}), Strings{});
  EXPECT_EQ(opencode::InstallCoexistenceWarnings(false, "", {"review"}), Strings{});
}

TEST_F(CoexistenceTest, OmpAndOpenCodeWarnOfProjectRootsHoldingTheKitsSkills) {
  const std::string project = Project();
  Skill(project + "/.agents/skills", "zv-review");
  // Each root holds just one of the two skills, so one shared name is enough for a root to be
  // reported.
  Skill(project + "/.claude/skills", "zv-plan");
  const Strings skills = {"review", "plan"};
  // OMP reports only the .agents/skills root; the matching skill under .claude/skills adds nothing
  // to its list.
  EXPECT_EQ(omp::InstallCoexistenceWarnings(false, project, skills),
            Strings{"OMP project skills in .omp/skills shadow the Codex copies of the same name in " +
                    project + "/.agents/skills when OMP runs in this project; OMP uses its own copy"});
  EXPECT_EQ(omp::InstallCoexistenceWarnings(true, project, skills), Strings{});
  const std::string tail =
      "; skills with the same name as .opencode/skills copies are offered twice in OpenCode "
      "sessions";
  // The .claude root comes before .agents even though "review", found in .agents, is first in the
  // skill list: the order follows the roots, not the names.
  EXPECT_EQ(opencode::InstallCoexistenceWarnings(false, project, skills),
            (Strings{"OpenCode also loads project skills from " + project + "/.claude/skills" + tail,
                     "OpenCode also loads project skills from " + project + "/.agents/skills" +
                         tail}));
  // Without "review" nothing in .agents/skills matches, so that root drops out.
  EXPECT_EQ(opencode::InstallCoexistenceWarnings(false, project, {"plan"}),
            Strings{"OpenCode also loads project skills from " + project + "/.claude/skills" + tail});
  EXPECT_EQ(opencode::InstallCoexistenceWarnings(true, project, skills), Strings{});
}

// The shadowing needs three things at once: a project install, codex among the targets, and pi in
// neither list. Each false row breaks exactly one of them.
TEST(CodexProjectPiShadowApplies, OnlyForAProjectCodexInstallWithoutPi) {
  struct Case {
    const char* name;
    bool global;
    Strings targets, companions;
    bool want;
  } const cases[] = {
      {"codex alone", false, {"codex"}, {}, true},
      {"with another runtime", false, {"codex", "cursor"}, {"claude-code"}, true},
      {"global", true, {"codex"}, {}, false},
      {"pi as target", false, {"codex", "pi"}, {}, false},
      {"pi as companion", false, {"codex"}, {"pi"}, false},
      {"no codex", false, {"cursor"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pi::SharedRootShadowApplies(c.global, c.targets, c.companions), c.want);
  }
}

TEST_F(CoexistenceTest, CodexOverPiWarningNeedsTheKitInTheProfileAndNotInTheProject) {
  const std::string project = Project();
  EXPECT_EQ(pi::SharedRootShadowWarnings("torvik", project, {"review"}), Strings{});
  PiMarker(Profile() + "/extensions", "torvik");
  // The shared root holds none of the kit's skills: the warning stands.
  const Strings want = {
      "the same kit is installed in the global Pi profile, and Pi loads " + project +
      "/.agents/skills before that profile, so Pi uses these Codex copies of the kit's skills "
      "when it runs in this trusted project; to keep Pi's own copies here, run `zv kit init "
      "torvik --target pi` in this project, which also adds the kit's Pi hooks, rules and agents "
      "there"};
  // No SKILL.md was planted, unlike in the tests above: this warning concerns the copies the Codex
  // install puts there, so it rests on the Pi profile marker and a non-empty skill list.
  EXPECT_EQ(pi::SharedRootShadowWarnings("torvik", project, {"review"}), want);
  EXPECT_EQ(pi::SharedRootShadowWarnings("torvik", project, {}), Strings{});
  EXPECT_EQ(InstallCoexistenceWarnings("torvik", false, project, {"codex"}, {}, {"review"}), want);
  // Pi as a companion suppresses the warning through the engine, although the profile marker is
  // still in place.
  EXPECT_EQ(InstallCoexistenceWarnings("torvik", false, project, {"codex"}, {"pi"}, {"review"}),
            Strings{});
  PiMarker(project + "/.pi/extensions", "torvik");
  // A project-level Pi install ends the warning even with the profile copy present, because Pi
  // then has its own copies in the project.
  EXPECT_EQ(pi::SharedRootShadowWarnings("torvik", project, {"review"}), Strings{});
}

TEST_F(CoexistenceTest, RunWarningsComeInRuntimeOrder) {
  const std::string project = Project();
  PiMarker(Profile() + "/extensions", "torvik");
  Skill(project + "/.agents/skills", "zv-review");
  // The targets are passed in the reverse of the expected order, so a result that merely followed
  // the request would fail. Pi gives two warnings, profile and shared root; OMP and OpenCode give
  // one each, making four.
  const Strings got = InstallCoexistenceWarnings("torvik", false, project,
                                                 {"opencode", "omp", "pi"}, {}, {"review"});
  // Stops the test on a short list, before the indexing below could read past its end.
  ASSERT_EQ(got.size(), 4u);
  // rfind with position 0 can only match at the start, so a result of 0 means the text is a
  // prefix.
  EXPECT_EQ(got[0].rfind("the same kit is also installed in the active Pi", 0), 0u);
  EXPECT_EQ(got[1].rfind("Pi project skills", 0), 0u);
  EXPECT_EQ(got[2].rfind("OMP project skills", 0), 0u);
  EXPECT_EQ(got[3].rfind("OpenCode also loads", 0), 0u);
}

}  // namespace
}  // namespace zv::kitengine
