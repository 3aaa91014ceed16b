// The configuration lock and the locked read-modify-writes.

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "base/ctx/context.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/binaryupdate/channel.h"
#include "state/config/config.h"
#include "state/config/internal.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::config {

namespace {

std::mutex& ConfigMutex() {
  static std::mutex m;
  return m;
}

// The file lock waits for another holder as long as it takes (the operating
// system drops it when that holder ends); a century stands for "no limit".
constexpr auto kNoLimit = std::chrono::hours(24 * 365 * 100);

}  // namespace

Error WithConfigLock(const std::string& path, const std::function<Error()>& fn) {
  std::lock_guard<std::mutex> process(ConfigMutex());
  const std::string lock_path = path + ".lock";
  if (Error e = fsutil::MkdirAll(pathx::Dir(lock_path), 0700))
    return Errorf("setup: lock config: create lock dir: {}", e);
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), lock_path, kNoLimit);
  if (!lock.ok()) return Errorf("setup: lock config: {}", lock.error());
  // Every writer of the file holds this lock, so a temporary file of it seen
  // now belongs to a writer that was killed: nobody else would clear it.
  fsutil::RemoveAtomicTempsOf(path);
  Error result = fn();
  // The file lock goes first, the mutex when this function returns.
  (void)lock->Unlock();
  return result;
}

Error ReclaimConfigTemps(const std::string& path) {
  if (!fsutil::HasAtomicTempsOf(path)) return {};
  return WithConfigLock(path, [] { return Error(); });
}

Result<Config> MutateConfig(const std::string& path, const std::function<Error(Config&)>& change) {
  Config saved;
  Error e = WithConfigLock(path, [&]() -> Error {
    auto cfg = LoadConfig(path);
    if (!cfg.ok()) return cfg.error();
    ZV_TRY_STATUS(change(*cfg));
    ZV_TRY_STATUS(SaveConfig(path, *cfg));
    saved = std::move(cfg).value();
    return {};
  });
  if (e) return e;
  return saved;
}

Error MergeSectionsIntoConfig(const std::string& path,
                              const std::map<std::string, json::Value>& sections) {
  if (sections.empty()) return {};
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700))
    return Errorf("setup: create config dir: {}", e);
  return WithConfigLock(path, [&]() -> Error {
    auto current = detail::ReadIfExists(path);
    if (!current.ok())
      return Errorf("setup: read config before save {}: {}", path, current.error());
    auto merged = MergeDocumentSections(current->value_or(""), sections);
    if (!merged.ok()) return merged.error();
    return WriteConfigDocument(path, *merged);
  });
}

Error FillOnboardChannels(std::string_view flag_value, bool flag_given,
                          std::string_view running_version) {
  if (flag_given) {
    if (!NormalizeReleaseChannel(flag_value).empty()) return {};
    return Errorf("{}: --channel {} is not supported; use stable or beta",
                  binaryupdate::ErrUnsupportedReleaseChannel(),
                  strutil::Quote(strutil::TrimSpace(flag_value)));
  }
  auto path = DefaultConfigPath();
  if (!path.ok()) return path.error();
  std::string channel = versioncmp::IsBeta(running_version) ? "beta" : "stable";
  auto saved = MutateConfig(*path, [&](Config& cfg) -> Error {
    if (strutil::TrimSpace(cfg.Updates.Channel).empty()) cfg.Updates.Channel = channel;
    return {};
  });
  return saved.ok() ? Error() : saved.error();
}

}  // namespace zv::config
