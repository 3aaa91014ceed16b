/*
 * Checks how the recorded trust of a project is looked up in a Codex config.toml. A lookup lists
 * the folders that may answer, first the project itself and then the main repository root above
 * it, and takes the first one with a recorded level. Keys are compared as resolved paths, levels
 * as exact words. A missing file is an ordinary "not-recorded", while a file that does not parse
 * is an error. The resulting level then selects the guidance text shown to the user.
 */
#include "adapters/codex/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::WriteFile;

// A config.toml recording the given trust per project key.
std::string Projects(const std::vector<std::pair<std::string, std::string>>& rows) {
  // A top-level key has to come before the first table header, since TOML would otherwise count it
  // as part of that table.
  std::string out = "model = \"o3\"\n";
  // Single quotes make the key a TOML literal string, so backslashes, as in the extended-length
  // prefix, reach the lookup unescaped.
  for (const auto& [key, level] : rows)
    out += "\n[projects.'" + key + "']\ntrust_level = \"" + level + "\"\n";
  return out;
}

TEST(CodexTrust, LevelsAndKeysAsCodexReadsThem) {
  zv::testing::TempDir dir;
  const std::string app = dir.Join("work/app");
  std::filesystem::create_directories(app);
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string want;
  };
  // The path spellings app/./ and app/ both resolve to app. In the row with two answers these
  // spellings are distinct TOML keys, so the file stays valid although both name one folder, and
  // the stricter level decides.
  const std::vector<Case> cases = {
      {"trusted", {{app, "trusted"}}, "trusted"},
      {"untrusted", {{app, "untrusted"}}, "untrusted"},
      {"a trailing separator and a dot still name the folder", {{app + "/./", "trusted"}},
       "trusted"},
      {"the extended-length prefix is dropped", {{"\\\\?\\" + app, "trusted"}}, "trusted"},
      // The pinned Codex compares keys byte for byte on a case-sensitive
      // volume and reads only its own lower-case words.
      {"a key in other letter case is another project",
       {{dir.Join("work/App"), "trusted"}}, "not-recorded"},
      {"a level in capitals counts for nothing", {{app, "Trusted"}}, "not-recorded"},
      {"a padded level counts for nothing", {{app, " trusted "}}, "not-recorded"},
      {"untrusted wins over trusted whatever the order",
       {{app, "trusted"}, {app + "/", "untrusted"}}, "untrusted"},
      {"another folder", {{dir.Join("work/other"), "trusted"}}, "not-recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(dir.Join("codex/config.toml"), Projects(c.rows));
    // The Codex home is passed in, so the lookup needs no environment variable here.
    auto state = LookupProjectTrustInHome(dir.Join("codex"), app);
    ASSERT_TRUE(state.ok()) << state.error().Message();
    EXPECT_EQ(*state, c.want);
  }
}

TEST(CodexTrust, ALinkedKeyNamesTheSameFolder) {
  zv::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("real"));
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("alias"));
  WriteFile(dir.Join("codex/config.toml"), Projects({{dir.Join("alias"), "trusted"}}));
  // The config names the alias and the question names the real folder. They can only meet if links
  // are resolved before comparing.
  auto state = LookupProjectTrustInHome(dir.Join("codex"), dir.Join("real"));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, "trusted");
}

TEST(CodexTrust, MissingAndBrokenConfig) {
  zv::testing::TempDir dir;
  // Neither the codex folder nor a config has been written yet; that is a normal state and not a
  // failure.
  auto none = LookupProjectTrustInHome(dir.Join("codex"), dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "not-recorded");
  // A syntax error anywhere makes the whole answer unknown.
  WriteFile(dir.Join("codex/config.toml"),
            Projects({{dir.path(), "trusted"}}) + "\n[tui\n");
  auto bad = LookupProjectTrustInHome(dir.Join("codex"), dir.path());
  // The trust table before the unclosed [tui header is well formed on its own, yet its answer must
  // not be used.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("codex: parse " + dir.Join("codex/config.toml") + ": ", 0),
            0u)
      << bad.error().Message();
}

TEST(CodexTrust, RepositoryCandidates) {
  zv::testing::TempDir dir;
  const std::string repo = dir.Join("repo");
  // A .git directory, not a .git file, marks this as a main working tree.
  std::filesystem::create_directories(repo + "/.git");
  std::filesystem::create_directories(repo + "/sub/deep");
  // A linked worktree whose git folder points back at the main one.
  const std::string wt = dir.Join("wt");
  std::filesystem::create_directories(wt + "/pkg");
  std::filesystem::create_directories(repo + "/.git/worktrees/wt");
  // In a linked worktree .git is a file that names the git folder of that worktree inside the main
  // repository.
  WriteFile(wt + "/.git", "gitdir: " + repo + "/.git/worktrees/wt\n");
  // The path is relative to the folder holding commondir: from repo/.git/worktrees/wt two levels
  // up is repo/.git, whose parent is the main root.
  WriteFile(repo + "/.git/worktrees/wt/commondir", "../..\n");
  // A submodule: its git folder has no commondir.
  const std::string sub = repo + "/mod";
  std::filesystem::create_directories(repo + "/.git/modules/mod");
  std::filesystem::create_directories(sub);
  // This gitdir is relative to the submodule folder, so repo/mod/../.git/modules/mod is meant.
  WriteFile(sub + "/.git", "gitdir: ../.git/modules/mod\n");
  std::filesystem::create_directories(dir.Join("loose/x"));

  EXPECT_EQ(ProjectTrustCandidates(repo + "/sub/deep"),
            (std::vector<std::string>{repo + "/sub/deep", repo}));
  // A project that is itself the root is listed once, not twice.
  EXPECT_EQ(ProjectTrustCandidates(repo), (std::vector<std::string>{repo}));
  // The main root takes the second place; the worktree's own top, wt, is not in the list.
  EXPECT_EQ(ProjectTrustCandidates(wt + "/pkg"), (std::vector<std::string>{wt + "/pkg", repo}));
  // The enclosing repository is not asked for a submodule, so trusting repo does not extend to
  // mod.
  EXPECT_EQ(ProjectTrustCandidates(sub), (std::vector<std::string>{sub}));
  EXPECT_EQ(MainWorktreeRoot(sub + "/.git"), "");
  EXPECT_EQ(MainWorktreeRoot(wt + "/.git"), repo);

  struct Case {
    const char* label;
    std::string project;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string want;
  };
  // Candidates are asked in order and the first recorded level ends the search: repo/sub marked
  // untrusted beats a trusted repo. Folders in between are not asked, so trust on loose says
  // nothing about loose/x.
  const std::vector<Case> cases = {
      {"inside a trusted repository", repo + "/sub/deep", {{repo, "trusted"}}, "trusted"},
      {"the project's own answer first", repo + "/sub", {{repo, "trusted"}, {repo + "/sub", "untrusted"}},
       "untrusted"},
      {"a linked worktree of a trusted main one", wt + "/pkg", {{repo, "trusted"}}, "trusted"},
      {"the linked worktree's own top is not asked", wt + "/pkg", {{wt, "trusted"}},
       "not-recorded"},
      {"no repository above", dir.Join("loose/x"), {{dir.Join("loose"), "trusted"}},
       "not-recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(dir.Join("codex/config.toml"), Projects(c.rows));
    auto state = LookupProjectTrustInHome(dir.Join("codex"), c.project);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(*state, c.want);
  }
}

TEST(CodexTrust, Guidance) {
  // Trusted needs no advice, so the text is empty. The project agent search expects the same
  // not-recorded sentence as its reason for refusing a folder.
  EXPECT_EQ(ProjectTrustGuidance("trusted", "/p"), "");
  EXPECT_EQ(ProjectTrustGuidance("untrusted", "/p"),
            "Codex marks /p untrusted, so it ignores the project .codex runtime; change "
            "trust_level for this project in your Codex config to \"trusted\" to activate it");
  EXPECT_EQ(ProjectTrustGuidance("not-recorded", "/p"),
            "Codex loads the project .codex runtime only for a trusted project; start Codex in /p "
            "and accept the trust prompt (Zolvane does not write trust)");
}

}  // namespace
}  // namespace zv::codex
