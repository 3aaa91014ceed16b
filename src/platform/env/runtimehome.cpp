// The runtimes' homes, apart from the rest of the package: they read the
// runtime table, which programs that only look up variables (the hook log
// benchmark) do not link.
#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::env {

namespace {

// One of the row's home variables, read by the row's rule.
std::string HomeVariable(const runtimeinfo::Descriptor& row, std::string_view name) {
  return row.home_env_as_set ? Get(name) : Trimmed(name);
}

}  // namespace

std::string RuntimeHomeOverride(const runtimeinfo::Descriptor& row) {
  for (std::string_view name : row.checkpoint.env)
    if (std::string v = HomeVariable(row, name); !v.empty()) return v;
  if (!row.checkpoint.env.empty() || row.home_env.empty()) return {};
  return HomeVariable(row, row.home_env);
}

std::string RuntimeHome(const runtimeinfo::Descriptor& row) {
  const std::string folder(row.checkpoint.folder);
  std::string over = RuntimeHomeOverride(row);
  if (!over.empty()) {
    return row.checkpoint.env_holds_folder && !folder.empty() ? pathx::Join({over, folder}) : over;
  }
  std::string home = UserHome();
  if (home.empty() || folder.empty()) return {};
  return pathx::Join({home, folder});
}

std::string RuntimeHomeOverride(std::string_view id) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(id);
  return d == nullptr ? std::string() : RuntimeHomeOverride(*d);
}

std::string RuntimeHome(std::string_view id) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(id);
  return d == nullptr ? std::string() : RuntimeHome(*d);
}

std::string TranscriptHomeOverride(const runtimeinfo::Descriptor& row) {
  if (row.transcript_home_env.empty()) return {};
  // The runtime's own variable is read as the runtime reads it; a variable
  // of zv's is trimmed.
  if (row.transcript_home_env == row.home_env) return HomeVariable(row, row.home_env);
  return Trimmed(row.transcript_home_env);
}

std::string TranscriptHomeOverride(std::string_view id) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(id);
  return d == nullptr ? std::string() : TranscriptHomeOverride(*d);
}

std::string TranscriptHome(const runtimeinfo::Descriptor& row) {
  if (std::string over = TranscriptHomeOverride(row); !over.empty()) return over;
  std::string home = UserHome();
  if (home.empty() || row.checkpoint.folder.empty()) return {};
  return pathx::Join({home, row.checkpoint.folder});
}

std::string TranscriptHome(std::string_view id) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(id);
  return d == nullptr ? std::string() : TranscriptHome(*d);
}

std::string CodexHomeOverride() { return RuntimeHomeOverride(runtimeinfo::kCodex); }

std::string CodexHome() { return RuntimeHome(runtimeinfo::kCodex); }

}  // namespace zv::env
