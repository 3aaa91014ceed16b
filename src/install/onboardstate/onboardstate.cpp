#include "install/onboardstate/onboardstate.h"

#include <cstdlib>
#include <vector>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"
#include "install/installtxn/anchor.h"

namespace zv::onboardstate {

namespace {

bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

#ifdef _WIN32
constexpr std::string_view kRunningOS = "windows";
#else
constexpr std::string_view kRunningOS = "linux";
#endif

bool Exists(const std::string& path) { return fsutil::Lstat(path).ok(); }

}  // namespace

bool SetupComplete(const config::Config& cfg) {
  if (Blank(cfg.Adapters.Enabled)) return false;
  return !Blank(cfg.Kit.Default);
}

bool SessionUsable(const auth::Store& store) {
  Result<auth::Session> s = store.LoadCLI();
  if (!s.ok() || Blank(s->Token)) return false;
  if (s->AuthMethod == "api_key") {
    Result<std::string> key = store.LoadAPIKey();
    return key.ok() && !Blank(*key);
  }
  if (s->AuthMethod == "email_otp") return !Blank(s->RefreshToken);
  return true;
}

bool IsProject(const std::string& dir, const std::string& user_home) {
  if (dir.empty()) return false;
  Result<std::string> abs = installtxn::AbsClean(dir);
  if (!abs.ok()) return false;
  const std::string path = pathx::Clean(*abs);
  if (SystemDir(path, kRunningOS, env::Lookup)) return false;
  if (!user_home.empty()) {
    if (Result<std::string> home = installtxn::AbsClean(user_home); home.ok()) {
      const std::string h = pathx::Clean(*home);
      if (h == path || fsutil::EqualFoldWindowsName(h, path)) return false;
    }
  }
  Result<fsutil::FileInfo> info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

bool KitPresent(const std::string& project_dir, const std::string& system_home,
                const std::string& kit, const std::string& target, bool global) {
  const std::string k(strutil::TrimSpace(kit));
  const std::string t(strutil::TrimSpace(target));
  if (k.empty() || t.empty()) return false;
  std::string lifecycle;
  if (global) {
    if (system_home.empty()) return false;
    lifecycle = pathx::Join({system_home, "adapters", t, k});
  } else {
    if (project_dir.empty()) return false;
    lifecycle = pathx::Join({project_dir, ".zolvane", "adapters", t, k});
  }
  return Exists(pathx::Join({lifecycle, ".zolvane", "install-manifest.json"})) ||
         Exists(pathx::Join({lifecycle, ".zolvane", "native-skill-paths.json"}));
}

std::string WindowsPathKey(std::string_view path) {
  std::string key = strutil::ReplaceAll(strutil::TrimSpace(path), "/", "\\");
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return strutil::ToLower(key);
}

bool SystemDir(std::string_view path, std::string_view os, const EnvLookup& lookup) {
  if (os != "windows") return path == "/";
  const std::string key = WindowsPathKey(path);
  if (key.size() == 2 && key[1] == ':') return true;
  std::vector<std::string> candidates = {"c:\\windows"};
  for (const char* name : {"SystemRoot", "windir", "ProgramFiles", "ProgramFiles(x86)",
                           "ProgramW6432"}) {
    std::optional<std::string> v = lookup ? lookup(name) : std::nullopt;
    if (v) candidates.push_back(WindowsPathKey(*v));
  }
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    if (key == c || strutil::HasPrefix(key, c + "\\")) return true;
  }
  return false;
}

}  // namespace zv::onboardstate
