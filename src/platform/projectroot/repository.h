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

// The nearest folder at or above start that holds a .git entry of any kind
// (a link is not followed); empty when there is none, or when the walk
// reaches stop first (a folder it does not look in, compared as the same
// file; empty: no stop).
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
