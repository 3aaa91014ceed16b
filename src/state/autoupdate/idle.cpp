/*
 * Answers whether a project is in use, from two independent sources: session marker files and
 * git's own status. ProjectHasLiveSession and PruneStaleHeartbeats walk the same two levels,
 * folders and then markers, through the same helpers, so what one counts as live the other keeps.
 * The file's modification time is tested first, and only a marker that passes is opened and judged
 * by its own timestamp. GitTreeState runs git as a child process and reduces its output and exit
 * to one word.
 */
#include "state/autoupdate/idle.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/resolve.h"
#include "platform/procx/procx.h"

namespace zv::autoupdate {
namespace {

using std::chrono::nanoseconds;

constexpr size_t kMarkerCap = 65536;
constexpr size_t kScanLimit = 512;
constexpr std::chrono::minutes kFutureTolerance{5};
// Added to max_age in the modification time test, so that test drops only files clearly too old;
// closer cases are settled by the timestamp inside.
constexpr std::chrono::minutes kMtimeSlack{5};
constexpr size_t kGitErrKept = 8192;

// The paths of the entries of dir that keep accepts, in name order; a
// missing folder has none. what names the folder in an error.
template <typename Keep>
Result<std::vector<std::string>> ListedPaths(const std::string& dir, std::string_view what,
                                             Keep keep) {
  fsutil::ListOptions opts;
  opts.by_name = true;
  opts.typed = true;
  auto entries = fsutil::ListDir(dir, opts);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return std::vector<std::string>{};
    return Errorf("read {}: {}", what, entries.error());
  }
  std::vector<std::string> out;
  for (const fsutil::ListedEntry& e : *entries)
    if (keep(e)) out.push_back(pathx::Join({dir, e.name}));
  return out;
}

// A symbolic link has its own entry type, so a link to a folder is left out here.
Result<std::vector<std::string>> HeartbeatHashDirs(const std::string& dir) {
  return ListedPaths(dir, "heartbeats dir", [](const fsutil::ListedEntry& e) { return e.type == DT_DIR; });
}

Result<std::vector<std::string>> MarkerFiles(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> out,
                      ListedPaths(dir, "heartbeat dir", [](const fsutil::ListedEntry& e) {
                        return e.type == DT_REG && strutil::HasSuffix(e.name, ".json");
                      }));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> ReadBounded(const std::string& path) {
  auto f = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!f.ok()) return f.error();
  // Asks for one byte over the cap so that an oversized file shows itself: 65536 bytes pass, while
  // 65537 are refused instead of being cut and decoded as if whole.
  auto bytes = f->ReadAll(kMarkerCap + 1);
  if (!bytes.ok()) return bytes.error();
  if (bytes->size() > kMarkerCap) return Errorf("heartbeat marker exceeds {} bytes", kMarkerCap);
  return bytes;
}

// Fills what decodes; false when anything failed.
bool DecodeMarker(const std::string& text, Marker& m) {
  auto doc = json::Decode(text);
  if (!doc.ok() || !doc->is_object()) return false;
  bool ok = true;
  // An absent or null key leaves its field empty and is no failure. A value of another type fails
  // the marker, yet the remaining keys are still read, so a usable cwd survives in a malformed
  // marker.
  auto text_of = [&](const char* key, std::string* out) {
    const json::Value* v = doc->Get(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_string()) {
      *out = v->as_string();
    } else {
      ok = false;
    }
  };
  text_of("cwd", &m.CWD);
  text_of("session_id", &m.SessionID);
  text_of("runtime", &m.Runtime);
  std::string updated;
  text_of("updated_at", &updated);
  // A missing updated_at arrives here as an empty string, which is no RFC 3339 time, so such a
  // marker is malformed.
  auto t = timefmt::ParseRFC3339(updated);
  if (!t.ok()) return false;
  m.UpdatedAt = *t;
  return ok;
}

// Nothing comes back only when the path is gone, cannot be inspected or is no regular file. A file
// that is there but cannot be read or decoded still yields a marker, dated by its modification
// time.
std::optional<Marker> ReadMarker(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok() || !info->IsRegular()) return std::nullopt;
  Marker m;
  m.Path = path;
  auto bytes = ReadBounded(path);
  if (!bytes.ok() || !DecodeMarker(*bytes, m)) {
    m.Malformed = true;
    m.UpdatedAt = info->mtime;
  }
  return m;
}

// With a max_age of 30 minutes a file must be more than 35 minutes old to be stale. A file that
// cannot be inspected is not stale, which leaves the decision to ReadMarker.
bool StaleByMtime(const std::string& path, Time now, nanoseconds max_age) {
  auto info = fsutil::Lstat(path);
  return info.ok() && now - info->mtime > max_age + kMtimeSlack;
}

bool MarkerLive(const Marker& m, Time now, nanoseconds max_age) {
  const nanoseconds age = now - m.UpdatedAt;
  return age <= max_age && age >= -nanoseconds(kFutureTolerance);
}

// Falls back on the cleaned text when the path does not resolve, for instance because the
// session's folder has since been deleted.
std::string CanonicalPath(const std::string& p) {
  auto real = fsutil::Realpath(p);
  return real.ok() ? *real : pathx::Clean(p);
}

// Case-sensitive with "/", as the file systems here are; a base that is the
// root keeps its one slash.
bool PathWithin(const std::string& path, const std::string& base) {
  // The slash keeps siblings apart: "/work/app2" does not lie within "/work/app", but
  // "/work/app/src" does.
  const std::string prefix = strutil::HasSuffix(base, "/") ? base : base + "/";
  return strutil::HasPrefix(path, prefix);
}

bool MarkerMatchesProject(const std::string& project, const Marker& m) {
  const std::string_view cwd = strutil::TrimSpace(m.CWD);
  if (cwd.empty() || !pathx::IsAbs(cwd)) return true;
  const std::string session = pathx::Clean(CanonicalPath(std::string(cwd)));
  const std::string proj = pathx::Clean(project);
  // Both directions count: a session in "/work" may touch "/work/app", and so may one in
  // "/work/app/src".
  return session == proj || PathWithin(session, proj) || PathWithin(proj, session);
}

// rmdir refuses a folder that still has entries, so ignoring its result leaves folders with
// remaining files in place.
void RemoveIfEmptyDir(const std::string& dir) { (void)::rmdir(dir.c_str()); }

}  // namespace

const Error& ErrHeartbeatScanLimit() {
  static const Error e = Error::Sentinel("session heartbeat scan limit reached");
  return e;
}

const Error& ErrGitStatusTimedOut() {
  static const Error e = Error::Sentinel("git status timed out");
  return e;
}

Result<LiveSessions> ProjectHasLiveSession(const std::string& heartbeats_dir,
                                           const std::string& project_dir, Time now,
                                           nanoseconds max_age) {
  // The project is resolved once up front, as each marker's directory is too, so that two
  // spellings through links compare equal.
  auto project = fsutil::Realpath(project_dir);
  if (!project.ok()) return Errorf("resolve project dir: {}", project.error());
  auto dirs = HeartbeatHashDirs(heartbeats_dir);
  if (!dirs.ok()) return dirs.error();
  LiveSessions out;
  size_t read = 0;
  for (const std::string& dir : *dirs) {
    auto files = MarkerFiles(dir);
    if (!files.ok()) return files.error();
    for (const std::string& file : *files) {
      // Skipped before the counter, so old files left behind do not use up the scan limit.
      if (StaleByMtime(file, now, max_age)) continue;
      // Tested before a further read: exactly 512 fresh markers finish normally, and a 513th ends
      // the scan. Matches found by then already prove a live session; without one the answer is
      // unknown, hence an error and not "not live".
      if (read == kScanLimit) {
        if (!out.Matches.empty()) {
          out.Live = true;
          return out;
        }
        return ErrHeartbeatScanLimit();
      }
      ++read;
      std::optional<Marker> m = ReadMarker(file);
      if (m && MarkerLive(*m, now, max_age) && MarkerMatchesProject(*project, *m))
        out.Matches.push_back(std::move(*m));
    }
  }
  out.Live = !out.Matches.empty();
  return out;
}

Result<int> PruneStaleHeartbeats(const std::string& heartbeats_dir, Time now, nanoseconds max_age) {
  // Lstat does not follow a link, so a heartbeats path that is itself a link fails the directory
  // test below and nothing behind it is deleted.
  auto info = fsutil::Lstat(heartbeats_dir);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return 0;
    return Errorf("inspect heartbeats dir: {}", info.error());
  }
  if (!info->IsDir()) return Errorf("heartbeats dir {} is not a real directory", heartbeats_dir);
  auto dirs = HeartbeatHashDirs(heartbeats_dir);
  if (!dirs.ok()) return dirs.error();
  int removed = 0;
  std::vector<Error> failures;
  for (const std::string& dir : *dirs) {
    auto files = MarkerFiles(dir);
    if (!files.ok()) {
      // One folder that cannot be listed does not stop the others; its error is joined with the
      // rest at the end.
      failures.push_back(files.error());
      continue;
    }
    for (const std::string& file : *files) {
      if (!StaleByMtime(file, now, max_age)) {
        std::optional<Marker> m = ReadMarker(file);
        // A recent modification time is not enough to keep a marker: one whose own timestamp is
        // past max_age, or more than 5 minutes ahead of now, is removed as well.
        if (!m || MarkerLive(*m, now, max_age)) continue;
      }
      // A file that vanished in the meantime counts as removed, since the wanted result is
      // reached.
      if (::unlink(file.c_str()) == 0 || errno == ENOENT) {
        ++removed;
      } else {
        // Saved at once, because the calls that build the error could overwrite errno.
        const int code = errno;
        failures.push_back(Errorf("remove stale heartbeat: {}",
                                  fsutil::NewPathError("remove", file, fsutil::Errno(code))));
      }
    }
    RemoveIfEmptyDir(dir);
  }
  if (failures.empty()) return removed;
  std::vector<std::string> lines;
  for (const Error& e : failures) lines.push_back(e.Message());
  return Error::Wrapping(strutil::Join(lines, "\n"), failures);
}

std::vector<std::string> WithoutGitEnv(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const std::string& entry : environ) {
    const std::string name = entry.substr(0, entry.find('='));
    // Variables such as GIT_DIR or GIT_WORK_TREE would point git at another repository than the
    // one in dir.
    if (!strutil::HasPrefix(strutil::ToUpper(name), "GIT_")) out.push_back(entry);
  }
  return out;
}

Result<std::string> GitTreeState(const ctx::Context& ctx, const std::string& dir,
                                 std::chrono::milliseconds limit) {
  auto git = procx::LookPath("git");
  if (!git.ok()) return std::string("git_unavailable");
  procx::RunSpec spec;
  spec.program = *git;
  spec.args = {"-C", dir, "status", "--porcelain=v1", "--untracked-files=normal"};
  std::vector<std::string> environ = WithoutGitEnv(env::Environ());
  // Turning off optional locks keeps status from writing a refreshed index beside a user's own git
  // command. The C locale keeps messages in English, which the "not a git repository" test below
  // relies on.
  for (const char* extra : {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "LC_ALL=C", "LANGUAGE=C"})
    environ.push_back(extra);
  spec.env = std::move(environ);
  spec.timeout = limit;
  // Only whether git printed anything matters; its listing is never kept.
  bool changed = false;
  std::string err;
  spec.on_output = [&](procx::OutputStream stream, std::string_view chunk) {
    if (stream == procx::OutputStream::Stdout) {
      if (!strutil::TrimSpace(chunk).empty()) changed = true;
      return;
    }
    // Error output past 8192 bytes is dropped, but the callback goes on accepting chunks.
    if (err.size() < kGitErrKept) err.append(chunk.substr(0, kGitErrKept - err.size()));
  };
  auto out = procx::Run(ctx, spec);
  // Tested before the run's own result, so that a cancelled caller sees its context's error and
  // not the failure that the cancellation caused.
  if (Error e = ctx.Err()) return Errorf("git status {}: {}", dir, e);
  if (!out.ok()) {
    // The program was found above but can be gone by the time it is started.
    if (fsutil::ErrnoOf(out.error()) == ENOENT) return std::string("git_unavailable");
    return Errorf("git status {}: {}", dir, out.error());
  }
  if (out->timed_out) return Errorf("git status {}: {}", dir, ErrGitStatusTimedOut());
  if (out->ok()) return std::string(changed ? "dirty" : "clean");
  const std::string trimmed(strutil::TrimSpace(err));
  // Git exits with 128 for fatal errors in general, so the message must match too.
  if (out->exit_code == 128 &&
      strutil::ToLower(trimmed).find("not a git repository") != std::string::npos)
    return std::string("not_git");
  return Errorf("git status {}: {}: {}", dir,
                Error::New(procx::DescribeExit(*out, limit)), trimmed);
}

}  // namespace zv::autoupdate
