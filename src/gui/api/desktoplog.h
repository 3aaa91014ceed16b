// The desktop window's log: one file per user that every launch appends to,
// the console as a second sink, and a scrubber in front of both.
//
// The window host reports failed page calls and call results here, and the
// launch adds its own lines. People share this file for support, so the
// scrubber rewrites every line that carries a call of the secrets, grants,
// approvals or audit objects: their arguments and results never reach the
// console or the file, whatever level the line has. The call dispatcher
// keeps those payloads out of its own lines as a first guard; the scrubber
// is the second.
//
// Lines read "<RFC 3339 local time> <LEVEL padded to 5> | <message>"; the
// file lives at <cache>/zolvane/logs/zv-gui.log with mode 0600. Records
// below the launch's level (info unless ZOLVANE_GUI_LOG_LEVEL says
// otherwise) are dropped, and a file that reaches its cap is moved to
// zv-gui.log.1 (replacing the one before) and started again, so the log
// never grows without bound.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::api {

// The qualified name ("api.SecretsAPI.Unlock") of the first vault method the
// text names, trying the secrets, grants, approvals and audit prefixes in
// that order; none when no prefix occurs.
std::optional<std::string> VaultMethodIn(std::string_view text);

// The message with the call payload of a vault method withheld (failed-call
// and call-result lines only); every other message unchanged.
std::string ScrubDesktopLogLine(std::string_view msg);

enum class LogLevel { kTrace = 0, kDebug, kInfo, kWarning, kError };

// "trace", "debug", "info", "warn" or "warning", "error", in any case;
// none for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view name);

// The launch's level: ZOLVANE_GUI_LOG_LEVEL when it names one, else info.
LogLevel DesktopLogLevel();

// The most of a zv-gui.log before it is moved aside.
inline constexpr int64_t kDesktopLogCap = 4 << 20;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view msg) = 0;
  virtual void Trace(std::string_view msg) = 0;
  virtual void Debug(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warning(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  // Ends the process after logging when the sink is the console.
  virtual void Fatal(std::string_view msg) = 0;
};

// Writes "<time> <LEVEL> | <msg>\n" to an open file; lines never interleave.
// With a path and a cap, a line that would take the file past the cap first
// moves it to "<path>.1" and starts a new one.
class FileSinkLogger : public Logger {
 public:
  explicit FileSinkLogger(fsutil::File f, std::string path = "", int64_t cap = 0,
                          int64_t size = 0)
      : file_(std::move(f)), path_(std::move(path)), cap_(cap), size_(size) {}
  void Print(std::string_view m) override { Write("PRINT", m); }
  void Trace(std::string_view m) override { Write("TRACE", m); }
  void Debug(std::string_view m) override { Write("DEBUG", m); }
  void Info(std::string_view m) override { Write("INFO", m); }
  void Warning(std::string_view m) override { Write("WARN", m); }
  void Error(std::string_view m) override { Write("ERROR", m); }
  void Fatal(std::string_view m) override { Write("FATAL", m); }

 private:
  void Write(std::string_view level, std::string_view msg);
  void Rotate();
  std::mutex mu_;
  fsutil::File file_;
  std::string path_;
  int64_t cap_ = 0;
  int64_t size_ = 0;
};

// Opens (creating with 0600) the file for appending, capped at cap (0: no
// cap); a file already at its cap is moved aside first.
Result<std::unique_ptr<FileSinkLogger>> NewFileSinkLogger(const std::string& path,
                                                          int64_t cap = kDesktopLogCap);

// Writes the same line form to standard error; Fatal exits with code 1.
class ConsoleLogger : public Logger {
 public:
  void Print(std::string_view m) override { Write("PRINT", m); }
  void Trace(std::string_view m) override { Write("TRACE", m); }
  void Debug(std::string_view m) override { Write("DEBUG", m); }
  void Info(std::string_view m) override { Write("INFO", m); }
  void Warning(std::string_view m) override { Write("WARN", m); }
  void Error(std::string_view m) override { Write("ERROR", m); }
  void Fatal(std::string_view m) override;

 private:
  void Write(std::string_view level, std::string_view msg);
  std::mutex mu_;
};

// Hands every record to the console first, then to the file; a fatal record
// reaches the console only, since the console's Fatal ends the process.
class TeeLogger : public Logger {
 public:
  TeeLogger(std::unique_ptr<Logger> console, std::unique_ptr<Logger> file)
      : console_(std::move(console)), file_(std::move(file)) {}
  void Print(std::string_view m) override { console_->Print(m), file_->Print(m); }
  void Trace(std::string_view m) override { console_->Trace(m), file_->Trace(m); }
  void Debug(std::string_view m) override { console_->Debug(m), file_->Debug(m); }
  void Info(std::string_view m) override { console_->Info(m), file_->Info(m); }
  void Warning(std::string_view m) override { console_->Warning(m), file_->Warning(m); }
  void Error(std::string_view m) override { console_->Error(m), file_->Error(m); }
  void Fatal(std::string_view m) override { console_->Fatal(m), file_->Fatal(m); }

 private:
  std::unique_ptr<Logger> console_, file_;
};

// Hands on the records at min and above; Print and Fatal always pass.
class LevelLogger : public Logger {
 public:
  LevelLogger(std::unique_ptr<Logger> inner, LogLevel min) : inner_(std::move(inner)), min_(min) {}
  void Print(std::string_view m) override { inner_->Print(m); }
  void Trace(std::string_view m) override { if (min_ <= LogLevel::kTrace) inner_->Trace(m); }
  void Debug(std::string_view m) override { if (min_ <= LogLevel::kDebug) inner_->Debug(m); }
  void Info(std::string_view m) override { if (min_ <= LogLevel::kInfo) inner_->Info(m); }
  void Warning(std::string_view m) override { if (min_ <= LogLevel::kWarning) inner_->Warning(m); }
  void Error(std::string_view m) override { inner_->Error(m); }
  void Fatal(std::string_view m) override { inner_->Fatal(m); }

 private:
  std::unique_ptr<Logger> inner_;
  LogLevel min_;
};

// Rewrites each message with ScrubDesktopLogLine before handing it on.
class ScrubbingLogger : public Logger {
 public:
  explicit ScrubbingLogger(std::unique_ptr<Logger> inner) : inner_(std::move(inner)) {}
  void Print(std::string_view m) override { inner_->Print(ScrubDesktopLogLine(m)); }
  void Trace(std::string_view m) override { inner_->Trace(ScrubDesktopLogLine(m)); }
  void Debug(std::string_view m) override { inner_->Debug(ScrubDesktopLogLine(m)); }
  void Info(std::string_view m) override { inner_->Info(ScrubDesktopLogLine(m)); }
  void Warning(std::string_view m) override { inner_->Warning(ScrubDesktopLogLine(m)); }
  void Error(std::string_view m) override { inner_->Error(ScrubDesktopLogLine(m)); }
  void Fatal(std::string_view m) override { inner_->Fatal(ScrubDesktopLogLine(m)); }

 private:
  std::unique_ptr<Logger> inner_;
};

// "<level> padded to 5": the line form both sinks share.
std::string FormatLogLine(std::string_view time, std::string_view level, std::string_view msg);

// <cache>/zolvane/logs/zv-gui.log after making its folder (0750), or the
// error of the cache lookup or of the folder creation. The cache is
// $XDG_CACHE_HOME when absolute, else ~/.cache.
Result<std::string> DesktopLogFilePath();

struct DesktopLog {
  std::unique_ptr<Logger> Sink;
  std::string Path;  // "" when only the console is logged to
};

// The scrubbing tee over console and file, or over the console alone (and
// an empty path) when the file cannot be had, at level; never fails.
DesktopLog NewDesktopLogger(LogLevel level = LogLevel::kInfo);

}  // namespace zv::api
