/*
 * Turns the session selections of a request into a list of confirmed transcript files, and opens
 * such files for reading. ResolveScope settles on one registered project first, then confirms each
 * selected ID against it; `latest` goes to the running session when one is named, and otherwise
 * walks the project's transcripts from newest to oldest. Confirming yields a path with its device
 * and inode, and OpenConfirmed compares these with what it really opened, so confirmation has to
 * come first. Error codes steer the flow: the walk skips a refusal that carries a code, and
 * RunningSession rewords one of them. The owner check and the link resolver are process-wide and
 * replaceable.
 */
#include "core/skillevolve/scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/skillevolve/errors.h"
#include "insight/sessions/locations.h"
#include "insight/sessions/model.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/resolve.h"

namespace zv::skillevolve {

namespace {

// Wraps an errno value in a path error whose path is left empty, so the error itself names no
// file.
zv::Error OSError(const char* op, int code) { return fsutil::NewPathError(op, "", fsutil::Errno(code)); }

std::string Str(std::string_view s) { return std::string(s); }

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_nlink), S_ISREG(st.st_mode)};
}

Result<FileIdentity> IdentityAtCheck(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_NONBLOCK
  // keeps a FIFO without a writer from holding the call. Both count because the name may have
  // changed hands since the caller's lstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OSError("open", errno);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // errno is kept before close, which may overwrite it and hide why fstat failed.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return OSError("fstat", saved);
  return IdentityOf(st);
}

// A transcript found by LatestSession before it is confirmed; Mod is its modification time in
// nanoseconds and the first sort key.
struct Candidate {
  std::string ID;
  int64_t Mod = 0;
};

}  // namespace

SessionFile::~SessionFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> SessionFile::Read(char* buf, size_t n) const {
  // A signal can interrupt the read before data arrives; that EINTR is retried here and does not
  // reach callers. The count returned may be smaller than n, so a caller that wants more has to
  // loop, as RecordedElsewhere does.
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return OSError("read", errno);
  }
}

// Hands out a reference to one static function object, so assigning through it changes the check
// for later OpenConfirmed calls in the whole process. The default compares with the effective user
// ID, and does so first: a file of uid 0 passes when the process itself runs as root and is
// refused otherwise.
OwnerCheck& OwnedByCurrentUserFn() {
  static OwnerCheck fn = [](int, uint32_t uid) -> OwnerVerdict {
    if (uid == static_cast<uint32_t>(::geteuid())) return {true, ""};
    if (uid == 0) return {false, "the root account"};
    return {false, "another account"};
  };
  return fn;
}

LinkResolver& ResolveLinksFn() {
  static LinkResolver fn = [](const std::string& p) { return fsutil::Realpath(p); };
  return fn;
}

Result<ResolvedProject> ResolveProject(const ctx::Context& ctx, const std::string& project,
                                       const std::string& working_dir, const std::string& home) {
  if (home.empty()) return MakeError(kCodeInvalidRequest, "the Zolvane home is not resolved");
  // A given name settles the matter: when its lookup fails, the working directory is not tried
  // instead.
  if (!project.empty()) {
    auto e = projectregistry::GetByNameFrom(ctx, home, project);
    if (!e.ok()) {
      // Cancellation is reported as itself, since the lookup may have failed only because the
      // context ended.
      if (ctx.Done()) return ctx.Err();
      return MakeError(kCodeScopeDenied, "project " + Q(project) +
                                             " is not a single registered Zolvane project; register it with zv "
                                             "projects add");
    }
    return ResolvedProject{*e, "name"};
  }
  auto list = projectregistry::ListFrom(ctx, home);
  if (!list.ok()) {
    if (ctx.Done()) return ctx.Err();
    std::string why = errors::Is(list.error(), projectregistry::ErrCorruptRegistry())
                          ? "the registry is not valid"
                          : ErrKind(list.error());
    return MakeError(kCodeReadFailed, "read the project registry: " + why);
  }
  const projectregistry::Entry* best = nullptr;
  if (!working_dir.empty()) {
    for (const auto& e : *list) {
      if (e.Dir.empty() || !sessions::IsPathWithinSourceRoot(e.Dir, working_dir)) continue;
      // The deepest project wins when registered directories nest: with /w/a and /w/a/b, a working
      // directory of /w/a/b/c lies in both and /w/a/b is taken. On equal length the earlier entry
      // stays. best points into list, so the entry is copied out on return.
      if (!best || e.Dir.size() > best->Dir.size()) best = &e;
    }
  }
  if (!best)
    return MakeError(kCodeScopeDenied,
                     "the working directory is not inside a registered project; pass --project <name> "
                     "(sessions are never scanned across projects)");
  return ResolvedProject{*best, "working-directory"};
}

Result<ConfirmedSession> ConfirmSession(const std::string& claude_home, const std::string& id,
                                        const projectregistry::Entry& project) {
  // ValidateSessionID returns an error, so a true result means the ID is bad. This runs first
  // because the ID is used next to build a file path.
  if (sessions::ValidateSessionID(id))
    return MakeError(kCodeInvalidRequest, "session ID " + Q(ShortenID(id)) + " is not valid");
  auto path = sessions::ResolveSessionFilePath(claude_home, project.Dir, id);
  if (!path.ok())
    return MakeError(kCodeScopeDenied, "session " + id + " resolves outside the project's session directory");
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link shows up as a link and is turned away by
  // the regular-file test below.
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return MakeError(kCodeSessionNotFound, "session " + id + " is not in project " + project.Name +
                                                 "; sessions of other projects are out of scope");
    return MakeError(kCodeReadFailed, "inspect session " + id + ": " + ErrKind(OSError("lstat", errno)));
  }
  if (!S_ISREG(st.st_mode))
    return MakeError(kCodeScopeDenied, "session " + id + " is not a regular file; links and special files are refused");
  // lstat judged only the last component; a directory further up may still be a link that leads
  // elsewhere. Both sides are resolved before comparing, so a Claude home that is itself reached
  // through a link still contains its own sessions.
  auto home_real = fsutil::Realpath(claude_home);
  if (!home_real.ok()) return MakeError(kCodeReadFailed, "resolve the Claude home: " + ErrKind(home_real.error()));
  auto real = fsutil::Realpath(*path);
  if (!real.ok() || !pathx::IsWithin(*home_real, *real))
    return MakeError(kCodeScopeDenied, "session " + id + " is not stored under the current user's Claude home");
  auto ident = IdentityAtCheck(*path);
  if (!ident.ok()) return MakeError(kCodeReadFailed, "inspect session " + id + ": " + ErrKind(ident.error()));
  return ConfirmedSession{id, *path, *ident};
}

Result<SessionFile> OpenConfirmed(const ConfirmedSession& s) {
  int fd = ::open(s.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return MakeError(kCodeReadFailed, "open session " + s.ID + ": " + ErrKind(OSError("open", errno)));
  // The descriptor gets its owner before the first check, so each refusal below closes it on
  // return.
  SessionFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return MakeError(kCodeScopeDenied, "session " + s.ID + " changed after it was checked; it was not read");
  // The values come from the open descriptor, not from the path, so they describe the very file
  // that will be read. Device and inode must both match, as an inode number is unique only within
  // one device.
  FileIdentity now = IdentityOf(st);
  if (!now.Regular || now.Volume != s.Ident.Volume || now.Index != s.Ident.Index)
    return MakeError(kCodeScopeDenied, "session " + s.ID + " changed after it was checked; it was not read");
  if (now.Links != 1)
    return MakeError(kCodeScopeDenied, "session " + s.ID + " has more than one hard link; a linked session file is refused");
  OwnerVerdict v = OwnedByCurrentUserFn()(fd, static_cast<uint32_t>(st.st_uid));
  if (!v.Owned)
    return MakeError(kCodeNotOwner, "session " + s.ID + " is not owned by the current user (owner: " + v.Description +
                                        "); it was not read");
  // Reads block from here on: the descriptor was opened non-blocking only
  // so that a pipe put in the file's place could not hang the check.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

bool WithinProject(const std::string& project_dir, const std::string& recorded) {
  // Absolute POSIX paths are the recorded form on this platform; relative
  // ones are never taken for the project's.
  if (!pathx::IsAbs(recorded)) return false;
  // Clean removes . and .. by text alone, so /p/../q is compared as /q and does not pass for
  // something under /p.
  std::string clean = pathx::Clean(recorded);
  if (sessions::IsPathWithinSourceRoot(project_dir, clean)) return true;
  // The project may be registered through a link while the session recorded the real path. With
  // /u/p linking to /data/p, a recorded /data/p/src fails the first test and passes this one. When
  // the resolver fails, the first answer stands.
  auto resolved = ResolveLinksFn()(project_dir);
  if (resolved.ok() && *resolved != project_dir) return sessions::IsPathWithinSourceRoot(*resolved, clean);
  return false;
}

// The first line that yields a working directory decides alone, and later lines are not looked at.
// When no line in the part read has one, the answer is false, so a session without a recorded
// directory stays eligible.
Result<bool> RecordedElsewhere(const ConfirmedSession& s, const std::string& project_dir) {
  ZV_ASSIGN_OR_RETURN(SessionFile f, OpenConfirmed(s));
  std::string data;
  char buf[4096];
  while (data.size() < 1048576) {
    // The min keeps the last read from passing the cap, so a size equal to the cap tells the loop
    // below that the final line may be cut.
    auto n = f.Read(buf, std::min<size_t>(sizeof buf, 1048576 - data.size()));
    if (!n.ok() || *n == 0) break;
    data.append(buf, *n);
  }
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) {
      if (data.size() >= 1048576) break;  // a cut last line is not judged
      nl = data.size();
    }
    std::string_view line = strutil::TrimSpace(std::string_view(data).substr(pos, nl - pos));
    pos = nl + 1;
    std::string cwd = sessions::ExtractWorkspaceContext(line).Cwd;
    if (!cwd.empty()) return !WithinProject(project_dir, cwd);
  }
  return false;
}

Result<ConfirmedSession> LatestSession(const std::string& claude_home, const projectregistry::Entry& project) {
  std::vector<Candidate> cands;
  std::set<std::string> seen;
  for (const std::string& dir : sessions::ProjectSessionsDirs(claude_home, project.Dir)) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      // A candidate directory that does not exist is normal and simply adds nothing.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return MakeError(kCodeReadFailed, "list the project's sessions: " + ErrKind(OSError("opendir", errno)));
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() <= 6 || name.substr(name.size() - 6) != ".jsonl") continue;
      std::string id = name.substr(0, name.size() - 6);
      if (sessions::ValidateSessionID(id)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      // The same ID can turn up in more than one directory; the first find counts, and
      // ConfirmSession later works out the path on its own.
      if (!seen.insert(id).second) continue;
      // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns become 2000000005 and
      // files written within the same second still sort apart.
      cands.push_back({id, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    ::closedir(d);
  }
  if (cands.empty()) return MakeError(kCodeSessionNotFound, "the selected project has no sessions");
  // Newest first, and the greater ID first on equal times, so the pick does not depend on the
  // order readdir gives.
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Mod != b.Mod) return a.Mod > b.Mod;
    return a.ID > b.ID;
  });
  int skipped = 0;
  for (const Candidate& c : cands) {
    auto s = ConfirmSession(claude_home, c.ID, project);
    if (!s.ok()) {
      // A refusal with a code concerns this one session, so the walk goes on to the next older
      // one; an error without a code ends it.
      if (CodeOf(s.error()).empty()) return s.error();
      ++skipped;
      continue;
    }
    auto elsewhere = RecordedElsewhere(*s, project.Dir);
    if (!elsewhere.ok()) {
      if (CodeOf(elsewhere.error()).empty()) return elsewhere.error();
      ++skipped;
      continue;
    }
    if (*elsewhere) {
      ++skipped;
      continue;
    }
    return *s;
  }
  return MakeError(kCodeSessionNotFound,
                   "the selected project has no session that passes the consent checks (" + std::to_string(skipped) +
                       " skipped: recorded in another project, not owned by the current user, or not readable)");
}

Result<ConfirmedSession> RunningSession(const std::string& claude_home, const std::string& id,
                                        const projectregistry::Entry& project) {
  auto s = ConfirmSession(claude_home, id, project);
  // Only the not-found case is replaced, with advice on how to point at the right project or home;
  // other errors pass through as they are.
  if (!s.ok() && CodeOf(s.error()) == kCodeSessionNotFound)
    return MakeError(kCodeSessionNotFound,
                     "the running Claude Code session " + ShortenID(id) + " has no transcript in project " +
                         project.Name +
                         " under the Claude home (ZOLVANE_CLAUDE_HOME, else CLAUDE_CONFIG_DIR, else ~/.claude); "
                         "when the session runs in a worktree or subfolder that is not registered, run zv projects "
                         "add <session working directory> and retry with --project <name>; otherwise point "
                         "ZOLVANE_CLAUDE_HOME at the session's config home, or pass --session <id> of a session of "
                         "this project");
  return s;
}

Result<Scope> ResolveScope(const ctx::Context& ctx, const CollectRequest& req) {
  if (req.Sessions.empty())
    return MakeError(kCodeInvalidRequest,
                     "select a session with --session <id|latest>; no session is read without an explicit selection");
  // Counted before duplicates are dropped, so a repeated ID uses up the limit too.
  if (static_cast<int>(req.Sessions.size()) > kMaxSessions)
    return MakeError(kCodeInvalidRequest, "at most " + std::to_string(kMaxSessions) +
                                              " sessions may be selected in one run (got " +
                                              std::to_string(req.Sessions.size()) + ")");
  if (req.ClaudeHome.empty()) return MakeError(kCodeInvalidRequest, "the Claude home is not resolved");
  ZV_ASSIGN_OR_RETURN(ResolvedProject project, ResolveProject(ctx, req.Project, req.WorkingDir, req.Home));
  Scope scope;
  scope.Project = project.Entry;
  scope.ProjectSource = project.Source;
  scope.Selection = "explicit";
  std::set<std::string> seen;
  for (const std::string& raw : req.Sessions) {
    if (ctx.Done()) return ctx.Err();
    std::string sel = Str(strutil::TrimSpace(raw));
    if (sel == "latest") {
      // Tested on the raw list, so giving `latest` twice is refused as well.
      if (req.Sessions.size() > 1)
        return MakeError(kCodeInvalidRequest, "--session latest cannot be combined with other sessions");
      std::string running = Str(strutil::TrimSpace(req.RunningSession));
      Result<ConfirmedSession> s = running.empty() ? LatestSession(req.ClaudeHome, scope.Project)
                                                   : RunningSession(req.ClaudeHome, running, scope.Project);
      scope.Selection = running.empty() ? "latest-in-project" : "running-session";
      if (!s.ok()) return s.error();
      scope.Sessions.push_back(*s);
      continue;
    }
    // A repeated ID is dropped after trimming, so it is confirmed and listed once.
    if (!seen.insert(sel).second) continue;
    ZV_ASSIGN_OR_RETURN(ConfirmedSession s, ConfirmSession(req.ClaudeHome, sel, scope.Project));
    scope.Sessions.push_back(std::move(s));
  }
  return scope;
}

}  // namespace zv::skillevolve
