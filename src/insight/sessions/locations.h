// Where transcripts live and which belong to a project: the two source
// roots, safe listings below them (never leaving a root through ".." or a
// link), Claude Code's per-folder slugs, session ids and their files, the
// folders of a project's nested folders and git worktrees, and the rules
// that tie a Codex transcript to a project by the working directory it
// records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::sessions {

struct SourceRoots {
  std::string Claude;  // the Claude Code home, unchanged
  std::string Codex;   // $CODEX_HOME/sessions, else ~/.codex/sessions, else empty
};
SourceRoots DefaultSourceRoots(std::string_view claude_home);

// The root made absolute, links resolved and cleaned; it must be a folder.
Result<std::string> CanonicalizeSourceRoot(std::string_view root);
bool IsPathWithinSourceRoot(std::string_view root, std::string_view path);

// One regular file below a root: the entry's own name, its real path and
// its metadata read through links.
struct SourceFile {
  std::string Name;
  std::string Path;
  fsutil::FileInfo Info;
};

// An entry a listing left out although its name ends in .jsonl, so that it
// could have been a transcript: a link that leads nowhere, out of the root
// or to no regular file, a named pipe, a device or a socket. It is never
// followed nor read; the commands name it, so a session missing from the
// totals is explained.
struct LeftOutEntry {
  std::string Path;    // as listed, not resolved
  std::string Reason;  // "a named pipe", "a symbolic link that leads nowhere", ...
  bool operator==(const LeftOutEntry&) const = default;
};

// What an entry that is neither a regular file nor a folder is: "a named
// pipe", "a character device", "a block device", "a socket", else "not a
// regular file".
std::string IrregularKind(const fsutil::FileInfo& info);

// The entries of a folder that are not its regular files (folders, links
// to anything else), by name in name order, and the folder's real path.
struct OtherEntries {
  std::string Dir;
  std::vector<std::string> Names;
  // Of those, the ones named like a transcript that were left out, in name
  // order.
  std::vector<LeftOutEntry> LeftOut;
  // Whether the file lies directly in Dir and nothing by this name lay
  // beside it when it was listed.
  bool Lacks(const SourceFile& f, std::string_view name) const;
};

// The regular files directly inside root, in name order; with `others`,
// what else root holds.
Result<std::vector<SourceFile>> DirectRegularSourceFiles(std::string_view root,
                                                         OtherEntries* others = nullptr);
// The regular files below root, depth first in name order, links to folders
// not entered; walk failures are skipped. With left_out, the entries named
// like a transcript that were left out are added to it.
Result<std::vector<SourceFile>> RecursiveRegularSourceFiles(std::string_view root,
                                                            std::vector<LeftOutEntry>* left_out = nullptr);
// As above, and tells whether some part could not be read for lack of
// permission. Absent (not empty) when nothing qualifies.
struct RecursiveListing {
  std::optional<std::vector<SourceFile>> Files;
  bool Partial = false;
};
Result<RecursiveListing> RecursiveRegularFiles(std::string_view root);

std::string DeriveSlug(std::string_view path);
std::vector<std::string> DeriveSlugs(std::string_view path);
std::vector<std::string> ProjectSessionsDirs(std::string_view claude_home, std::string_view project);
// The project's own folders, then those of its nested folders and of its git
// worktrees elsewhere.
std::vector<std::string> ProjectSessionsDirsIncludingNested(std::string_view claude_home,
                                                            std::string_view project);
// The same for many projects: Claude Code's project folders listed once, and
// each folder's newest working folder read at most once, however many
// projects ask. Not for concurrent use.
class ProjectFolders {
 public:
  static ProjectFolders Load(std::string_view claude_home);
  // Reads every folder's newest working folder (and the main checkout of
  // the worktree it names) now, the folders on the pool: afterwards
  // DirsIncludingNested only reads, and may be called from several threads.
  void ReadAll();
  std::vector<std::string> DirsIncludingNested(std::string_view project);
  // DirectRegularSourceFiles of dir: the listing ReadAll took when dir is
  // one of the folders, so that a folder is listed once.
  Result<std::vector<SourceFile>> Files(const std::string& dir) const;
  // The listing ReadAll took of dir, when it listed dir without a failure.
  const std::vector<SourceFile>* Listed(const std::string& dir) const;
  // What else the listing of dir found, when ReadAll listed it.
  const OtherEntries* Others(const std::string& dir) const;
  // How many folders the projects folder holds.
  size_t Count() const { return folders_.size(); }

 private:
  struct Folder {
    std::string name;
    std::string dir;
    bool cwd_read = false;
    std::optional<std::string> cwd;
    bool main_read = false;
    std::optional<std::string> main;
    bool listed = false;  // by ReadAll: files or list_err hold its listing
    Error list_err;
    std::vector<SourceFile> files;
    OtherEntries others;
  };
  std::string claude_home_;
  std::vector<Folder> folders_;
};

Error ValidateSessionID(std::string_view id);
Result<std::string> ResolveSessionFilePath(std::string_view claude_home, std::string_view project,
                                           std::string_view id);

std::optional<std::string> LatestTranscriptCwd(std::string_view folder);
std::optional<std::string> WorktreeMainRoot(std::string_view dir);
bool PathWithinProjectDir(std::string_view path, std::string_view project);
using WorktreeMemo = std::map<std::string, std::string>;
bool CwdWithinProject(std::string_view cwd, std::string_view project, WorktreeMemo* memo);
// Whether the working directory lies in a Claude Code worktree.
bool IsWorktreePath(std::string_view cwd);

// Codex project matching.
std::string NormalizeCodexProjectDir(std::string_view dir);
bool SameCodexProjectDir(std::string_view a, std::string_view b);
bool CodexSessionLineMatchesProject(std::string_view line, std::string_view project);
bool CodexSessionMatchesProject(const std::string& path, std::string_view project);
std::vector<std::string> CodexLineCwds(std::string_view line);
std::vector<std::string> CodexSessionCwds(const std::string& path);

}  // namespace zv::sessions
