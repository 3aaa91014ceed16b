/*
 * Turns log records into scrubbed, padded lines on standard error and, when it can be opened, in a
 * capped file. NewDesktopLogger stacks the loggers so that a record meets the level check, then
 * the scrubber, then the sinks, which stamp the time and write under their own lock. The scrubber
 * works on text alone: it knows a vault call by a line prefix and a qualified method name. Failing
 * to get the file leaves a console-only log.
 */
#include "gui/api/desktoplog.h"

#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"

namespace zv::api {
namespace {

// Dispatcher::Call writes these same two prefixes. A change on one side alone makes
// ScrubDesktopLogLine pass those lines through as they are.
constexpr std::string_view kFailedCall = "process message error: ";
constexpr std::string_view kCallResult = "json call result data: ";
constexpr std::array<std::string_view, 4> kVaultPrefixes = {
    "api.SecretsAPI.", "api.GrantsAPI.", "api.ApprovalsAPI.", "api.AuditAPI."};

std::string Now() {
  return timefmt::FormatRFC3339Local(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::string Withheld(std::string_view name) {
  return "<" + std::string(name) + " payload withheld: it carries vault material>";
}

bool LetterOrDigit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// Letters and digits in the Unicode sense, or "_": what a method name holds.
size_t NameRun(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t width = strutil::DecodeRune(text.substr(i), &cp);
    if (width == 0) break;
    if (cp != U'_' && !LetterOrDigit(cp)) break;
    i += width;
  }
  return i;
}

}  // namespace

std::optional<std::string> VaultMethodIn(std::string_view text) {
  for (std::string_view prefix : kVaultPrefixes) {
    size_t at = text.find(prefix);
    if (at == std::string_view::npos) continue;
    std::string_view after = text.substr(at + prefix.size());
    // A prefix with no name after it still counts: the prefix alone is returned, so the line is
    // withheld all the same.
    return std::string(prefix) + std::string(after.substr(0, NameRun(after)));
  }
  return std::nullopt;
}

std::string ScrubDesktopLogLine(std::string_view msg) {
  if (msg.starts_with(kFailedCall)) {
    std::string_view rest = msg.substr(kFailedCall.size());
    if (std::optional<std::string> name = VaultMethodIn(rest)) {
      std::string out = std::string(kFailedCall) + Withheld(*name);
      // The last arrow is taken, so one inside the arguments goes with them: from
      // {"name":"api.SecretsAPI.Unlock","args":["a -> b"]} -> bad key, only " -> bad key" follows
      // the marker.
      size_t arrow = rest.rfind(" -> ");
      if (arrow != std::string_view::npos) out += rest.substr(arrow);
      return out;
    }
  } else if (msg.starts_with(kCallResult)) {
    if (std::optional<std::string> name = VaultMethodIn(msg.substr(kCallResult.size()))) {
      return std::string(kCallResult) + Withheld(*name);
    }
  }
  return std::string(msg);
}

std::string FormatLogLine(std::string_view time, std::string_view level, std::string_view msg) {
  std::string line(time);
  line += ' ';
  line += level;
  // INFO has four letters and gets one space, ERROR gets none, so the bars line up.
  if (level.size() < 5) line.append(5 - level.size(), ' ');
  line += " | ";
  line += msg;
  line += '\n';
  return line;
}

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  const std::string n = strutil::ToLower(strutil::TrimSpace(name));
  if (n == "trace") return LogLevel::kTrace;
  if (n == "debug") return LogLevel::kDebug;
  if (n == "info") return LogLevel::kInfo;
  if (n == "warn" || n == "warning") return LogLevel::kWarning;
  if (n == "error") return LogLevel::kError;
  return std::nullopt;
}

LogLevel DesktopLogLevel() {
  return ParseLogLevel(env::Get("ZOLVANE_GUI_LOG_LEVEL")).value_or(LogLevel::kInfo);
}

// Runs with mu_ already held by Write and must not lock it again. The path is reopened only after
// the rename, since an open handle would go on writing to the moved file.
void FileSinkLogger::Rotate() {
  (void)file_.Close();
  (void)fsutil::RenameReplacing(path_, path_ + ".1");
  Result<fsutil::File> f = fsutil::OpenAppend(path_, 0600);
  if (f.ok()) file_ = std::move(*f);
  size_ = 0;
}

void FileSinkLogger::Write(std::string_view level, std::string_view msg) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string line = FormatLogLine(Now(), level, msg);
  const auto n = static_cast<int64_t>(line.size());
  // With the default cap of 4194304 bytes, a file of 4194250 and a line of 100 would reach
  // 4194350, so it rotates first; a line that lands exactly on the cap still fits. The size_ > 0
  // test lets a line longer than the cap go into an empty file.
  if (cap_ > 0 && !path_.empty() && size_ > 0 && size_ + n > cap_) Rotate();
  // A log write that fails must not fail the window.
  if (file_.Write(line).ok()) size_ += n;
}

Result<std::unique_ptr<FileSinkLogger>> NewFileSinkLogger(const std::string& path, int64_t cap) {
  // Lstat does not follow links, so a symbolic link at this path is not a regular file and stays
  // where it is.
  if (auto info = fsutil::Lstat(path); cap > 0 && info.ok() && info->IsRegular() &&
                                       static_cast<int64_t>(info->size) >= cap)
    (void)fsutil::RenameReplacing(path, path + ".1");
  ZV_ASSIGN_OR_RETURN(fsutil::File f, fsutil::OpenAppend(path, 0600));
  Result<fsutil::FileInfo> now = f.Stat();
  // Write counts on from this size, so lines from earlier launches count toward the cap.
  const int64_t size = now.ok() ? static_cast<int64_t>(now->size) : 0;
  return std::make_unique<FileSinkLogger>(std::move(f), path, cap, size);
}

void ConsoleLogger::Write(std::string_view level, std::string_view msg) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string line = FormatLogLine(Now(), level, msg);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void ConsoleLogger::Fatal(std::string_view m) {
  Write("FATAL", m);
  std::fflush(stderr);
  std::_Exit(1);
}

Result<std::string> DesktopLogFilePath() {
  std::string cache = env::Trimmed("XDG_CACHE_HOME");
  if (cache.empty() || !pathx::IsAbs(cache)) {
    std::string home = env::UserHome();
    if (home.empty()) return Error::New("desktop log: the user's cache folder is unknown");
    cache = pathx::Join({home, ".cache"});
  }
  std::string dir = pathx::Join({cache, "zolvane", "logs"});
  if (Error err = fsutil::MkdirAll(dir, 0750); !err.ok()) return err;
  return pathx::Join({dir, "zv-gui.log"});
}

DesktopLog NewDesktopLogger(LogLevel level) {
  // The level check is outermost, so a dropped record is never scrubbed; the scrubber sits above
  // the tee, so both sinks get the same rewritten text.
  auto leveled = [level](std::unique_ptr<Logger> sink) {
    return std::make_unique<LevelLogger>(std::make_unique<ScrubbingLogger>(std::move(sink)), level);
  };
  Result<std::string> path = DesktopLogFilePath();
  if (path.ok()) {
    Result<std::unique_ptr<FileSinkLogger>> file = NewFileSinkLogger(*path);
    if (file.ok()) {
      return {leveled(std::make_unique<TeeLogger>(std::make_unique<ConsoleLogger>(),
                                                  std::move(*file))),
              *path};
    }
  }
  return {leveled(std::make_unique<ConsoleLogger>()), ""};
}

}  // namespace zv::api
