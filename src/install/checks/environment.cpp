/*
 * Judges free disk space, agreement of two channel settings and presence of provider keys, and
 * writes each verdict as a status plus one piece of evidence. Each Run resets the caller's result,
 * resolves its path from the check's own field or a default, and returns at the first condition
 * that settles the outcome. Failures to resolve, load or measure go into that result, and the
 * returned Error stays empty. They weigh differently by check: a config that cannot be loaded
 * skips the channel comparison but fails the key check.
 */
#include "install/checks/environment.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "state/config/config.h"

namespace zv::checks {

Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0)
    return Error::New(fmt::format("statvfs {}: {}", path, std::strerror(errno)));
  // Block counts are in units of f_frsize, so the product is bytes. Both factors are widened
  // first, so a platform with 32-bit fields does not overflow: 25600 blocks of 4096 bytes give
  // 104857600, exactly kFreeSpaceThreshold.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Error DiskSpaceCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  // The first non-empty source wins: the field, the environment variable, then .zolvane under the
  // user's home. The check fails only when all three give nothing.
  std::string home = ZolvaneHome;
  if (home.empty()) home = env::Get(env::kProductHomeVar);
  if (home.empty()) {
    const std::string user = env::UserHome();
    if (user.empty()) {
      out.Status = doctor::kFail;
      out.Evidence = "disk_space: resolve home: the user's home directory is not set";
      return {};
    }
    home = pathx::Join({user, ".zolvane"});
  }
  struct stat st{};
  if (::stat(home.c_str(), &st) != 0) {
    // A missing home is normal before first use and has to be settled here, since statvfs on a
    // path that does not exist would fail too. Other errors, such as a denied parent folder, fail
    // the check.
    if (errno == ENOENT) {
      out.Status = doctor::kOK;
      out.Evidence = fmt::format("{} does not exist yet, no space concern", home);
    } else {
      out.Status = doctor::kFail;
      out.Evidence = fmt::format("stat {}: {}", home, std::strerror(errno));
    }
    return {};
  }
  auto free = Free ? Free(home) : FreeBytes(home);
  if (!free.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format("could not measure free space in {}: {}", home, free.error().Message());
    return {};
  }
  // Division rounds down and serves only the text; the verdict compares bytes. 104857599 bytes
  // warns and prints 99 MiB. The 100 MiB in the warning is literal text, so change it together
  // with kFreeSpaceThreshold.
  const uint64_t mib = *free / 1048576;
  if (*free >= kFreeSpaceThreshold) {
    out.Status = doctor::kOK;
    out.Evidence = fmt::format("{} has {} MiB free", home, mib);
  } else {
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format("{} has {} MiB free (threshold: 100 MiB)", home, mib);
  }
  return {};
}

Error ChannelDriftCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  std::string path = ConfigPath;
  if (path.empty()) {
    auto p = config::DefaultConfigPath();
    if (!p.ok()) {
      out.Status = doctor::kSkip;
      out.Evidence = p.error().Message();
      return {};
    }
    path = *p;
  }
  auto cfg = config::LoadConfig(path);
  if (!cfg.ok()) {
    out.Status = doctor::kSkip;
    out.Evidence = cfg.error().Message();
    return {};
  }
  const std::string& updates = cfg->Updates.Channel;
  const std::string& kit = cfg->Kit.Channel;
  // Drift needs two stored values. With one unset there is nothing to compare, so the check skips
  // instead of warning.
  if (updates.empty() || kit.empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "one or both channels unset";
  } else if (updates == kit) {
    out.Status = doctor::kOK;
    out.Evidence = "channels match: " + updates;
  } else {
    out.Status = doctor::kWarn;
    out.Evidence = "updates.channel=" + updates + " kit.channel=" + kit +
                   "; one-shot --channel does not persist. Store the CLI channel with `zv config "
                   "prefs set updates.channel stable|beta` and set kit.channel independently if a "
                   "stored kit default is needed";
  }
  return {};
}

namespace {

// Takes a configured path as it stands, without testing that it exists; otherwise builds the
// config.yaml path from the product home variable, then the user's home.
Result<std::string> APIKeysConfigPath(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (const std::string home = env::Get(env::kProductHomeVar); !home.empty())
    return pathx::Join({home, "config.yaml"});
  const std::string user = env::UserHome();
  if (user.empty()) return Error::New("api_keys: resolve home: the user's home directory is not set");
  return pathx::Join({user, ".zolvane", "config.yaml"});
}

}  // namespace

Error APIKeysCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  auto path = APIKeysConfigPath(ConfigPath);
  if (!path.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = "resolve config path: " + path.error().Message();
    return {};
  }
  auto cfg = config::LoadConfig(*path);
  if (!cfg.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = fmt::format("read config {}: {}", *path, cfg.error().Message());
    return {};
  }
  const std::string& provider = cfg->Provider.Default;
  // Keys matter only in direct provider mode, so an empty default provider passes without looking
  // at them.
  if (provider.empty()) {
    out.Status = doctor::kOK;
    out.Evidence =
        "direct provider mode is not configured; native runtime authentication is managed by "
        "each adapter";
    return {};
  }
  // The keys each direct provider needs, by the setting name users see.
  struct Need {
    const char* Provider;
    const char* Setting;
    // A pointer to member lets each row name the KeysConfig field to read, so a new provider that
    // needs one key takes only a new row.
    std::string config::KeysConfig::*Key;
  };
  static const Need kNeeds[] = {
      {"openai", "openai_api_key", &config::KeysConfig::OpenAI},
      {"anthropic", "anthropic_api_key", &config::KeysConfig::Anthropic},
  };
  // Matching ignores case, so "OpenAI" finds the "openai" row, while the evidence keeps the user's
  // spelling.
  const std::string lower = strutil::ToLower(provider);
  const Need* need = nullptr;
  for (const Need& n : kNeeds)
    if (lower == n.Provider) need = &n;
  if (need == nullptr) {
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format("unknown provider {}: cannot validate required keys",
                               json::Quote(provider, false));
    return {};
  }
  std::vector<std::string> missing;
  // A key of only whitespace counts as missing. Just the setting name is stored, so the evidence
  // does not carry the key's value.
  if (strutil::TrimSpace(cfg->Keys.*(need->Key)).empty()) missing.emplace_back(need->Setting);
  if (!missing.empty()) {
    out.Status = doctor::kFail;
    out.Evidence = fmt::format("provider: {}, missing key(s): {}", provider, strutil::Join(missing, ", "));
    out.FixCmd = "zv setup";
    return {};
  }
  out.Status = doctor::kOK;
  out.Evidence = fmt::format("provider: {}, required key(s) present", provider);
  return {};
}

}  // namespace zv::checks
