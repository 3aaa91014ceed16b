/*
 * Copies an existing file into a time-stamped backup and returns the copy's path.
 * BackupExistingPath resolves the home, makes the folder for the kind, builds a name from the
 * clock and the source's extension, claims a free name and then copies the bytes. The clock is a
 * replaceable function shared by the whole process and guarded by one mutex.
 */
#include "install/agentsettings/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::agentsettings {
namespace {

// Guards the function in ClockSlot, both when it is called and when it is swapped.
std::mutex g_clock_mu;
Clock& ClockSlot() {
  static Clock clock = [] { return std::chrono::system_clock::now(); };
  return clock;
}

std::chrono::system_clock::time_point Now() {
  // The lock is held while the clock runs, so a clock installed by SwapBackupClock must not call
  // back into that function: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_clock_mu);
  return ClockSlot()();
}

// The last component after the last "/" or "\".
std::string_view LastComponent(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

Clock SwapBackupClock(Clock clock) {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  // An empty function stands for the system clock; stored as it is, it would throw at the next
  // stamp.
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  Clock old = std::move(ClockSlot());
  ClockSlot() = std::move(clock);
  return old;
}

Result<std::string> UserHomeDir() {
  std::string home = env::UserHome();
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

Result<std::string> ResolveZolvaneHome(std::string_view override_home) {
  if (!strutil::TrimSpace(override_home).empty()) return std::string(override_home);
  if (std::string trimmed = env::Trimmed(env::kProductHomeVar); !trimmed.empty()) return trimmed;
  auto home = UserHomeDir();
  if (!home.ok()) return Errorf("resolve zolvane home: {}", home.error());
  return pathx::Join({*home, ".zolvane"});
}

std::string BackupStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so one nanosecond before 1970 gives secs 0 and frac -1. The
  // correction makes that -1 and 999999999, printed as 19691231T235959.999999999Z.
  if (frac < 0) {  // times before 1970 keep a positive fraction
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// "config.toml" gives ".toml", and ".profile" gives the whole ".profile". Only the last component
// is searched, so the dot in "conf.d/settings" does not count.
std::string BackupExtension(std::string_view path) {
  std::string_view base = LastComponent(path);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

Result<std::string> BackupExistingPath(std::string_view home_override, std::string_view kind,
                                       std::string_view name, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveZolvaneHome(home_override));
  std::string dir = pathx::Join({home, "backups", kind});
  if (Error err = fsutil::MkdirAll(dir, 0700)) return Errorf("create {} backup dir: {}", kind, err);

  const std::string ext = BackupExtension(path);
  const std::string stamp = BackupStamp(Now());

  // Opened before a backup name is claimed, so a missing source leaves no empty copy behind.
  int src_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src_fd < 0)
    return Errorf("open {} backup source: {}", kind,
                  fsutil::NewPathError("open", path, fsutil::Errno(errno)));
  fsutil::File src(src_fd, path);

  fsutil::File dst;
  std::string dst_path;
  // The stamp stays fixed across attempts and only the suffix moves: a third copy at the same
  // instant finds the plain name and "-1" taken and gets "-2".
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMaxBackupNameAttempts)
      return Errorf("create {} backup: {} names taken for stamp {}", kind, kMaxBackupNameAttempts,
                    stamp);
    std::string suffix = attempt == 0 ? std::string() : fmt::format("-{}", attempt);
    dst_path = pathx::Join({dir, fmt::format("{}-{}{}{}", name, stamp, suffix, ext)});
    // O_EXCL makes the test for a free name and its creation one step, so two processes cannot
    // claim the same copy and an existing backup is not overwritten.
    int fd = ::open(dst_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dst = fsutil::File(fd, dst_path);
      break;
    }
    // Saved at once, because later calls may change errno. Only a taken name is retried; other
    // errors end the backup.
    int code = errno;
    if (code == EEXIST) continue;
    return Errorf("create {} backup: {}", kind,
                  fsutil::NewPathError("open", dst_path, fsutil::Errno(code)));
  }
  // The umask may have narrowed the mode at creation; a copy is always 0600.
  if (Error err = dst.Chmod(0600)) return Errorf("create {} backup: {}", kind, err);
  if (Error err = fault::Hit(kBackupFaultCreated)) return Errorf("write {} backup: {}", kind, err);

  auto data = src.ReadAll();
  if (!data.ok()) return Errorf("write {} backup: {}", kind, data.error());
  if (Error err = dst.Write(*data)) return Errorf("write {} backup: {}", kind, err);
  if (Error err = fault::Hit(kBackupFaultCopied)) return Errorf("write {} backup: {}", kind, err);
  // Both files close when they go out of scope; a failing close is ignored.
  return dst_path;
}

}  // namespace zv::agentsettings
