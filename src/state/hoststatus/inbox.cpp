/*
 * Keeps pressure notices as small JSON files named by a hash of the normalised worktree path, so
 * writer and reader meet at the same file without an index. An update prunes the folder, groups
 * the report's busy processes by worktree and writes each group's notice unless the one on disk is
 * recent and at least as severe. Readers decode one file and judge its age from the sampling time
 * stored in it, not from the file's own times. The files are the only state, and the current time
 * comes from the caller.
 */
#include "state/hoststatus/inbox.h"

#include <cstdio>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::hoststatus {

namespace {

// Shorter than kStale, so while updates keep coming under lasting pressure a notice is rewritten
// after five minutes, before it would be dropped at ten.
constexpr auto kRefresh = std::chrono::minutes(5);
constexpr auto kStale = std::chrono::minutes(10);

#if defined(_WIN32)
constexpr bool kFoldCase = true;
#else
constexpr bool kFoldCase = false;
#endif

// Ranks the verdicts so that UpdateInbox can compare an old notice with a new one; 0 means the
// verdict earns no notice.
int InboxSeverity(std::string_view verdict) {
  if (verdict == kHold) return 3;
  if (verdict == kClean) return 2;
  if (verdict == kThrottle) return 1;
  return 0;
}

std::string_view Advice(std::string_view verdict) {
  if (verdict == kHold) {
    return "Pause heavy builds and tests in this worktree until `zv host status` reports go; run "
           "them through `zv host gate -- <cmd>`.";
  }
  if (verdict == kClean) {
    return "Free disk space before heavy work: check `zv host status --caches` and clean caches "
           "you own.";
  }
  // Reached for throttle: UpdateInbox has already returned for a verdict of severity 0.
  return "Reduce parallel jobs in this worktree and run heavy commands through `zv host gate -- "
         "<cmd>`.";
}

Result<InboxEntry> ReadInboxFile(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(path));
  ZV_ASSIGN_OR_RETURN(json::Value v, json::Decode(text));
  return InboxEntryFromJSON(v);
}

// Stale: a time that does not parse, or one more than ten minutes before
// now. A notice dated ahead of now is live.
bool InboxStale(const InboxEntry& e, TimePoint now) {
  auto at = timefmt::ParseRFC3339(e.SampledAt);
  if (!at.ok()) return true;
  return now - *at > kStale;
}

// A failed delete is ignored, since another process may have taken the notice first.
void RemoveQuietly(const std::string& path) { (void)std::remove(path.c_str()); }

std::string EncodeEntry(const InboxEntry& e) {
  json::EncodeOptions o;
  o.indent = "  ";
  o.escape_html = true;
  o.trailing_newline = true;
  return json::Encode(InboxEntryJSON(e), o);
}

bool IsDriveOnly(const std::string& p) {
  return p.size() == 2 && p[1] == ':' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

}  // namespace

std::string NormalizeWorktree(const std::string& worktree) {
  // Backslashes are turned before Clean, so that Clean sees them as separators. On Windows a bare
  // C: then becomes C:/ and last c:/.
  std::string p = pathx::Clean(strutil::ReplaceAll(worktree, "\\", "/"));
  if (IsDriveOnly(p)) p += '/';
  if (kFoldCase) p = strutil::ToLower(p);
  return p;
}

std::string InboxPath(const std::string& inbox_dir, const std::string& worktree) {
  // UpdateInbox, ReadInbox and TakeInbox all get the file name here; hashing the path as given
  // would let two spellings of one folder miss each other.
  const std::string key = digest::Sha256Hex(NormalizeWorktree(worktree)).substr(0, 16);
  return pathx::Join({inbox_dir, key + ".json"});
}

Error PruneInbox(const std::string& inbox_dir, TimePoint now) {
  auto entries = fsutil::ListDir(inbox_dir);
  if (!entries.ok()) {
    // No folder yet means no notices: the first UpdateInbox prunes before it creates the folder.
    if (fsutil::IsNotExist(entries.error())) return {};
    return Errorf("read inbox {}: {}", inbox_dir, entries.error());
  }
  for (const fsutil::ListedEntry& e : *entries) {
    if (!strutil::HasSuffix(e.name, ".json")) continue;
    const std::string path = pathx::Join({inbox_dir, e.name});
    auto entry = ReadInboxFile(path);
    if (entry.ok() && !InboxStale(*entry, now)) continue;
    // A folder with a notice's name is not a notice: it stays.
    if (auto info = fsutil::Lstat(path); !entry.ok() && info.ok() && info->IsDir()) continue;
    RemoveQuietly(path);
  }
  return {};
}

Error UpdateInbox(const std::string& inbox_dir, const Report& report, TimePoint now) {
  // Runs for a quiet verdict too, so old notices go even when nothing is written. If the folder
  // cannot be listed, the update ends here.
  ZV_TRY_STATUS(PruneInbox(inbox_dir, now));
  const int severity = InboxSeverity(report.Verdict);
  if (severity == 0 || !report.TopIO) return {};

  // The map sorts by path, so order keeps the worktrees as they first appear in TopIO; fresh is
  // true only when a worktree is first met.
  std::vector<std::string> order;
  std::map<std::string, std::vector<InboxProcess>> groups;
  for (const ProcIO& p : *report.TopIO) {
    if (p.Worktree.empty()) continue;
    auto [it, fresh] = groups.try_emplace(p.Worktree);
    if (fresh) order.push_back(p.Worktree);
    it->second.push_back({p.PID, p.Name, p.WriteMBs, p.ReadMBs});
  }
  if (order.empty()) return {};

  if (Error err = fsutil::MkdirAll(inbox_dir, 0750)) {
    return Errorf("create inbox {}: {}", inbox_dir, err);
  }
  std::vector<Error> failures;
  for (const std::string& worktree : order) {
    const std::string path = InboxPath(inbox_dir, worktree);
    if (auto old = ReadInboxFile(path); old.ok()) {
      auto at = timefmt::ParseRFC3339(old->SampledAt);
      // A hold (3) from three minutes ago survives a clean (2) now, while a throttle (1) from one
      // minute ago is replaced by it. A notice whose time does not parse is overwritten, as is an
      // unreadable one.
      if (at.ok() && old->Severity >= severity && now - *at < kRefresh) continue;
    }
    InboxEntry e;
    e.Worktree = worktree;
    e.Verdict = report.Verdict;
    e.SampledAt = FormatSampledAt(now);
    e.Processes = groups[worktree];
    e.IOScope = report.IOScope;
    e.Action = std::string(Advice(report.Verdict));
    e.Severity = severity;
    if (Error err = fsutil::WriteFileAtomicNoFollow(path, EncodeEntry(e), 0644)) {
      failures.push_back(Errorf("write {}: {}", path, err));
    }
  }
  if (failures.empty()) return {};
  std::vector<std::string> lines;
  for (const Error& f : failures) lines.push_back(f.Message());
  return Error::Wrapping(strutil::Join(lines, "\n"), failures);
}

std::optional<InboxEntry> ReadInbox(const std::string& inbox_dir, const std::string& worktree,
                                    TimePoint now) {
  if (worktree.empty()) return std::nullopt;
  const std::string path = InboxPath(inbox_dir, worktree);
  auto entry = ReadInboxFile(path);
  if (!entry.ok()) return std::nullopt;
  if (InboxStale(*entry, now)) {
    RemoveQuietly(path);
    return std::nullopt;
  }
  return std::move(*entry);
}

std::optional<InboxEntry> TakeInbox(const std::string& inbox_dir, const std::string& worktree,
                                    TimePoint now) {
  std::optional<InboxEntry> e = ReadInbox(inbox_dir, worktree, now);
  // The notice is already decoded into e, so deleting the file loses nothing.
  if (e) RemoveQuietly(InboxPath(inbox_dir, worktree));
  return e;
}

}  // namespace zv::hoststatus
