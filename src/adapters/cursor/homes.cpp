#include "adapters/cursor/homes.h"

#include <cstdlib>

#include "base/pathx/pathx.h"
#include "platform/env/env.h"

namespace zv::cursor {
namespace {

// Formerly `userHome`.
Result<std::string> ReadUserHome() {
  std::string home = env::UserHome();
  if (home.empty()) home = env::Get("USERPROFILE");
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

}  // namespace

Result<CursorHomePaths> ResolveCursorHomePaths() {
  std::string base = env::Get(kHomeVariable);
  if (base.empty()) {
    Result<std::string> home = ReadUserHome();
    if (!home.ok()) return home.error();
    base = *home;
  }
  base = pathx::Clean(base);
  return CursorHomePaths{base, pathx::Join({base, ".cursor"})};
}

std::string ResolvedCursorHomeDir() {
  Result<CursorHomePaths> paths = ResolveCursorHomePaths();
  if (!paths.ok()) return pathx::Join({"~", ".cursor"});
  return paths->Home;
}

Result<std::string> GlobalSkillsRoot() {
  Result<CursorHomePaths> paths = ResolveCursorHomePaths();
  if (!paths.ok()) return paths.error();
  return pathx::Join({paths->Home, "skills"});
}

std::string ProjectSkillsRoot(const std::string& project) {
  return pathx::Join({pathx::Clean(project), ".cursor", "skills"});
}

std::string Installable::ID() const { return kTarget; }

std::vector<kitinstall::ContentPath> Installable::KitContentTargets() const {
  return {{kTarget, "skill", pathx::Join({ResolvedCursorHomeDir(), "skills"})}};
}

}  // namespace zv::cursor
