// The names a hand-off transaction gives its files, and the ownership tests
// that decide whether a file beside an executable or in the updater folder
// is one of them: the pruning and the retirement delete nothing else.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/winnames.h"
#include "state/binaryupdate/handoff.h"

namespace zv::binaryupdate {

namespace {

// Formerly allDigits.
bool AllDigits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool AllLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The cleaned absolute folder and lower-cased name of a path, or false.
bool SplitOwned(const std::string& path, const std::string& other, std::string* folder,
                std::string* name, std::string* other_abs) {
  if (strutil::TrimSpace(path).empty() || strutil::TrimSpace(other).empty()) return false;
  auto p = AbsolutePath(path);
  auto o = AbsolutePath(other);
  if (!p.ok() || !o.ok()) return false;
  *folder = pathx::Dir(*p);
  *name = strutil::ToLower(pathx::Base(*p));
  *other_abs = *o;
  return true;
}

// prefix, 1 to 10 digits, ".exe" in any case, in the target's folder.
bool NumberedExeBeside(const std::string& path, const std::string& target,
                       std::string_view prefix) {
  std::string folder, name, t;
  if (!SplitOwned(path, target, &folder, &name, &t)) return false;
  if (!fsutil::EqualFoldWindowsName(folder, pathx::Dir(t))) return false;
  if (!strutil::HasPrefix(name, prefix) || !strutil::HasSuffix(name, ".exe")) return false;
  return AllDigits(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4),
                   1, 10);
}

}  // namespace

UpdateLock& UpdateLock::operator=(UpdateLock&& o) noexcept {
  if (this != &o) {
    Release();
    release_ = std::move(o.release_);
    o.release_ = nullptr;
  }
  return *this;
}

void UpdateLock::Release() {
  if (release_) {
    auto r = std::move(release_);
    release_ = nullptr;
    r();
  }
}

Result<std::string> NewWindowsTransactionID() {
  std::string id;
  try {
    std::random_device rd;
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<uint32_t>(rd()));
  } catch (const std::exception& e) {
    return Errorf("binaryupdate: create Windows update transaction: {}", Error::New(e.what()));
  }
  return id;
}

std::string UpdaterDir(const std::string& home) { return pathx::Join({home, "updater"}); }

std::string WindowsStatePath(const std::string& home, const std::string& id) {
  return pathx::Join({UpdaterDir(home), std::string(kPendingWindowsPrefix) + id + ".json"});
}

std::string WindowsCLIBackupPath(const std::string& target, const std::string& id) {
  return pathx::Join({pathx::Dir(target), std::string(kBackupPrefix) + id + ".tmp"});
}

std::string WindowsGUIBackupPath(const std::string& desktop, const std::string& id) {
  return pathx::Join({pathx::Dir(desktop), strutil::ToLower(pathx::Base(desktop)) + ".old-" + id});
}

std::string HandoffCLIName(std::string_view os) { return os == "windows" ? "zv.exe" : "zv"; }
std::string HandoffGUIName(std::string_view os) {
  return os == "windows" ? "zv-gui.exe" : "zv-gui";
}

Result<std::string> AbsolutePath(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return Error::New(fmt::format("getwd: {}", std::strerror(errno)));
  return pathx::Join({buf, p});
}

bool SameWindowsFolder(const std::string& a, const std::string& b) {
  return fsutil::EqualFoldWindowsName(pathx::Clean(a), pathx::Clean(b));
}

bool WindowsCandidateIsOwned(const std::string& path, const std::string& target) {
  return NumberedExeBeside(path, target, kCandidatePrefix);
}

bool WindowsHelperIsOwned(const std::string& path, const std::string& target) {
  return NumberedExeBeside(path, target, kHelperPrefix);
}

bool WindowsBackupIsOwned(const std::string& path, const std::string& target) {
  std::string folder, name, t;
  if (!SplitOwned(path, target, &folder, &name, &t)) return false;
  if (!fsutil::EqualFoldWindowsName(folder, pathx::Dir(t))) return false;
  std::string_view n = name;
  if (strutil::HasPrefix(n, kBackupPrefix) && strutil::HasSuffix(n, ".tmp"))
    return AllLowerHex(n.substr(kBackupPrefix.size(), n.size() - kBackupPrefix.size() - 4), 32);
  const std::string old = strutil::ToLower(pathx::Base(t)) + ".old-";
  return strutil::HasPrefix(n, old) && AllLowerHex(n.substr(old.size()), 32);
}

bool WindowsReadyMarkerIsOwned(const std::string& path, const std::string& home) {
  std::string folder, name, h;
  if (!SplitOwned(path, home, &folder, &name, &h)) return false;
  if (!fsutil::EqualFoldWindowsName(folder, UpdaterDir(h))) return false;
  std::string_view n = name;
  if (!strutil::HasPrefix(n, kReadyPrefix)) return false;
  if (!strutil::HasSuffix(n, ".json") && !strutil::HasSuffix(n, ".tmp")) return false;
  n.remove_prefix(kReadyPrefix.size());
  if (strutil::HasSuffix(n, ".json")) n.remove_suffix(5);
  if (strutil::HasSuffix(n, ".tmp")) n.remove_suffix(4);
  return AllDigits(n, 1, 10);
}

bool IsLowerHexOfBytes(std::string_view s, size_t bytes) { return AllLowerHex(s, bytes * 2); }

bool EqualFoldHex(std::string_view a, std::string_view b) {
  return strutil::ToLower(a) == strutil::ToLower(b);
}

bool WindowsStateFresh(const TimePoint& now, const TimePoint& created) {
  if (!created.set) return false;
  constexpr long long kMinute = 60LL * 1000 * 1000 * 1000;
  const long long n = now.UnixNanos(), c = created.UnixNanos();
  if (c > n + 5 * kMinute) return false;
  return n - c <= 24 * 60 * kMinute;
}

}  // namespace zv::binaryupdate
