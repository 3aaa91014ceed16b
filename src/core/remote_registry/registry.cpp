#include "core/remote_registry/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/errors/error.h"

namespace zv::remote_registry {

const Error& ErrInvalidArtifact() {
  static const Error e = Error::Sentinel("invalid remote registry artifact");
  return e;
}

const Error& ErrUnsafeArchive() {
  static const Error e = Error::Sentinel("unsafe kit package archive");
  return e;
}

Result<std::string> CacheBaseDir() {
  const char* zh = std::getenv("ZOLVANE_HOME");
  if (zh != nullptr && *zh != '\0') return std::string(zh) + "/cache/kits";
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) h = pw->pw_dir;
  }
  if (h.empty())
    return Errorf("remote registry: resolve home: {}", Error::New("user home directory is unknown"));
  return h + "/.zolvane/cache/kits";
}

const std::vector<std::string>& SupportedRuntimes() {
  static const std::vector<std::string> ids = {"claude-code", "kestrune", "codex",
                                               "cursor",      "dsh",      "grok",
                                               "omp",         "opencode", "pi"};
  return ids;
}

}  // namespace zv::remote_registry
