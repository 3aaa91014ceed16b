/*
 * Finds the projects a user has worked in from the session records that Claude Code, Codex, Grok,
 * OpenCode and Cursor keep on disk. DiscoverActivity runs one scanner per tool, in order, and each
 * appends raw observations to a shared list: a folder, a runtime, a session count and a time.
 * Aggregate then maps each folder to its project with ProjectRoot and sums the counts by project
 * and runtime. Records that cannot be read or parsed are skipped, so a damaged store costs only
 * its own entries. Cancelling the context gives an empty result. The home folder and slug root can
 * be overridden by tests, under one mutex.
 */
#include "core/projects/activity.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "install/harnessconfig/url.h"
#include "platform/projectroot/repository.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "insight/sessions/sessions.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::projects {
namespace {

constexpr int kClaudeProjectLimit = 2000;
constexpr int kWalkFileLimit = 20000;
constexpr size_t kFirstRecordBytes = 1048576;
constexpr int kRepoSearchFolders = 12;
// Each step of the slug search uses up one part, so this also bounds its recursion depth.
constexpr size_t kSlugMaxParts = 64;
// The slashes on both sides make a marker match whole folder names only, so "/w/my.worktrees/x"
// does not count.
constexpr const char* kWorktreeMarkers[] = {"/.claude/worktrees/", "/.codex/worktrees/",
                                            "/.grok/worktrees/", "/.worktrees/"};

// The test seams, guarded by g_seam_mu. Function-local statics: strings at
// namespace scope would run an initialiser at every start-up.
std::mutex g_seam_mu;
struct Seams {
  // Unset means HOME is read; a set but empty string is still an override.
  std::optional<std::string> homeOverride;
  std::string slugRoot = "/";
};
// Formerly `seams`.
Seams& SharedSeams() {
  static Seams s;
  return s;
}

// Formerly homeDir.
std::string HomeDir() {
  {
    std::lock_guard<std::mutex> l(g_seam_mu);
    const auto& home = SharedSeams().homeOverride;
    if (home) return *home;
  }
  const std::optional<std::string> h = env::Lookup("HOME");
  return h ? pathx::Clean(*h) : "";
}

// Returns a copy made under the lock, so a search keeps one root even if a test swaps it
// meanwhile.
std::string SlugRoot() {
  std::lock_guard<std::mutex> l(g_seam_mu);
  return SharedSeams().slugRoot;
}

ActivityTime MtimeOf(const fsutil::FileInfo& fi) { return fi.mtime; }

bool IsDirFollow(const std::string& p) {
  // stat follows links, so a project reached through a linked folder still counts as a folder.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that cannot be read has no names here.
// Formerly listNames.
std::vector<std::string> ListNames(const std::string& dir) {
  auto names = fsutil::ListDirNames(dir, {.by_name = true, .keep_partial = true});
  return names.ok() ? std::move(*names) : std::vector<std::string>{};
}

// The repository a folder's work belongs to: a linked worktree's main one,
// and for a submodule the checkout holding it.
// Formerly enclosingRepository.
std::optional<std::string> EnclosingRepository(const std::string& start, const std::string& home) {
  const projectroot::Repository repo = projectroot::FindRepository(
      start, {.stop = home,
              .max_folders = kRepoSearchFolders,
              .follow_links = true,
              .worktree_files_only = true});
  if (repo.root.empty()) return std::nullopt;
  // Git puts a ".git" file, not a folder, in linked worktrees and submodules. For these the main
  // checkout is reported, so their work is counted with it.
  if (repo.entry == projectroot::GitEntry::kFile) return repo.main_worktree;
  return repo.root;
}

// What one scanner saw, before any mapping to a project. The folder may be empty or relative, as
// Aggregate drops those. A default time is the epoch and stands for an unknown one.
struct Observation {
  std::string dir;
  std::string runtime;
  int64_t sessions = 0;
  ActivityTime last{};
};

// Regular files below root whose names end in suffix, links never followed,
// at most kWalkFileLimit of them.
// Formerly walkFiles.
void WalkFiles(const ctx::Context& ctx, const std::string& root, std::string_view suffix,
               const std::function<void(const std::string&, const fsutil::FileInfo&)>& fn) {
  // An empty root means the tool's location is unknown; joining names to it would search relative
  // to the working directory.
  if (root.empty()) return;
  int passed = 0;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    if (ctx.Done() || passed >= kWalkFileLimit) return;
    const std::string dir = stack.back();
    stack.pop_back();
    std::vector<std::string> names = ListNames(dir);
    // Depth first in name order: push in reverse.
    std::vector<std::string> subdirs;
    for (const std::string& n : names) {
      const std::string p = pathx::Join({dir, n});
      auto fi = fsutil::Lstat(p);
      // Skipping links keeps the walk inside root and free of link cycles.
      if (!fi.ok() || fi->IsSymlink()) continue;
      if (fi->IsDir()) {
        subdirs.push_back(p);
        continue;
      }
      if (!strutil::HasSuffix(n, suffix)) continue;
      // Checked again for each file, since a single folder may hold more files than the limit.
      // Only files passed to fn count towards it, not folders or other suffixes.
      if (ctx.Done() || passed >= kWalkFileLimit) return;
      ++passed;
      fn(p, *fi);
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(*it);
  }
}

// The first JSON value of a file, read within kFirstRecordBytes: a
// line-delimited log's first line, or a whole small document.
// Formerly decodeFirstRecord.
std::optional<json::Value> DecodeFirstRecord(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe; the check on the open descriptor then
  // refuses everything but a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fsutil::File f(fd, path);
  auto st = f.Stat();
  if (!st.ok() || !st->IsRegular()) return std::nullopt;
  auto bytes = f.ReadAll(kFirstRecordBytes);
  if (!bytes.ok()) return std::nullopt;
  std::string_view text = *bytes;
  // The whole text is tried first, which suits a document spread over several lines. A log with
  // several records fails that and falls back to its first line. A first line that does not end
  // within the bytes read yields nothing.
  if (auto whole = json::Decode(text); whole.ok()) return std::move(*whole);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto first = json::Decode(text.substr(0, nl));
  if (!first.ok()) return std::nullopt;
  return std::move(*first);
}

std::string MemberText(const json::Value& v, std::string_view key) {
  // A missing member and one that is not a string both give "", so callers have one case to test.
  const json::Value* m = v.Get(key);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

// Entries of folder whose names end in suffix, and their latest time.
// Formerly countFiles.
std::pair<int64_t, ActivityTime> CountFiles(const std::string& folder, std::string_view suffix) {
  int64_t n = 0;
  ActivityTime last{};
  for (const std::string& name : ListNames(folder)) {
    // An empty suffix matches every name. Folders and links count too, as only the name is tested,
    // and with no match the result is 0 and the epoch.
    if (!strutil::HasSuffix(name, suffix)) continue;
    auto fi = fsutil::Lstat(pathx::Join({folder, name}));
    if (!fi.ok()) continue;
    ++n;
    last = std::max(last, MtimeOf(*fi));
  }
  return {n, last};
}

// Sub-folders that are folders themselves, not links to folders.
std::vector<std::pair<std::string, fsutil::FileInfo>> RealSubdirs(const std::string& dir) {
  std::vector<std::pair<std::string, fsutil::FileInfo>> out;
  if (dir.empty()) return out;
  for (const std::string& n : ListNames(dir)) {
    auto fi = fsutil::Lstat(pathx::Join({dir, n}));
    if (fi.ok() && fi->IsDir() && !fi->IsSymlink()) out.emplace_back(n, *fi);
  }
  return out;
}

void ScanClaude(const ctx::Context& ctx, const std::string& home, std::vector<Observation>& out) {
  if (home.empty()) return;
  auto found = sessions::DiscoverProjectsLimit(ctx, home, kClaudeProjectLimit);
  if (!found.ok()) return;
  for (const sessions::Discovered& d : *found) {
    // The slug names the log folder under projects, and each .jsonl file in it counts as one
    // session; the project path itself comes from discovery.
    auto [n, last] = CountFiles(pathx::Join({home, "projects", d.Slug}), ".jsonl");
    out.push_back({d.Dir, std::string(runtimeinfo::kClaudeCode), n, last});
  }
}

void ScanCodex(const ctx::Context& ctx, const std::string& root, std::vector<Observation>& out) {
  WalkFiles(ctx, root, ".jsonl", [&](const std::string& path, const fsutil::FileInfo& fi) {
    auto rec = DecodeFirstRecord(path);
    // Only a log that opens with a session_meta record is counted, because that record carries the
    // working folder. One file is one session, dated by its modification time.
    if (!rec || !rec->is_object() || MemberText(*rec, "type") != "session_meta") return;
    const json::Value* payload = rec->Get("payload");
    if (payload == nullptr || !payload->is_object()) return;
    out.push_back({MemberText(*payload, "cwd"), std::string(runtimeinfo::kCodex), 1, MtimeOf(fi)});
  });
}

void ScanGrok(const std::string& root, std::vector<Observation>& out) {
  for (const auto& [name, info] : RealSubdirs(root)) {
    // The folder's name is the project path in escaped form, so "%2Fw%2Fapp" stands for "/w/app".
    // A name that does not decode is skipped.
    auto dir = harnessconfig::Unescape(name, false);
    if (!dir.ok()) continue;
    // With the empty suffix, each entry in the folder counts as a session.
    auto [n, last] = CountFiles(pathx::Join({root, name}), "");
    out.push_back({*dir, std::string(runtimeinfo::kGrok), n, last});
  }
}

void ScanOpenCode(const ctx::Context& ctx, const std::string& storage, std::vector<Observation>& out) {
  if (storage.empty()) return;
  // Session ids taken from the database. The database is read first, so a session that also has a
  // JSON file is counted once.
  std::set<std::string> seen;
  const std::string db_path = pathx::Join({pathx::Dir(storage), "opencode.db"});
  if (auto st = fsutil::Stat(db_path); st.ok() && st->IsRegular()) {
    sqlitedb::OpenOptions opts;
    // The database belongs to another program that may be running: it is opened read-only, and the
    // wait for its locks ends after two seconds. If opening or querying fails, the JSON files
    // below are still read.
    opts.read_only = true;
    opts.no_follow = false;
    opts.busy_timeout_ms = 2000;
    auto db = sqlitedb::DB::Open(db_path, opts);
    if (db.ok() && !db->Exec("PRAGMA query_only = 1")) {
      auto rows = db->Query("SELECT id, directory, time_updated FROM session", {});
      if (rows.ok()) {
        (void)sqlitedb::ForEachRow(*rows, [&](sqlitedb::Stmt& r) -> Error {
          if (ctx.Done()) return ctx.Err();
          auto id = r.OptText(0);
          auto dir = r.OptText(1);
          // A row without an id or folder is left out before its id is recorded, so a JSON file
          // for the same session can still count.
          if (!id || !dir) return Error();
          ActivityTime last{};
          // The stored time is in milliseconds; a null leaves the epoch, which never beats a known
          // later time in Aggregate.
          if (auto ms = r.OptInt(2)) last = ActivityTime(std::chrono::milliseconds(*ms));
          seen.insert(*id);
          out.push_back({*dir, std::string(runtimeinfo::kOpenCode), 1, last});
          return Error();
        });
      }
    }
  }
  WalkFiles(ctx, pathx::Join({storage, "session"}), ".json",
            [&](const std::string& path, const fsutil::FileInfo& fi) {
              auto rec = DecodeFirstRecord(path);
              if (!rec || !rec->is_object()) return;
              const std::string id = MemberText(*rec, "id");
              // A file without an id cannot be matched to a row and is counted.
              if (!id.empty() && seen.count(id) > 0) return;
              out.push_back({MemberText(*rec, "directory"), std::string(runtimeinfo::kOpenCode), 1,
                             MtimeOf(fi)});
            });
}

void ScanCursor(const std::string& root, std::vector<Observation>& out) {
  for (const auto& [name, info] : RealSubdirs(root)) {
    if (auto dir = ResolveDashedSlug(name))
      out.push_back({*dir, std::string(runtimeinfo::kCursor), 0, MtimeOf(info)});
  }
}

// Formerly aggregate.
std::vector<ActivityProject> Aggregate(const std::vector<Observation>& obs) {
  std::map<std::string, std::map<std::string, RuntimeActivity>> by_root;
  for (const Observation& o : obs) {
    // Different folders can share a root. With a repository at /w/app, 3 Claude Code sessions in
    // /w/app and 2 Codex sessions in /w/app/src become one project with 5 sessions and two
    // runtimes.
    const std::string root = ProjectRoot(o.dir);
    if (root.empty() || o.sessions < 0) continue;
    RuntimeActivity& r = by_root[root][o.runtime];
    r.Runtime = o.runtime;
    r.Sessions += o.sessions;
    if (o.last > r.LastActivity) r.LastActivity = o.last;
  }
  std::vector<ActivityProject> out;
  for (auto& [root, runtimes] : by_root) {
    ActivityProject p;
    p.Dir = root;
    for (auto& [name, r] : runtimes) {
      p.Sessions += r.Sessions;
      p.LastActivity = std::max(p.LastActivity, r.LastActivity);
      p.Runtimes.push_back(r);
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const ActivityProject& a, const ActivityProject& b) {
    // Newest first; equal times fall back to the path, so the order is the same on every run.
    if (a.LastActivity != b.LastActivity) return a.LastActivity > b.LastActivity;
    return a.Dir < b.Dir;
  });
  return out;
}

}  // namespace

ActivityRoots DefaultActivityRoots(const std::string& claude_home) {
  ActivityRoots r;
  const std::string home = env::UserHome();
  r.ClaudeHome = claude_home;
  // Without a home folder the other roots stay empty, and their scanners return at once.
  if (home.empty()) return r;
  if (r.ClaudeHome.empty()) r.ClaudeHome = pathx::Join({home, ".claude"});
  r.CodexSessionsDir = pathx::Join({env::CodexHome(), "sessions"});
  r.GrokSessionsDir = pathx::Join({home, ".grok", "sessions"});
  r.OpenCodeStorage = pathx::Join({home, ".local", "share", "opencode", "storage"});
  r.CursorProjects = pathx::Join({home, ".cursor", "projects"});
  return r;
}

std::vector<ActivityProject> DiscoverActivity(const ctx::Context& ctx, const ActivityRoots& roots) {
  std::vector<Observation> obs;
  // The scanners hold obs by reference and run one after another on this thread, so the list needs
  // no lock.
  const std::vector<std::function<void()>> scanners = {
      [&] { ScanClaude(ctx, roots.ClaudeHome, obs); },
      [&] { ScanCodex(ctx, roots.CodexSessionsDir, obs); },
      [&] { ScanGrok(roots.GrokSessionsDir, obs); },
      [&] { ScanOpenCode(ctx, roots.OpenCodeStorage, obs); },
      [&] { ScanCursor(roots.CursorProjects, obs); },
  };
  for (const auto& scan : scanners) {
    if (ctx.Done()) return {};
    scan();
  }
  // A cancelled scan may have stopped halfway, so nothing is returned rather than totals that are
  // too low.
  if (ctx.Done()) return {};
  return Aggregate(obs);
}

bool IsRepositoryRoot(const std::string& dir) {
  // A limit of one folder asks about dir itself; a folder deeper inside a repository gives false.
  return !projectroot::FindRepository(dir, {.max_folders = 1, .follow_links = true}).root.empty();
}

std::string ProjectRoot(const std::string& raw) {
  const std::string trimmed(strutil::TrimSpace(raw));
  // A relative path has no known base here, so it gives "", which Aggregate treats as no project.
  if (trimmed.empty() || !pathx::IsAbs(trimmed)) return "";
  const std::string dir = pathx::Clean(trimmed);
  if (auto repo = EnclosingRepository(dir, HomeDir())) return *repo;
  // Used when no repository is found: "/w/app/.claude/worktrees/fix" gives "/w/app". The added
  // slash lets a path that ends at the marker folder match too, and a marker at position 0 is
  // passed over because it would leave an empty root.
  const std::string slashed = dir + "/";
  for (const char* marker : kWorktreeMarkers) {
    size_t at = slashed.find(marker);
    if (at != std::string::npos && at > 0) return slashed.substr(0, at);
  }
  return dir;
}

// Turns a name such as "home-me-my-app" back into a path. A dash may be a folder boundary or part
// of a name, so the disk decides: /home and /home/me exist, /home/me/my does not, so "my" is
// joined with "app" and /home/me/my-app is returned if it is a folder.
std::optional<std::string> ResolveDashedSlug(const std::string& slug) {
  size_t b = slug.find_first_not_of('-');
  if (b == std::string::npos) return std::nullopt;
  size_t e = slug.find_last_not_of('-');
  const std::vector<std::string> parts = strutil::Split(slug.substr(b, e - b + 1), "-");
  if (parts.empty() || parts.size() > kSlugMaxParts) return std::nullopt;
  // Every (folder, pending name, next part) that failed once fails again,
  // so a crafted name cannot make the search exponential.
  std::set<std::string> failed;
  std::map<std::string, bool> dirs;
  auto isDir = [&](const std::string& p) {
    auto it = dirs.find(p);
    if (it != dirs.end()) return it->second;
    return dirs[p] = IsDirFollow(p);
  };
  std::function<std::optional<std::string>(const std::string&, const std::string&, size_t)> search =
      [&](const std::string& cur, const std::string& pending, size_t next) -> std::optional<std::string> {
    const std::string candidate = pathx::Join({cur, pending});
    if (next == parts.size()) {
      if (isDir(candidate)) return candidate;
      return std::nullopt;
    }
    // The NUL separators cannot occur in a path, so different pairs of folder and pending name
    // never share a key.
    std::string key = cur;
    key.push_back('\0');
    key += pending;
    key.push_back('\0');
    key += std::to_string(next);
    if (failed.count(key) > 0) return std::nullopt;
    // The boundary reading is tried first, so if both /a/b and /a-b exist, "a-b" gives /a/b.
    if (isDir(candidate))
      if (auto r = search(candidate, parts[next], next + 1)) return r;
    if (auto r = search(cur, pending + "-" + parts[next], next + 1)) return r;
    failed.insert(std::move(key));
    return std::nullopt;
  };
  return search(SlugRoot(), parts[0], 1);
}

std::optional<std::string> SwapActivityHomeForTest(std::optional<std::string> home) {
  std::lock_guard<std::mutex> l(g_seam_mu);
  // After the swap the parameter holds the previous override, which the caller passes back to
  // restore it.
  std::swap(SharedSeams().homeOverride, home);
  return home;
}

std::string SwapSlugRootForTest(std::string root) {
  std::lock_guard<std::mutex> l(g_seam_mu);
  std::swap(SharedSeams().slugRoot, root);
  return root;
}

}  // namespace zv::projects
