/*
 * Checks the upward walk over parent folders and the search for a git repository built on that
 * idea. WalkUp is driven by a recording callback on made-up paths, while RepositoryRoot and
 * FindRepository run on real trees in a temporary folder. FindRepository reports the root, what
 * kind of .git entry was met, the main worktree if there is one, and an error if an entry could
 * not be examined. GitDirPointer and MainWorktreeOfGitDir cover the text side: reading the pointer
 * in a .git file, then deriving the main worktree from it.
 */
#include "platform/projectroot/repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::projectroot {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(WalkUp, VisitsNearestFirstAndStopsAtTheAnswerTheStopOrTheLimit) {
  std::vector<std::string> seen;
  // Makes a callback that logs each folder and answers at_b for /a/b and "go up" elsewhere. at_b
  // is captured by value because the callback is used after record has returned, while seen is
  // shared with the test.
  auto record = [&](Step at_b) {
    return [&seen, at_b](const std::string& d) {
      seen.push_back(d);
      return d == "/a/b" ? at_b : Step::kUp;
    };
  };
  EXPECT_EQ(WalkUp("/a/b/c", record(Step::kFound)), "/a/b");
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b/c", "/a/b"}));

  seen.clear();
  // A stop at /a/b visits the same folders as a find there, but gives an empty answer.
  EXPECT_EQ(WalkUp("/a/b/c", record(Step::kStop)), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b/c", "/a/b"}));

  // Nothing found: every folder up to the root is looked at once.
  seen.clear();
  EXPECT_EQ(WalkUp("/x/y", record(Step::kFound)), "");
  // The root folder is its own parent, so the walk has to notice that and end after one visit to
  // "/".
  EXPECT_EQ(seen, (std::vector<std::string>{"/x/y", "/x", "/"}));

  seen.clear();
  // The limit counts folders looked at, the start included. With 1, the walk ends before /a/b,
  // where it would have found its answer.
  EXPECT_EQ(WalkUp("/a/b/c", record(Step::kFound), 1), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b/c"}));
}

TEST(RepositoryRoot, NearestGitEntryOfAnyKindBoundedByTheStop) {
  TempDir t;
  // Links are resolved first because the expected roots are compared as strings.
  const std::string base = fs::canonical(t.path()).string();
  fs::create_directories(base + "/repo/.git");
  fs::create_directories(base + "/repo/src/deep");
  // A linked worktree's .git is a file; a link counts without being followed.
  fs::create_directories(base + "/wt/pkg");
  WriteFile(base + "/wt/.git", "gitdir: " + base + "/repo/.git/worktrees/wt\n");
  fs::create_directories(base + "/linked/in");
  // The target is not created, so a check that followed the link would see nothing there.
  fs::create_symlink(base + "/nowhere", base + "/linked/.git");
  fs::create_directories(base + "/home/proj");
  fs::create_directories(base + "/home/.git");

  EXPECT_EQ(RepositoryRoot(base + "/repo/src/deep"), base + "/repo");
  EXPECT_EQ(RepositoryRoot(base + "/repo"), base + "/repo");
  // The answer is the worktree's own folder, not the repository that its .git file points to.
  EXPECT_EQ(RepositoryRoot(base + "/wt/pkg"), base + "/wt");
  EXPECT_EQ(RepositoryRoot(base + "/linked/in"), base + "/linked");
  EXPECT_EQ(RepositoryRoot(base + "/home/proj"), base + "/home");
  // The stop is not looked in, so the home's own .git does not count.
  EXPECT_EQ(RepositoryRoot(base + "/home/proj", base + "/home"), "");
}

// One fixture tree for every form a folder's repository takes, and the
// answer under the default rule and under each option.
TEST(FindRepository, TableOfRepositoryForms) {
  TempDir t;
  // Resolved so that the away/in/src link is the one link that the path tests depend on.
  const std::string b = fs::canonical(t.path()).string();
  fs::create_directories(b + "/plain/.git");
  fs::create_directories(b + "/plain/src/deep");
  // A linked worktree, named absolutely, relatively and with back slashes.
  fs::create_directories(b + "/plain/.git/worktrees/w");
  fs::create_directories(b + "/wt/pkg");
  WriteFile(b + "/wt/.git", "gitdir: " + b + "/plain/.git/worktrees/w\n");
  fs::create_directories(b + "/relwt");
  WriteFile(b + "/relwt/.git", "gitdir: ../plain/.git/worktrees/w\n");
  fs::create_directories(b + "/winwt");
  // Back slashes are used after the base folder, so this pointer mixes both separators and must
  // still lead to plain.
  WriteFile(b + "/winwt/.git", "gitdir: " + b + "\\plain\\.git\\worktrees\\w\n");
  // An over-long .git file names nothing.
  fs::create_directories(b + "/bigwt");
  // The first line is a well-formed pointer to the same worktree. The 5000 filler characters are
  // what make the file too long, so the entry is still found but no main worktree is named.
  WriteFile(b + "/bigwt/.git",
            "gitdir: " + b + "/plain/.git/worktrees/w\n" + std::string(5000, '#'));
  // A submodule inside a superproject.
  fs::create_directories(b + "/super/.git/modules/mod");
  fs::create_directories(b + "/super/mod/lib");
  // Relative to super/mod, this resolves to super/.git/modules/mod. That is the form of a
  // submodule, not of a linked worktree.
  WriteFile(b + "/super/mod/.git", "gitdir: ../.git/modules/mod\n");
  // A .git link to a real repository's folder, and a dangling one.
  fs::create_directories(b + "/linked/in");
  fs::create_symlink(b + "/plain/.git", b + "/linked/.git");
  fs::create_directories(b + "/dangling/in");
  fs::create_symlink(b + "/nowhere", b + "/dangling/.git");
  // A link in the path: the walk climbs the link's own parents.
  fs::create_directories(b + "/away/in");
  // The target's parent plain is a repository, but the path's parents away/in and away are not.
  // The table expects no repository, so the climb goes by path text.
  fs::create_symlink(b + "/plain/src", b + "/away/in/src");
  // Nested repositories, a bare one, and a home holding a dotfiles repository.
  fs::create_directories(b + "/outer/.git");
  fs::create_directories(b + "/outer/inner/.git");
  fs::create_directories(b + "/outer/inner/x");
  fs::create_directories(b + "/bare.git/refs");
  // HEAD and refs make it look like a bare repository, yet it holds no .git entry, which is what
  // the search goes by.
  WriteFile(b + "/bare.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(b + "/home/proj");
  fs::create_directories(b + "/home/.git");
  WriteFile(b + "/plain/file.txt", "x");

  const RepositoryOptions kDefault;
  // The options are combined with nothing else, so each row that uses one shows the effect of that
  // option alone.
  const RepositoryOptions kHome{.stop = b + "/home"};
  const RepositoryOptions kFollow{.follow_links = true};
  const RepositoryOptions kWorktrees{.worktree_files_only = true};
  const RepositoryOptions kOne{.max_folders = 1};
  // main defaults to empty, so just the rows for linked worktrees fill it in. One trace: from
  // super/mod/lib the default rule answers super/mod for its .git file, but with
  // worktree_files_only that submodule file is passed over and the walk ends at super.
  struct Case {
    const char* name;
    std::string start;
    RepositoryOptions options;
    std::string root;
    GitEntry entry;
    std::string main = "";
  } cases[] = {
      {"folder", b + "/plain/src/deep", kDefault, b + "/plain", GitEntry::kFolder},
      {"at the root itself", b + "/plain", kDefault, b + "/plain", GitEntry::kFolder},
      {"worktree file", b + "/wt/pkg", kDefault, b + "/wt", GitEntry::kFile, b + "/plain"},
      {"relative worktree file", b + "/relwt", kDefault, b + "/relwt", GitEntry::kFile, b + "/plain"},
      {"back-slash worktree file", b + "/winwt", kDefault, b + "/winwt", GitEntry::kFile, b + "/plain"},
      {"over-long .git file", b + "/bigwt", kDefault, b + "/bigwt", GitEntry::kFile},
      {"submodule", b + "/super/mod/lib", kDefault, b + "/super/mod", GitEntry::kFile},
      {"submodule passed over", b + "/super/mod/lib", kWorktrees, b + "/super", GitEntry::kFolder},
      {"worktree kept", b + "/wt/pkg", kWorktrees, b + "/wt", GitEntry::kFile, b + "/plain"},
      {".git link not followed", b + "/linked/in", kDefault, b + "/linked", GitEntry::kLink},
      {".git link followed", b + "/linked/in", kFollow, b + "/linked", GitEntry::kFolder},
      {"dangling link", b + "/dangling/in", kDefault, b + "/dangling", GitEntry::kLink},
      {"dangling link followed", b + "/dangling/in", kFollow, "", GitEntry::kNone},
      {"link in the path", b + "/away/in/src", kDefault, "", GitEntry::kNone},
      {"nested: nearest wins", b + "/outer/inner/x", kDefault, b + "/outer/inner", GitEntry::kFolder},
      {"bare repository", b + "/bare.git/refs", kDefault, "", GitEntry::kNone},
      {"home without stop", b + "/home/proj", kDefault, b + "/home", GitEntry::kFolder},
      {"below the home", b + "/home/proj", kHome, "", GitEntry::kNone},
      {"the home itself", b + "/home", kHome, "", GitEntry::kNone},
      {"a file in the path", b + "/plain/file.txt/x", kDefault, b + "/plain", GitEntry::kFolder},
      {"limit", b + "/plain/src", kOne, "", GitEntry::kNone},
      {"limit reached in time", b + "/plain", kOne, b + "/plain", GitEntry::kFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Repository r = FindRepository(c.start, c.options);
    // A miss is not an error: rows with an empty root and kNone must still report success. This
    // includes the start below a regular file, where the walk simply moves up to plain.
    EXPECT_TRUE(r.error.ok()) << r.error.Message();
    EXPECT_EQ(r.root, c.root);
    EXPECT_EQ(r.entry, c.entry);
    EXPECT_EQ(r.main_worktree, c.main);
  }
}

// A .git that cannot be looked at ends the walk with the reason rather than
// answering with a repository further up.
TEST(FindRepository, AnUnreadableEntryIsAnErrorNotAMiss) {
  TempDir t;
  const std::string b = fs::canonical(t.path()).string();
  fs::create_directories(b + "/repo/.git");
  fs::create_directories(b + "/repo/x");
  // The link names itself, so resolving any path through it fails with an error other than "not
  // found".
  fs::create_symlink("loop", b + "/repo/x/loop");
  // The first folder looked at already fails. repo/.git lies above and would be a plausible but
  // wrong answer, so the result must name the entry and leave the root empty.
  const Repository r = FindRepository(b + "/repo/x/loop/in");
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(r.unreadable, b + "/repo/x/loop/in/.git");
  EXPECT_EQ(r.root, "");
  EXPECT_EQ(r.entry, GitEntry::kNone);
}

TEST(GitDirPointer, FirstLineGitdirOnly) {
  // Blanks around the path and a carriage return are cut, and later lines are ignored. A pointer
  // on the second line or with an empty path yields no value at all, not an empty string.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"gitdir: /r/.git/worktrees/w\n", "/r/.git/worktrees/w"},
      {"  gitdir:   ../.git/modules/m  \r\n", "../.git/modules/m"},
      {"gitdir:/r/.git\n", "/r/.git"},
      {"gitdir: /r/.git/worktrees/w\nsecond line\n", "/r/.git/worktrees/w"},
      {"gitdir:   \n", std::nullopt},
      {"\ngitdir: /r/.git\n", std::nullopt},
      {"ref: refs/heads/main\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(GitDirPointer(c.text), c.want) << c.text;
}

TEST(MainWorktreeOfGitDir, OnlyTheWorktreesForm) {
  // The path must end in .git/worktrees/<name> after cleaning: "/r/x/../.git/worktrees/w" gives
  // "/r". A submodule's folder, a worktrees folder without a name and a parent not called .git
  // give no value.
  struct Case {
    std::string gitdir;
    std::optional<std::string> want;
  } cases[] = {
      {"/r/.git/worktrees/w", "/r"},
      {"/r/.git/worktrees/w/", "/r"},
      {"/r/x/../.git/worktrees/w", "/r"},
      {"/r/.git/modules/m", std::nullopt},
      {"/r/.git/worktrees", std::nullopt},
      {"/r/git/worktrees/w", std::nullopt},
      {"/r/.git", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MainWorktreeOfGitDir(c.gitdir), c.want) << c.gitdir;
}

}  // namespace
}  // namespace zv::projectroot
