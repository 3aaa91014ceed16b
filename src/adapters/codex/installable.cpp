#include "adapters/codex/installable.h"

#include <fmt/format.h>

#include <cstdlib>

#include "adapters/codex/emitscope.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/file.h"
#include "runtime/procx/procx.h"

namespace zv::codex {

std::string ResolveCodexHomeOrDefault() {
  auto home = ResolveCodexHome();
  if (home.ok()) return *home;
  return pathx::Join({"~", ".codex"});
}

std::string FindCodexBin() {
  const char* env = std::getenv("ZOLVANE_CODEX_BIN");
  std::string over = env ? std::string(strutil::TrimSpace(env)) : std::string();
  if (!over.empty()) return fsutil::Stat(over).ok() ? over : std::string();
  auto found = procx::LookPath("codex");
  return found.ok() ? *found : std::string();
}

std::string ProbeSkillsDir(const std::string& codex_home, io::Writer& notices) {
  const char* env = std::getenv("CODEX_SKILLS_DIR");
  std::string over = env ? std::string(strutil::TrimSpace(env)) : std::string();
  if (!over.empty()) {
    (void)notices.Write(fmt::format("[i] codex skill path resolved (env override): {}\n", over));
    return over;
  }
  const std::string dir = pathx::Join({codex_home, "skills"});
  if (!FindCodexBin().empty()) {
    (void)notices.Write(fmt::format("[i] codex skill path resolved: {}\n", dir));
  } else {
    (void)notices.Write(fmt::format("[i] codex binary not found; skill path defaulting to: {}\n", dir));
  }
  return dir;
}

std::vector<kitinstall::ContentPath> CodexInstallable::KitContentTargets() const {
  const std::string home = ResolveCodexHomeOrDefault();
  io::Writer& out = notices_ ? *notices_ : io::Stderr();
  return {
      {"codex", "skill", ProbeSkillsDir(home, out)},
      {"codex", "agents_md", pathx::Join({home, "AGENTS.md"})},
  };
}

}  // namespace zv::codex
