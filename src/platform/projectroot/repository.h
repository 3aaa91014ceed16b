// Walking up the tree from a folder, and what git leaves on the way: the
// repository root (the nearest folder holding .git) and, for a linked
// worktree, the main worktree its .git file points into. Every lookup that
// climbs towards the file system root goes through WalkUp, and every
// reading of a .git file's "gitdir:" line through GitDirPointer, so the
// stops and the parsing are the same everywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zv::projectroot {

// What a walk does after looking at a folder.
enum class Step {
  kUp,     // go on to the parent
  kFound,  // this folder is the answer
  kStop,   // give up: no answer
};

// Looks at start and at each folder above it, nearest first, until look
// answers kFound (that folder is returned) or kStop, the file system root
// has been looked at, or max_folders folders have (0: no limit). The walk
// is lexical (pathx::Dir); start is taken as given. Empty when nothing was
// found.
std::string WalkUp(const std::string& start, const std::function<Step(const std::string&)>& look,
                   int max_folders = 0);

// What a repository is, for every lookup that asks. The repository of a
// folder is the nearest folder at or above it (lexically, from the folder as
// given) holding an entry named .git, looked at without following a link:
//   - a folder: git's own repository;
//   - a file: a linked worktree, a submodule or a separate git folder; its
//     "gitdir:" line (read when the file is at most 4 KiB; a relative path is
//     taken from the folder holding it, back slashes as separators) names a
//     linked worktree's main worktree when it points at
//     <main>/.git/worktrees/<name>;
//   - a link: reported as a link and never read, so that a caller that keys
//     trust on the repository can refuse it (a link can name anyone's).
// Nested repositories: the nearest wins. An entry that cannot be looked at
// for another reason than being absent ends the walk with that error rather
// than guessing past it. A bare repository has no .git entry and is no
// folder's repository. The options below are the only departures.
enum class GitEntry { kNone, kFolder, kFile, kLink };

struct RepositoryOptions {
  // A folder the walk does not look in, nor above (compared as the same
  // file; empty: none). Callers pass the user's home: a .git there is a
  // dotfiles repository, not the repository of every folder below it.
  std::string stop;
  // At most this many folders are looked at (0: no limit), for callers that
  // look up many recorded folders at once.
  int max_folders = 0;
  // A .git link counts as what it points at (a dangling one as absent). For
  // grouping sessions only, where a linked .git is as good as git's own and
  // nothing is trusted on the answer.
  bool follow_links = false;
  // A .git file counts only when it names a linked worktree; the walk goes on
  // past a submodule or separate git folder, so that their work is grouped
  // with the checkout that holds them.
  bool worktree_files_only = false;
};

struct Repository {
  std::string root;  // the folder holding .git; empty: none
  GitEntry entry = GitEntry::kNone;
  // For a .git file naming a linked worktree: its main worktree.
  std::string main_worktree;
  // The .git entry that could not be looked at, and why; root is then empty.
  std::string unreadable;
  Error error;
};

Repository FindRepository(const std::string& start, const RepositoryOptions& options = {});

// FindRepository's root with only a stop; empty also when the walk failed.
std::string RepositoryRoot(const std::string& start, const std::string& stop = "");

// The path a .git file's first line names ("gitdir: <path>"), trimmed and
// as written (it may be relative to the folder holding the file); no value
// when the line is not such a pointer or names nothing.
std::optional<std::string> GitDirPointer(std::string_view text);

// The main worktree of a linked worktree whose git folder is gitdir: the
// folder holding .git when gitdir is <main>/.git/worktrees/<name>, read from
// the path alone; no value for any other form (a submodule's git folder is
// <super>/.git/modules/<name>).
std::optional<std::string> MainWorktreeOfGitDir(const std::string& gitdir);

}  // namespace zv::projectroot
