// How an installed skill's text names the kit's helper scripts in each
// runtime: the form its row gives, for a project and a global install.
#include "adapters/framework/skilltext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::framework {
namespace {

using runtimeinfo::SkillTextPaths;

SkillTextPlace Place(SkillTextPaths form, bool project) {
  SkillTextPlace p;
  p.form = form;
  p.projectDirVariable = "${CLAUDE_PROJECT_DIR}";
  p.projectDir = project ? "/work/proj" : "";
  p.runtimeRoot = project ? "/work/proj/.claude" : "/home/u/.claude";
  p.skillsRoot = project ? "/work/proj/.pi/skills" : "/home/u/.pi/agent/skills";
  p.folders = {{"helper", "zv-helper"}, {"zv:helper", "zv-helper"}, {"other", "zv-other"}};
  return p;
}

TEST(SkillText, EachFormNamesTheHelperWhereTheRuntimeFindsIt) {
  struct Case {
    const char* name;
    SkillTextPaths form;
    bool project;
    std::string in;
    std::string want;
  };
  const std::string run = "Run `${CLAUDE_PLUGIN_ROOT}/skills/helper/scripts/helper.sh ping`.";
  const std::vector<Case> cases = {
      {"kept", SkillTextPaths::kKept, true, run, run},
      {"project variable, project", SkillTextPaths::kProjectVariable, true, run,
       "Run `${CLAUDE_PROJECT_DIR:-$PWD}/.claude/skills/helper/scripts/helper.sh ping`."},
      {"project variable, global", SkillTextPaths::kProjectVariable, false, run,
       "Run `/home/u/.claude/skills/helper/scripts/helper.sh ping`."},
      {"skill folder, project: relative to its own folder", SkillTextPaths::kSkillFolder, true,
       run, "Run `scripts/helper.sh ping`."},
      {"skill folder, global: absolute", SkillTextPaths::kSkillFolder, false, run,
       "Run `/home/u/.pi/agent/skills/zv-helper/scripts/helper.sh ping`."},
      {"an unbraced root and the namespaced name", SkillTextPaths::kSkillFolder, false,
       "`$CLAUDE_PLUGIN_ROOT/skills/zv:helper/x.sh`",
       "`/home/u/.pi/agent/skills/zv-helper/x.sh`"},
      {"another skill's folder from a project", SkillTextPaths::kSkillFolder, true,
       "See ${CLAUDE_PLUGIN_ROOT}/skills/other/README.md.", "See ../zv-other/README.md."},
      {"the own folder itself", SkillTextPaths::kSkillFolder, true,
       "cd ${CLAUDE_PLUGIN_ROOT}/skills/helper && ls", "cd . && ls"},
      {"a skill the kit does not have stays", SkillTextPaths::kSkillFolder, true,
       "${CLAUDE_PLUGIN_ROOT}/skills/ghost/x.sh", "${CLAUDE_PLUGIN_ROOT}/skills/ghost/x.sh"},
      {"a root outside skills stays", SkillTextPaths::kSkillFolder, false,
       "${CLAUDE_PLUGIN_ROOT}/scripts/tool.sh", "${CLAUDE_PLUGIN_ROOT}/scripts/tool.sh"},
      {"a literal dollar stays", SkillTextPaths::kSkillFolder, false,
       "\\$CLAUDE_PLUGIN_ROOT/skills/helper", "\\$CLAUDE_PLUGIN_ROOT/skills/helper"},
      {"a longer variable name stays", SkillTextPaths::kSkillFolder, false,
       "$CLAUDE_PLUGIN_ROOTS/skills/helper", "$CLAUDE_PLUGIN_ROOTS/skills/helper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RewriteSkillText(Place(c.form, c.project), "zv-helper", "SKILL.md", c.in), c.want);
  }
}

TEST(SkillText, OnlyMarkdownIsRewritten) {
  const std::string script = "#!/bin/sh\n. ${CLAUDE_PLUGIN_ROOT}/skills/helper/lib.sh\n";
  EXPECT_EQ(RewriteSkillText(Place(SkillTextPaths::kSkillFolder, false), "zv-helper",
                             "scripts/helper.sh", script),
            script);
  EXPECT_EQ(RewriteSkillText(Place(SkillTextPaths::kSkillFolder, false), "zv-helper",
                             "docs/NOTES.MD", "${CLAUDE_PLUGIN_ROOT}/skills/helper/a"),
            "/home/u/.pi/agent/skills/zv-helper/a");
}

// The runtimes whose skills zv writes natively each have a form in their
// row; Claude Code's project form is its own variable.
TEST(SkillText, TheRowsGiveEachRuntimeItsForm) {
  for (const char* id : {"pi", "codex", "opencode"})
    EXPECT_EQ(SkillTextPlaceFor(id, "", "", "").form, SkillTextPaths::kSkillFolder) << id;
  const SkillTextPlace claude = SkillTextPlaceFor("claude-code", "/p", "/p/.claude", "");
  EXPECT_EQ(claude.form, SkillTextPaths::kProjectVariable);
  EXPECT_EQ(RewriteSkillText(claude, "", "SKILL.md", "${CLAUDE_PLUGIN_ROOT}/x"),
            "${CLAUDE_PROJECT_DIR:-$PWD}/.claude/x");
  EXPECT_EQ(SkillTextPlaceFor("no-such-runtime", "", "", "").form, SkillTextPaths::kKept);
}

// A runtime whose model runs a skill's paths from the session's folder
// (Codex) gets, in a project, paths from the project's root word: the
// plugin-root form and a plain scripts/ path alike, each standing as a word;
// a path inside a link or another path is left. Globally the paths are
// absolute.
TEST(SkillText, ProjectRootWordNamesHelpersFromAnyFolder) {
  zv::testing::TempDir work;
  const std::string proj = work.Join("proj");
  std::filesystem::create_directories(proj + "/.git");
  SkillTextPlace p = SkillTextPlaceFor("codex", proj, proj + "/.agents/skills",
                                       proj + "/.agents/skills");
  ASSERT_EQ(p.projectRootWord, "\"$(git rev-parse --show-toplevel)\"");
  p.folders = {{"helper", "helper"}, {"other", "other"}};
  const std::string root = "\"$(git rev-parse --show-toplevel)\"/.agents/skills/";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Run `scripts/helper.sh ping`.", "Run `" + root + "helper/scripts/helper.sh ping`."},
      {"Run ./scripts/a.sh, then\nscripts/b.sh", "Run " + root + "helper/scripts/a.sh, then\n" +
                                                     root + "helper/scripts/b.sh"},
      {"Run `${CLAUDE_PLUGIN_ROOT}/skills/helper/scripts/helper.sh`.",
       "Run `" + root + "helper/scripts/helper.sh`."},
      {"See ${CLAUDE_PLUGIN_ROOT}/skills/other/README.md.", "See " + root + "other/README.md."},
      {"[helper](scripts/helper.sh) and tools/scripts/x.sh",
       "[helper](scripts/helper.sh) and tools/scripts/x.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RewriteSkillText(p, "helper", "SKILL.md", c.in), c.want);
  }
  EXPECT_EQ(RewriteSkillText(p, "helper", "scripts/helper.sh", "scripts/x.sh"), "scripts/x.sh");
  const SkillTextPlace global = SkillTextPlaceFor("codex", "", "/h/.agents/skills", "/h/.agents/skills");
  EXPECT_EQ(RewriteSkillText(global, "helper", "SKILL.md", "Run `scripts/helper.sh`."),
            "Run `/h/.agents/skills/helper/scripts/helper.sh`.");
  // A blank in the user's skills root: the folder is one quoted word.
  const SkillTextPlace spaced =
      SkillTextPlaceFor("codex", "", "/h b/.agents/skills", "/h b/.agents/skills");
  EXPECT_EQ(RewriteSkillText(spaced, "helper", "SKILL.md", "Run `scripts/helper.sh`."),
            "Run `'/h b/.agents/skills/helper'/scripts/helper.sh`.");
  // Runtimes that tell their model where a skill's paths start keep them.
  for (const char* id : {"pi", "opencode"})
    EXPECT_EQ(SkillTextPlaceFor(id, "/w/proj", "", "").projectRootWord, "") << id;
}

// The root word finds the repository's top folder: an install into a
// folder below it, or into a folder that is no repository, names its
// helpers by its own path, quoted when it holds a blank.
TEST(SkillText, AProjectThatIsNoRepositoryTopIsNamedByItsPath) {
  zv::testing::TempDir work;
  const std::string repo = work.Join("repo");
  std::filesystem::create_directories(repo + "/.git");
  struct Case {
    std::string project;
    std::string want;  // the helper's path as the text names it
    bool by_path;
  };
  const std::vector<Case> cases = {
      {repo, "\"$(git rev-parse --show-toplevel)\"/.agents/skills/helper/scripts/h.sh", false},
      {repo + "/sub dir", "'" + repo + "/sub dir'/.agents/skills/helper/scripts/h.sh", true},
      {work.Join("loose"), work.Join("loose") + "/.agents/skills/helper/scripts/h.sh", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    std::filesystem::create_directories(c.project);
    SkillTextPlace p = SkillTextPlaceFor("codex", c.project, c.project + "/.agents/skills",
                                         c.project + "/.agents/skills");
    EXPECT_EQ(ProjectRootNamedByPath(p), c.by_path);
    EXPECT_EQ(RewriteSkillText(p, "helper", "SKILL.md", "Run `scripts/h.sh`."),
              "Run `" + c.want + "`.");
  }
}

// Claude Code: the global root and a project variable whose folder holds a
// blank stay one word.
TEST(SkillText, ClaudeCodeFormsKeepABlankInOneWord) {
  const std::string run = "Run `${CLAUDE_PLUGIN_ROOT}/skills/helper/scripts/h.sh`.";
  EXPECT_EQ(RewriteSkillText(SkillTextPlaceFor("claude-code", "", "/h b/.claude", ""), "", "SKILL.md",
                             run),
            "Run `'/h b/.claude'/skills/helper/scripts/h.sh`.");
  EXPECT_EQ(RewriteSkillText(SkillTextPlaceFor("claude-code", "/p q", "/p q/.claude", ""), "",
                             "SKILL.md", run),
            "Run `\"${CLAUDE_PROJECT_DIR:-$PWD}\"/.claude/skills/helper/scripts/h.sh`.");
}

}  // namespace
}  // namespace zv::framework
