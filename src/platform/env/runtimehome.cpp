// The runtimes' homes, apart from the rest of the package: they read the
// runtime table, which programs that only look up variables (the hook log
// benchmark) do not link.
#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::env {

std::string RuntimeHomeOverride(const runtimeinfo::Descriptor& row) {
  if (!row.checkpoint.env.empty()) return FirstTrimmed(row.checkpoint.env);
  if (row.home_env.empty()) return {};
  return Trimmed(row.home_env);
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
  return row.transcript_home_env.empty() ? std::string() : Trimmed(row.transcript_home_env);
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
