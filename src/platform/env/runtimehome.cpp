// The runtimes' homes, apart from the rest of the package: they read the
// runtime table, which programs that only look up variables (the hook log
// benchmark) do not link.
#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::env {

std::string RuntimeHomeOverride(std::string_view id) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(id);
  if (d == nullptr) return {};
  if (!d->checkpoint.env.empty()) return FirstTrimmed(d->checkpoint.env);
  if (d->home_env.empty()) return {};
  return Trimmed(d->home_env);
}

std::string RuntimeHome(std::string_view id) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(id);
  if (d == nullptr) return {};
  const std::string folder(d->checkpoint.folder);
  std::string over = RuntimeHomeOverride(id);
  if (!over.empty()) {
    return d->checkpoint.env_holds_folder && !folder.empty() ? pathx::Join({over, folder}) : over;
  }
  std::string home = UserHome();
  if (home.empty() || folder.empty()) return {};
  return pathx::Join({home, folder});
}

std::string CodexHomeOverride() { return RuntimeHomeOverride(runtimeinfo::kCodex); }

std::string CodexHome() { return RuntimeHome(runtimeinfo::kCodex); }

}  // namespace zv::env
