/*
 * Appends JSON lines to a log whose path is worked out once per process. WriteCodexEmitRecord
 * fills a missing timestamp, asks CodexEmitLogPath for the file, encodes the record and appends
 * it. The first path lookup also creates the logs folder and prunes older logs, so a later write
 * finds both done. CodexEmitMatcherSummaryLine touches no file: it formats the count and the
 * lookup result its caller passes in.
 */
#include "adapters/codex/emitlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "adapters/framework/homes.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::codex {
namespace {

namespace stdfs = std::filesystem;

// Old logs to keep. The log of the running process is not counted, so 20 files can be there once
// it is created.
constexpr size_t kKeptLogs = 19;
constexpr uintmax_t kKeptBytes = 2097152;

// Current UTC time with a fraction as short as it can be: 120000000 ns gives ".12", and a whole
// second has no fraction.
std::string NowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) %
               std::chrono::seconds(1);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos.count() > 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then ".005".
    std::string frac = fmt::format("{:09d}", nanos.count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<std::string> LogDir() {
  if (std::string home = env::Get(env::kProductHomeVar); !home.empty())
    return pathx::Join({home, "logs"});
  ZV_ASSIGN_OR_RETURN(std::string user, framework::UserHome());
  return pathx::Join({user, ".zolvane", "logs"});
}

Result<std::string> ComputeLogPath() {
  ZV_ASSIGN_OR_RETURN(std::string dir, LogDir());
  ZV_TRY_STATUS(fsutil::MkdirAll(dir, 0750));
  std::time_t secs = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // The process id keeps apart two processes that start in the same second.
  std::string path =
      pathx::Join({dir, fmt::format("codex-emit-{}-{}.log", stamp, static_cast<long>(::getpid()))});
  PruneCodexEmitLogs(dir, path);
  return path;
}

json::Value StringArray(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

// Best effort: a folder that cannot be listed or a file that cannot be examined or removed is
// passed over, and the caller hears nothing of it.
void PruneCodexEmitLogs(const std::string& dir, const std::string& current) {
  struct Log {
    std::string path;
    stdfs::file_time_type mtime;
    uintmax_t size;
  };
  std::vector<Log> logs;
  auto names = fsutil::ListDirNames(dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (!strutil::HasPrefix(name, "codex-emit-") || !strutil::HasSuffix(name, ".log")) continue;
    const stdfs::path entry = stdfs::path(dir) / name;
    const std::string path = entry.string();
    if (pathx::Clean(path) == pathx::Clean(current)) continue;
    std::error_code sec;
    // Looks at the entry itself, so a link named like a log is skipped and not followed.
    auto status = stdfs::symlink_status(entry, sec);
    if (sec || !stdfs::is_regular_file(status)) continue;
    auto mtime = stdfs::last_write_time(entry, sec);
    if (sec) continue;
    auto size = stdfs::file_size(entry, sec);
    if (sec) continue;
    logs.push_back({path, mtime, size});
  }
  // Newest first, so both loops below take the oldest from the back.
  std::sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) { return a.mtime > b.mtime; });
  while (logs.size() > kKeptLogs) {
    std::error_code rec;
    stdfs::remove(logs.back().path, rec);
    logs.pop_back();
  }
  uintmax_t total = 0;
  for (const Log& l : logs) total += l.size;
  // Three logs of 1 MiB lose the oldest and stop at exactly 2 MiB. A single old log above the
  // limit goes too.
  while (total > kKeptBytes && !logs.empty()) {
    std::error_code rec;
    stdfs::remove(logs.back().path, rec);
    total -= logs.back().size;
    logs.pop_back();
  }
}

Result<std::string> CodexEmitLogPath() {
  static std::once_flag once;
  static Result<std::string> path = Error::New("codex emit log: not resolved");
  // A failure is kept like a path: later calls return the same error without another try.
  std::call_once(once, [] { path = ComputeLogPath(); });
  return path;
}

std::string EncodeCodexEmitRecord(const CodexEmitLogRecord& r) {
  json::Object o;
  o.Append("ts", json::Value(r.Ts));
  o.Append("kind", json::Value(r.Kind));
  o.Append("event", json::Value(r.Event));
  o.Append("matcher", json::Value(r.Matcher));
  if (!r.Kept.empty()) o.Append("kept", json::Value(r.Kept));
  if (!r.DroppedAtoms.empty()) o.Append("dropped_atoms", StringArray(r.DroppedAtoms));
  o.Append("handlers", StringArray(r.Handlers));
  o.Append("reason", json::Value(r.Reason));
  json::EncodeOptions opts;
  opts.escape_html = true;
  return json::Encode(json::Value(std::move(o)), opts);
}

Status WriteCodexEmitRecord(CodexEmitLogRecord record) {
  if (record.Ts.empty()) record.Ts = NowRFC3339();
  ZV_ASSIGN_OR_RETURN(std::string path, CodexEmitLogPath());
  // O_APPEND puts the write at the end of the file, and O_NOFOLLOW makes the open fail when the
  // last path component is a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  const std::string line = EncodeCodexEmitRecord(record) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno.
  int werr = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n < 0 || static_cast<size_t>(n) != line.size())
    return fsutil::NewPathError("write", path, fsutil::Errno(n < 0 ? werr : EIO));
  return {};
}

std::string CodexEmitMatcherSummaryLine(int count, const std::string& log_path,
                                        const Error& log_error) {
  if (count <= 0) return "";
  // An error wins over a path, so a path passed with one is not shown.
  if (log_error || log_path.empty())
    return fmt::format("codex emitter: {} hook matcher(s) narrowed/dropped (log unavailable: {})",
                       count, log_error ? log_error.Message() : std::string("no log path"));
  return fmt::format("codex emitter: {} hook matcher(s) narrowed/dropped (see {})", count,
                     log_path);
}

}  // namespace zv::codex
