// Backup copies of a user's configuration file taken just before zv replaces
// it, so the user can find, compare and restore what was there.
//
// Copies live in <home>/backups/<kind>/ and are named
//   <name>-<stamp><suffix><extension>
// where the stamp is the UTC time in a fixed 26-character form
// (YYYYMMDDTHHMMSS.nnnnnnnnnZ), the suffix is empty or "-1", "-2", ... when a
// copy of the same name and instant exists already, and the extension is the
// copied file's (".json", ".toml", or nothing). Names of one file therefore
// sort by time. A copy holds the file's bytes unchanged, with mode 0600 in
// folders made with 0700.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::agentsettings {

// Copies the file at path into <home>/backups/<kind>/ and returns the copy's
// full path. home_override wins when it is not blank; then a non-blank
// ZOLVANE_HOME (trimmed); then ~/.zolvane. Failures:
//   "resolve zolvane home: <cause>"
//   "create <kind> backup dir: <cause>"
//   "open <kind> backup source: <cause>"   (also for a missing file)
//   "create <kind> backup: <cause>"
//   "write <kind> backup: <cause>"         (the partial copy stays)
// The source is only read.
Result<std::string> BackupExistingPath(std::string_view home_override, std::string_view kind,
                                       std::string_view name, const std::string& path);

// At most this many names are tried for one stamp; a file system that keeps
// answering "exists" then fails the copy instead of looping forever.
inline constexpr int kMaxBackupNameAttempts = 1000;

// The user's home folder ($HOME). Fails with "$HOME is not defined".
Result<std::string> UserHomeDir();

// The home rule of the backups: a non-blank override untrimmed, else a
// non-blank ZOLVANE_HOME trimmed, else ~/.zolvane (formerly
// `resolveZolvaneHome`).
Result<std::string> ResolveZolvaneHome(std::string_view override_home);

// The 26-character UTC stamp of t.
std::string BackupStamp(std::chrono::system_clock::time_point t);
// The extension of the last path component: from its last "." on, or "".
std::string BackupExtension(std::string_view path);

// Replaces the clock the stamps are read from; returns the previous one.
// Tests pin it to make two copies share an instant.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SwapBackupClock(Clock clock);

// Fault points (see base/fault): after the copy file is created, and after
// the bytes are copied.
inline constexpr const char* kBackupFaultCreated = "agentsettings.backup.after-create";
inline constexpr const char* kBackupFaultCopied = "agentsettings.backup.after-copy";

}  // namespace zv::agentsettings
