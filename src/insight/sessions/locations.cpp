/*
 * Turns folders and session ids into lists of transcript files, and working directories into
 * answers about which project a transcript belongs to. Listings first resolve their root to a real
 * path, then pass entries through one shared check that also refuses links leading out of that
 * root. Project folders are found by slug; since different paths can share a slug, the working
 * directory recorded in a folder's newest transcript settles doubtful cases, with git worktrees
 * traced back to their main checkout. Codex transcripts are matched by the "cwd" members found in
 * their first lines. ProjectFolders keeps what it has read, so ReadAll should run before lookups
 * that want its listings.
 */
#include "insight/sessions/locations.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/winnames.h"
#include "platform/projectroot/repository.h"
#include "insight/sessions/jsonscan.h"
#include "insight/sessions/model.h"

namespace zv::sessions {
namespace {

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

Error PathErr(const char* op, const std::string& path, int code) {
  return fsutil::NewPathError(op, path, fsutil::Errno(code));
}

// On failure err takes errno straight from realpath; on success it is left untouched, so read it
// only when the result is empty.
std::optional<std::string> RealPath(const std::string& p, int* err = nullptr) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

// The entries of a folder in name order, "." and ".." left out.
// Formerly listNames.
Result<std::vector<std::string>> ListNames(const std::string& dir) {
  return fsutil::ListDirNames(dir, {.by_name = true, .keep_partial = true});
}

// Denied stands apart from Skipped so that a walk can report itself as partial when permission was
// the obstacle.
enum class Check { Ok, Skipped, Denied };

// One candidate below root: inside it, by name and by real path, and a
// regular file once links are followed.
// dir is a real path (no link on the way); look, when given, is the
// entry's own look: a regular file that is no link is its own real path,
// with no name to resolve (a listing of thousands of transcripts would
// otherwise ask for each one's every folder again). With why, a skipped
// entry that was looked at says what it is; only entries that are not
// regular files come this far, so the words cost a listing nothing.
// Formerly regularSourceFile.
Check RegularSourceFile(const std::string& root, const std::string& dir, const std::string& name,
                        SourceFile* out, const fsutil::FileInfo* look = nullptr,
                        std::string* why = nullptr) {
  std::string path = pathx::Join({dir, name});
  // This first test goes by the spelled path alone; the one after RealPath repeats it on the
  // resolved path, because a link inside root can point anywhere.
  if (!IsPathWithinSourceRoot(root, path)) return Check::Skipped;
  if (look != nullptr && look->IsRegular()) {
    out->Name = name;
    out->Path = std::move(path);
    out->Info = *look;
    return Check::Ok;
  }
  const bool link = look != nullptr && look->IsSymlink();
  auto skipped = [&](std::string reason) {
    // Without a look there is no telling what the entry was, so why stays empty and callers name
    // nothing.
    if (why != nullptr && look != nullptr) *why = std::move(reason);
    return Check::Skipped;
  };
  int err = 0;
  auto real = RealPath(path, &err);
  if (!real) {
    if (err == EACCES || err == EPERM) return Check::Denied;
    // An entry that was no link but no longer resolves gets an empty reason, which callers take as
    // nothing to report.
    return skipped(link ? "a symbolic link that leads nowhere" : std::string());
  }
  if (!IsPathWithinSourceRoot(root, *real)) return skipped("a symbolic link out of " + root);
  auto info = fsutil::Stat(*real);
  if (!info.ok()) {
    int e = fsutil::ErrnoOf(info.error());
    return e == EACCES || e == EPERM ? Check::Denied : Check::Skipped;
  }
  // A link to a folder ends here as "a symbolic link to a folder", while a pipe met directly is
  // just "a named pipe".
  if (!info->IsRegular()) {
    const std::string kind = info->IsDir() ? "a folder" : IrregularKind(*info);
    return skipped(link ? "a symbolic link to " + kind : kind);
  }
  out->Name = name;
  // Name stays the link's own while Path is its target, so Path need not end in Name.
  // OtherEntries::Lacks checks for exactly that.
  out->Path = *real;
  out->Info = *info;
  return Check::Ok;
}

// Whether an entry a listing left out is worth naming: only a name a
// transcript could have.
bool TranscriptName(std::string_view name) { return strutil::HasSuffix(name, ".jsonl"); }

// State of one recursive listing. The root must already be canonical, since real paths are
// compared with it. The seen set holds the paths of files taken, so a file and a link to it are
// listed once, under whichever is met first.
struct Walk {
  std::string root;
  std::set<std::string> seen;
  std::vector<SourceFile> files;
  bool partial = false;
  std::vector<LeftOutEntry>* left_out = nullptr;

  // Formerly `dir`.
  void VisitDir(const std::string& d) {
    auto names = ListNames(d);
    if (!names.ok()) {
      int e = fsutil::ErrnoOf(names.error());
      // Other failures, such as a folder removed during the walk, drop that folder without marking
      // the listing partial.
      if (e == EACCES || e == EPERM) partial = true;
      return;
    }
    for (const std::string& n : *names) {
      std::string p = pathx::Join({d, n});
      // Lstat does not follow links, so a link to a folder is not IsDir and is not entered. This
      // keeps link cycles from making the recursion endless, and keeps d a real path as
      // RegularSourceFile requires.
      auto li = fsutil::Lstat(p);
      if (!li.ok()) continue;
      if (li->IsDir()) {
        VisitDir(p);
        continue;
      }
      SourceFile f;
      std::string why;
      Check c = RegularSourceFile(root, d, n, &f, &*li, left_out != nullptr ? &why : nullptr);
      if (c == Check::Denied) partial = true;
      // A null left_out is not dereferenced here: why is passed only when left_out is set, and
      // otherwise stays empty.
      if (c == Check::Skipped && !why.empty() && TranscriptName(n)) left_out->push_back({p, std::move(why)});
      // The insert copies f.Path before f is moved away; the order matters.
      if (c == Check::Ok && seen.insert(f.Path).second) files.push_back(std::move(f));
    }
  }
};

// Only the second character is tested, so "C:/w" and a bare "C:" both count, whatever the first
// character is.
bool IsDriveForm(std::string_view s) { return s.size() >= 2 && s[1] == ':'; }

// Formerly nameCouldBeNestedUnder.
bool NameCouldBeNestedUnder(std::string_view name, const std::vector<std::string>& slugs) {
  // A cheap test on names, ignoring case. For slug "-home-me-app" (12 characters),
  // "-home-me-app-web" has a dash at index 12 and passes, while "-home-me-apple" has an "l" there
  // and fails. The two extra characters are that dash and at least one more after it. A pass
  // proves nothing yet, as a sibling "/home/me/app-web" yields the same name.
  for (const std::string& slug : slugs) {
    if (name.size() < slug.size() + 2) continue;
    if (strutil::ToLower(name.substr(0, slug.size())) != strutil::ToLower(slug)) continue;
    if (name[slug.size()] == '-') return true;
  }
  return false;
}

// The working directory of a transcript's first lines.
// Formerly readTranscriptCwd.
std::optional<std::string> ReadTranscriptCwd(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  LineReader reader(fd, kMaxTextBytes);
  std::optional<std::string> found;
  // Gives up after 50 lines, blank and invalid ones included, so a long transcript without a
  // working directory costs little.
  for (int lines = 0; lines < 50 && !found; ++lines) {
    auto line = reader.Next();
    if (!line.ok()) break;
    std::string_view t = strutil::TrimSpace(line->text);
    if (!t.empty()) {
      auto whole = jsonscan::Whole(t);
      if (whole.ok() && whole->kind == jsonscan::Kind::Object) {
        jsonscan::Members(*whole, [&](std::string_view key, const jsonscan::Raw& v) {
          // Looks at top-level members only. A "cwd" that is not a string is passed over, and the
          // first that is a string ends the search of this line; if it is blank or over 4096
          // bytes, found stays empty and the next line gets its turn.
          if (key != "cwd" || v.kind != jsonscan::Kind::String) return true;
          std::string cwd = Trimmed(jsonscan::String(v));
          if (!cwd.empty() && cwd.size() <= 4096) found = cwd;
          return false;
        });
      }
    }
    // Tested after the text was used, so text that arrives together with the end of the file still
    // counts.
    if (line->eof) break;
  }
  ::close(fd);
  return found;
}

// The working folder the newest transcript of a folder's listing names.
std::optional<std::string> LatestCwdOf(const std::vector<SourceFile>& files) {
  const SourceFile* newest = nullptr;
  for (const SourceFile& f : files) {
    if (!strutil::HasSuffix(f.Name, ".jsonl")) continue;
    // The strict comparison keeps the earlier file on equal times, which in a name-ordered listing
    // is the first by name. If the newest transcript names no folder, older ones are not tried.
    if (newest == nullptr || f.Info.mtime > newest->Info.mtime) newest = &f;
  }
  if (newest == nullptr) return std::nullopt;
  return ReadTranscriptCwd(newest->Path);
}

}  // namespace

SourceRoots DefaultSourceRoots(std::string_view claude_home) {
  SourceRoots r;
  r.Claude = std::string(claude_home);
  if (std::string codex = env::CodexHome(); !codex.empty())
    r.Codex = pathx::Join({codex, "sessions"});
  return r;
}

Result<std::string> CanonicalizeSourceRoot(std::string_view root) {
  std::string r = Trimmed(root);
  if (r.empty()) return PathErr("stat", std::string(root), ENOENT);
  // Trimming serves only the blank test above. The path is used as given, so a folder whose name
  // ends in a space can still be found.
  std::string abs = std::string(root);
  if (!pathx::IsAbs(abs)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("sessions: absolute source root: {}", fsutil::Errno(errno));
    abs = pathx::Join({buf, abs});
  }
  int err = 0;
  auto real = RealPath(abs, &err);
  if (!real) return PathErr("lstat", abs, err);
  auto info = fsutil::Stat(*real);
  if (!info.ok()) return info.error();
  if (!info->IsDir())
    return Error::New(fmt::format("sessions: source root {} is not a directory", strutil::Quote(root)));
  return pathx::Clean(*real);
}

bool IsPathWithinSourceRoot(std::string_view root, std::string_view path) {
  // Compares spelling only and resolves no links. Under root /a/b, /a/c becomes "../c" and is
  // outside, /a/b/..x becomes "..x" and is inside, and the root itself counts as inside.
  auto rel = pathx::Rel(root, path);
  if (!rel.ok()) return false;
  const std::string& r = *rel;
  if (pathx::IsAbs(r)) return false;
  return !(r == ".." || strutil::HasPrefix(r, "../"));
}

bool OtherEntries::Lacks(const SourceFile& f, std::string_view name) const {
  const std::string_view p = f.Path;
  // The length must be exact: Dir "/p" and Name "a.jsonl" need 2 + 1 + 7 = 10 characters. It is
  // tested first, which also keeps the index of the slash in range. A file taken through a link to
  // another folder fails here, and the answer is then false whatever the name.
  const bool here = p.size() == Dir.size() + 1 + f.Name.size() && strutil::HasPrefix(p, Dir) &&
                    p[Dir.size()] == '/' && strutil::HasSuffix(p, f.Name);
  // Binary search needs Names in ascending byte order, which the sort in DirectRegularSourceFiles
  // provides.
  return here && !std::binary_search(Names.begin(), Names.end(), name);
}

Result<std::vector<SourceFile>> DirectRegularSourceFiles(std::string_view root,
                                                         OtherEntries* others) {
  ZV_ASSIGN_OR_RETURN(std::string canon, CanonicalizeSourceRoot(root));
  // Each entry is looked at through the open folder: by its full path, a
  // folder of thousands of transcripts would have the kernel walk every
  // folder above it again for each one.
  const int fd = ::open(canon.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", canon, fsutil::Errno(errno));
  std::vector<fsutil::ListedEntry> entries;
  fsutil::ListDirFd(fd, &entries);  // a read failing part way keeps what was read
  // Three things rest on this order: the order of the result, which of two names for one file is
  // kept, and the binary search over others->Names. Names is appended to, not cleared, so others
  // should come in empty.
  std::sort(entries.begin(), entries.end(),
            [](const fsutil::ListedEntry& a, const fsutil::ListedEntry& b) { return a.name < b.name; });
  std::vector<SourceFile> out;
  std::set<std::string> seen;
  for (const fsutil::ListedEntry& e : entries) {
    struct stat st {};
    std::optional<fsutil::FileInfo> li;
    // When this look fails li stays empty, and RegularSourceFile falls back to resolving the full
    // path.
    if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      li = fsutil::detail::InfoFromStat(&st, e.name);
    SourceFile f;
    std::string why;
    if (li && li->IsDir()) {
      if (others != nullptr) others->Names.push_back(e.name);
    } else if (RegularSourceFile(canon, canon, e.name, &f, li ? &*li : nullptr,
                                 others != nullptr ? &why : nullptr) == Check::Ok) {
      // With a link a.jsonl to b.jsonl in the same folder, a.jsonl comes first and is kept with
      // the path of b.jsonl; b.jsonl is then a duplicate and is dropped.
      if (seen.insert(f.Path).second) out.push_back(std::move(f));
    } else if (others != nullptr) {
      // Entries refused for lack of permission land here too, but with an empty reason, so they do
      // not reach LeftOut.
      others->Names.push_back(e.name);
      if (!why.empty() && TranscriptName(e.name))
        others->LeftOut.push_back({pathx::Join({canon, e.name}), std::move(why)});
    }
  }
  ::close(fd);
  // Moved only now because the loop above still needs canon; after an early error return Dir is
  // left as it was.
  if (others != nullptr) others->Dir = std::move(canon);
  return out;
}

std::string IrregularKind(const fsutil::FileInfo& info) {
  switch (info.mode & S_IFMT) {
    case S_IFIFO: return "a named pipe";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

Result<std::vector<SourceFile>> RecursiveRegularSourceFiles(std::string_view root,
                                                            std::vector<LeftOutEntry>* left_out) {
  ZV_ASSIGN_OR_RETURN(std::string canon, CanonicalizeSourceRoot(root));
  Walk w;
  w.root = canon;
  w.left_out = left_out;
  w.VisitDir(canon);
  // Fails only when the root itself cannot be resolved. Whether parts were unreadable is dropped
  // here; RecursiveRegularFiles reports it.
  return std::move(w.files);
}

Result<RecursiveListing> RecursiveRegularFiles(std::string_view root) {
  ZV_ASSIGN_OR_RETURN(std::string canon, CanonicalizeSourceRoot(root));
  Walk w;
  w.root = canon;
  w.VisitDir(canon);
  RecursiveListing out;
  out.Partial = w.partial;
  if (!w.files.empty()) out.Files = std::move(w.files);
  return out;
}

// "/home/me/my.app" becomes "-home-me-my-app" and "C:\w" becomes "C--w"; other characters, such as
// an underscore, stay. The mapping cannot be undone, since a dash may have been any of these.
std::string DeriveSlug(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\' || c == '/' || c == ':' || c == '.') c = '-';
  return s;
}

// The second spelling turns every byte but ASCII letters and digits into a dash: "/w/my_app" gives
// "-w-my_app" and then "-w-my-app". It works on bytes, so a two-byte UTF-8 letter becomes two
// dashes. When both spellings agree there is just one slug.
std::vector<std::string> DeriveSlugs(std::string_view path) {
  std::vector<std::string> out{DeriveSlug(path)};
  std::string second(path);
  for (char& c : second) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  if (second != out[0]) out.push_back(std::move(second));
  return out;
}

// Builds the paths in slug order without checking that the folders exist.
std::vector<std::string> ProjectSessionsDirs(std::string_view claude_home, std::string_view project) {
  std::vector<std::string> out;
  for (const std::string& slug : DeriveSlugs(project))
    out.push_back(pathx::Join({claude_home, "projects", slug}));
  return out;
}

ProjectFolders ProjectFolders::Load(std::string_view claude_home) {
  ProjectFolders f;
  f.claude_home_ = std::string(claude_home);
  // A blank home would make the path relative to the current folder, so it yields no folders at
  // all.
  if (strutil::TrimSpace(claude_home).empty()) return f;
  const std::string root = pathx::Join({f.claude_home_, "projects"});
  auto names = ListNames(root);
  if (!names.ok()) return f;
  for (const std::string& n : *names) {
    std::string dir = pathx::Join({root, n});
    auto li = fsutil::Lstat(dir);
    // Lstat again, so a link placed among the project folders is not taken for one.
    if (!li.ok() || !li->IsDir()) continue;
    f.folders_.push_back({n, std::move(dir)});
  }
  return f;
}

void ProjectFolders::ReadAll() {
  // Each task writes only to its own element and the vector does not change size, so the tasks
  // need no lock. The max is there because hardware_concurrency may return 0.
  parallel::ForEach(folders_.size(), std::max(1u, std::thread::hardware_concurrency()),
                    [&](size_t i) {
                      Folder& f = folders_[i];
                      // A folder whose cwd DirsIncludingNested has already read is not listed
                      // here; listed stays false and Files lists it afresh on request. Call
                      // ReadAll first to have the listings kept.
                      if (!f.cwd_read) {
                        auto files = DirectRegularSourceFiles(f.dir, &f.others);
                        if (files.ok()) {
                          // Must come before the move on the next line, which empties the vector
                          // it reads.
                          f.cwd = LatestCwdOf(*files);
                          f.files = std::move(*files);
                        } else {
                          f.list_err = files.error();
                        }
                        f.listed = true;
                        f.cwd_read = true;
                      }
                      // Folders without a cwd keep main_read false, yet DirsIncludingNested leaves
                      // them before it would look for the main checkout, so it still writes
                      // nothing after ReadAll.
                      if (f.cwd && !f.main_read) {
                        f.main = WorktreeMainRoot(*f.cwd);
                        f.main_read = true;
                      }
                    });
}

Result<std::vector<SourceFile>> ProjectFolders::Files(const std::string& dir) const {
  for (const Folder& f : folders_) {
    if (f.dir != dir || !f.listed) continue;
    // A listing that failed in ReadAll is answered with the same error, not tried again.
    if (f.list_err) return f.list_err;
    return f.files;
  }
  return DirectRegularSourceFiles(dir);
}

// The pointer leads into this object's own storage, so it must not outlive it. Null also covers a
// listing that failed; Files tells that case apart.
const std::vector<SourceFile>* ProjectFolders::Listed(const std::string& dir) const {
  for (const Folder& f : folders_)
    if (f.dir == dir && f.listed && !f.list_err) return &f.files;
  return nullptr;
}

const OtherEntries* ProjectFolders::Others(const std::string& dir) const {
  for (const Folder& f : folders_)
    if (f.dir == dir && f.listed && !f.list_err) return &f.others;
  return nullptr;
}

std::vector<std::string> ProjectFolders::DirsIncludingNested(std::string_view project) {
  std::vector<std::string> out = ProjectSessionsDirs(claude_home_, project);
  if (strutil::TrimSpace(claude_home_).empty() || strutil::TrimSpace(project).empty()) return out;
  const std::vector<std::string> slugs = DeriveSlugs(project);
  const size_t own = out.size();
  for (Folder& f : folders_) {
    // Searches only the project's own folders at the front, which are in the result already. The
    // iterators are taken anew each time because push_back may move the storage.
    if (std::find(out.begin(), out.begin() + own, f.dir) != out.begin() + own) continue;
    // What a folder's newest transcript names (and the worktree's main
    // checkout) is the same for every project asked about: read once.
    if (!f.cwd_read) {
      f.cwd = LatestTranscriptCwd(f.dir);
      f.cwd_read = true;
    }
    if (!f.cwd) continue;
    // Both /w/app/web and /w/app-web are named -w-app-web, so the recorded working folder decides
    // whether this one is nested in /w/app.
    if (NameCouldBeNestedUnder(f.name, slugs)) {
      if (PathWithinProjectDir(*f.cwd, project)) out.push_back(f.dir);
      continue;
    }
    if (!f.main_read) {
      f.main = WorktreeMainRoot(*f.cwd);
      f.main_read = true;
    }
    if (f.main && PathWithinProjectDir(*f.main, project)) out.push_back(f.dir);
  }
  return out;
}

std::vector<std::string> ProjectSessionsDirsIncludingNested(std::string_view claude_home,
                                                            std::string_view project) {
  return ProjectFolders::Load(claude_home).DirsIncludingNested(project);
}

Error ValidateSessionID(std::string_view id) {
  // An empty Error, as returned at the end, means the id is accepted; callers test it as a
  // condition.
  if (id.empty()) return Error::New("sessions: sessionID is empty");
  if (!ValidSessionIDText(id))
    return Error::New(fmt::format(
        "sessions: sessionID {} contains invalid characters (must match ^[a-zA-Z0-9_-]+$)",
        strutil::Quote(id)));
  return {};
}

namespace {
// Formerly resolveSessionFileInDir.
Result<std::string> ResolveSessionFileInDir(const std::string& folder, std::string_view id) {
  std::string candidate = pathx::Join({folder, std::string(id) + ".jsonl"});
  auto rel = pathx::Rel(folder, candidate);
  if (!rel.ok() || strutil::HasPrefix(*rel, ".."))
    return Error::New(fmt::format("sessions: path escape detected for sessionID {}", strutil::Quote(id)));
  // The spelled path was tested above; this tests where links lead. If either path does not
  // resolve, as with a session file not yet there, the checks are passed over and the candidate is
  // returned, so success does not mean the file exists.
  auto real_folder = RealPath(folder);
  auto real_candidate = RealPath(candidate);
  if (real_folder && real_candidate) {
    if (!pathx::IsWithin(*real_folder, *real_candidate) || *real_folder == *real_candidate)
      return Error::New(
          fmt::format("sessions: symlink escape detected for sessionID {}", strutil::Quote(id)));
    auto info = fsutil::Stat(*real_candidate);
    if (info.ok() && !info->IsRegular())
      return Error::New(
          fmt::format("sessions: unsafe session file for sessionID {}", strutil::Quote(id)));
  }
  // The path as built from folder and id, not its resolved form.
  return candidate;
}
}  // namespace

Result<std::string> ResolveSessionFilePath(std::string_view claude_home, std::string_view project,
                                           std::string_view id) {
  if (Error err = ValidateSessionID(id)) return err;
  std::string first;
  bool have_first = false;
  for (const std::string& folder : ProjectSessionsDirs(claude_home, project)) {
    // An error in one folder ends the whole lookup; later slugs are not tried.
    ZV_ASSIGN_OR_RETURN(std::string candidate, ResolveSessionFileInDir(folder, id));
    if (!have_first) {
      first = candidate;
      have_first = true;
    }
    auto info = fsutil::Stat(candidate);
    if (info.ok() && info->IsRegular()) return candidate;
  }
  // No folder holds the file, so the caller gets the path under the first slug, and opening it
  // gives an ordinary missing-file error.
  return first;
}


std::optional<std::string> LatestTranscriptCwd(std::string_view folder) {
  auto files = DirectRegularSourceFiles(folder);
  if (!files.ok()) return std::nullopt;
  return LatestCwdOf(*files);
}

std::optional<std::string> WorktreeMainRoot(std::string_view dir_in) {
  std::string dir = Trimmed(dir_in);
  // A relative path is refused, since it would be looked up from this process's current folder
  // rather than the transcript's.
  if (dir.empty() || dir.size() > 4096 || !pathx::IsAbs(dir)) return std::nullopt;
  const projectroot::Repository repo =
      projectroot::FindRepository(pathx::Clean(dir), {.max_folders = 32});
  if (repo.main_worktree.empty() || repo.main_worktree == "/") return std::nullopt;
  return repo.main_worktree;
}

bool PathWithinProjectDir(std::string_view path_in, std::string_view project_in) {
  std::string path = NormalizeCodexProjectDir(path_in);
  std::string project = NormalizeCodexProjectDir(project_in);
  if (path.empty() || project.empty()) return false;
  if (IsDriveForm(path) || IsDriveForm(project)) {
    path = strutil::ToLower(path);
    project = strutil::ToLower(project);
  }
  // The added slash keeps /w/apple out of /w/app while /w/app/web is in. Normalizing has removed
  // trailing slashes, so it cannot be doubled; a project of "/" has become empty and was refused
  // above.
  return path == project || strutil::HasPrefix(path, project + "/");
}

bool CwdWithinProject(std::string_view cwd, std::string_view project, WorktreeMemo* memo) {
  // Tried first because it needs no file access; only a miss goes on to look for a repository.
  if (PathWithinProjectDir(cwd, project)) return true;
  std::string key(cwd);
  std::string main;
  if (memo != nullptr) {
    auto it = memo->find(key);
    if (it != memo->end()) {
      main = it->second;
    } else {
      main = WorktreeMainRoot(cwd).value_or("");
      (*memo)[key] = main;
    }
  } else {
    main = WorktreeMainRoot(cwd).value_or("");
  }
  return !main.empty() && PathWithinProjectDir(main, project);
}

bool IsWorktreePath(std::string_view cwd) {
  if (cwd.empty()) return false;
  // The closing slash demands something below the folder: "/w/.claude/worktrees/fix" matches,
  // "/w/.claude/worktrees" does not.
  return strutil::Contains(strutil::ReplaceAll(cwd, "\\", "/"), "/.claude/worktrees/");
}

// ---- Codex project matching ----

std::string NormalizeCodexProjectDir(std::string_view dir) {
  std::string s = Trimmed(dir);
  if (s.empty()) return s;
  // Backslashes are turned first so that Clean sees the separators of a Windows path:
  // "C:\w\.\app\" ends as "C:/w/app". The loop that follows reduces "/" to an empty string, which
  // the comparing functions treat as no folder.
  s = pathx::Clean(strutil::ReplaceAll(s, "\\", "/"));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool SameCodexProjectDir(std::string_view a_in, std::string_view b_in) {
  std::string a = NormalizeCodexProjectDir(a_in);
  std::string b = NormalizeCodexProjectDir(b_in);
  if (a.empty() || b.empty()) return false;
  // One path in drive form is enough to compare both by Windows name rules, without regard to
  // case.
  if (IsDriveForm(a) || IsDriveForm(b)) return fsutil::EqualFoldWindowsName(a, b);
  return a == b;
}

namespace {
// Visits every "cwd" string member in document order (a member before what
// its value holds, that before the next member) until visit returns true.
// The walk keeps its own stack, so a line nested thousands deep does not
// run a helper thread out of its stack.
template <typename F>
bool SearchCwds(const jsonscan::Raw& root, F& visit) {
  struct Item {
    jsonscan::Raw value;
    bool cwd;  // visit this string, rather than look inside the value
  };
  std::vector<Item> todo{{root, false}};
  std::vector<Item> children;
  while (!todo.empty()) {
    // Copied, because the pop and the later insert would leave a reference dangling. The Raw
    // inside is only a view, so the line must outlive the walk.
    Item it = todo.back();
    todo.pop_back();
    if (it.cwd) {
      if (visit(jsonscan::String(it.value))) return true;
      continue;
    }
    children.clear();
    if (it.value.kind == jsonscan::Kind::Object) {
      jsonscan::Members(it.value, [&](std::string_view key, const jsonscan::Raw& m) {
        if (key == "cwd" && m.kind == jsonscan::Kind::String) children.push_back({m, true});
        if (m.kind == jsonscan::Kind::Object || m.kind == jsonscan::Kind::Array)
          children.push_back({m, false});
        return true;
      });
    } else if (it.value.kind == jsonscan::Kind::Array) {
      jsonscan::Elements(it.value, [&](const jsonscan::Raw& e) {
        if (e.kind == jsonscan::Kind::Object || e.kind == jsonscan::Kind::Array)
          children.push_back({e, false});
        return true;
      });
    }
    // Pushed in reverse so that the first child is popped first. For {"a":{"cwd":"/x"},"cwd":"/y"}
    // the value of "a" ends on top, and "/x" is visited before "/y".
    todo.insert(todo.end(), children.rbegin(), children.rend());
  }
  return false;
}

// Calls fn for each of the first 64 lines (not empty); fn returns true to
// stop. False when the file could not be opened or read.
template <typename F>
bool EachHeadLine(const std::string& path, F&& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  LineReader reader(fd);
  bool ok = true;
  // Empty lines are not passed to fn but do use up the count.
  for (int n = 0; n < 64; ++n) {
    auto line = reader.Next();
    if (!line.ok()) {
      // A read error gives false even when fn has already been given lines, so callers must decide
      // whether to keep what they gathered.
      ok = false;
      break;
    }
    std::string_view t = TrimNewline(line->text);
    if (!t.empty() && fn(t)) break;
    if (line->eof) break;
  }
  ::close(fd);
  return ok;
}
}  // namespace

bool CodexSessionLineMatchesProject(std::string_view line, std::string_view project) {
  auto whole = jsonscan::Whole(line);
  // A line that is not valid JSON, such as one cut off mid-write, simply does not match.
  if (!whole.ok()) return false;
  auto visit = [&](const std::string& cwd) { return SameCodexProjectDir(cwd, project); };
  return SearchCwds(*whole, visit);
}

bool CodexSessionMatchesProject(const std::string& path, std::string_view project) {
  bool matched = false;
  // The return value is not needed: a match stops the reading at once, and after a failure matched
  // is still false.
  EachHeadLine(path, [&](std::string_view line) {
    matched = CodexSessionLineMatchesProject(line, project);
    return matched;
  });
  return matched;
}

std::vector<std::string> CodexLineCwds(std::string_view line) {
  std::vector<std::string> out;
  auto whole = jsonscan::Whole(line);
  if (!whole.ok()) return out;
  auto visit = [&](const std::string& cwd) {
    // Blank values are dropped; the rest are kept as written, untrimmed, in document order and
    // with repeats.
    if (!strutil::TrimSpace(cwd).empty()) out.push_back(cwd);
    return false;
  };
  SearchCwds(*whole, visit);
  return out;
}

std::vector<std::string> CodexSessionCwds(const std::string& path) {
  // The set removes repeats across lines and leaves the result in sorted order, not in the order
  // of the transcript.
  std::set<std::string> all;
  bool ok = EachHeadLine(path, [&](std::string_view line) {
    for (std::string& c : CodexLineCwds(line)) all.insert(std::move(c));
    return false;
  });
  // A read that fails part way discards what was found, so an empty result may mean either no
  // working directory or an unreadable file.
  if (!ok) return {};
  return {all.begin(), all.end()};
}

}  // namespace zv::sessions
