/*
 * Resolves the product home folder and looks up settings by name, first through a lookup function
 * and then in values parsed from a .env file. Get drives it: a blank or absent lookup result leads
 * to Load, which fills file_ through ReadBounded and the dotenv parser.
 */
#include "platform/userenv/userenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/dotenv/dotenv.h"

namespace zv::userenv {

Result<std::string> Home() {
  const std::string zh = env::Get(env::kProductHomeVar);
  if (!zh.empty()) {
    if (pathx::IsAbs(zh)) return zh;
    return Error::New("ZOLVANE_HOME must be an absolute path");
  }
  const std::string home = env::UserHome();
  if (home.empty()) return Error::New("$HOME is not defined");
  return pathx::Join({home, ".zolvane"});
}

Lookup ProcessLookup() {
  return [](const std::string& name) -> std::optional<std::string> { return env::Lookup(name); };
}

std::optional<std::string> ReadBounded(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fsutil::File f(fd, path);
  auto info = f.Stat();
  if (!info.ok() || !info->IsRegular()) return std::nullopt;
  // One byte over the limit is asked for, so a file of exactly 1048576 bytes passes while a longer
  // one is told apart and refused.
  auto data = f.ReadAll(kMaxDotenvBytes + 1);
  if (!data.ok() || data->size() > kMaxDotenvBytes) return std::nullopt;
  return std::move(data).value();
}

Env::Env(std::string home, Lookup lookup) : home_(std::move(home)), lookup_(std::move(lookup)) {
  // Calling an empty std::function throws, and Get calls lookup_ unconditionally.
  if (!lookup_) lookup_ = ProcessLookup();
}

void Env::Load() const {
  if (home_.empty() || !pathx::IsAbs(home_)) return;
  auto data = ReadBounded(pathx::Join({home_, ".env"}));
  if (!data) return;
  auto parsed = dotenv::ParseDotenv(*data);
  if (!parsed.ok()) return;
  for (const dotenv::DotenvEntry& e : parsed->entries) {
    std::string_view v = strutil::TrimSpace(e.Value);
    // Blank values are skipped, so a later blank entry does not erase an earlier value of the same
    // key.
    if (!v.empty()) file_[e.Key] = std::string(v);
  }
}

std::string Env::Get(std::string_view name) const {
  if (auto v = lookup_(std::string(name))) {
    std::string_view t = strutil::TrimSpace(*v);
    if (!t.empty()) return std::string(t);
  }
  // Load writes file_ only inside this call, so concurrent Gets can read the map afterwards
  // without a lock. A failed load is not retried.
  std::call_once(once_, [this] { Load(); });
  auto it = file_.find(name);
  return it == file_.end() ? std::string() : it->second;
}

std::unique_ptr<Env> New(std::string home) {
  return std::make_unique<Env>(std::move(home), ProcessLookup());
}

std::string Get(const Env* env, std::string_view name) {
  return env == nullptr ? std::string() : env->Get(name);
}

}  // namespace zv::userenv
