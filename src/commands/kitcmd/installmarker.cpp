/*
 * Decides whether a folder already holds a kit install by looking for files and folders that an
 * install for the given runtime has there.
 */
#include "commands/kitcmd/installmarker.h"

#include <vector>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/plugin_package.h"
#include "base/pathx/pathx.h"
#include "runtime/fsutil/file.h"

namespace zv::kitcmd {

bool HasRefreshInstallMarker(const std::string& dir, const std::string& runtime) {
  // The first two paths do not depend on the runtime, so either one matches whichever runtime is
  // asked about.
  std::vector<std::string> rels = {".zolvane/install-manifest.json",
                                   ".zolvane/native-skill-paths.json", runtime + "-ownership.json"};
  if (runtime == "omp") rels.insert(rels.end(), {".omp", ".zolvane/omp-ownership.json"});
  if (runtime == "codex") rels.insert(rels.end(), {".codex-plugin/plugin.json", ".codex/config.toml"});
  if (runtime == "cursor") {
    rels.insert(rels.end(),
                {".cursor/hooks.json", ".cursor/mcp.json", ".zolvane/cursor-ownership.json"});
  }
  if (runtime == "opencode")
    rels.insert(rels.end(), {".opencode", ".zolvane/opencode-ownership.json"});
  if (runtime == claude_code::kTarget) rels.emplace_back(claude_code::kPluginManifestRel);
  // One hit is enough, and folders count as well as files: a bare .omp folder marks an omp
  // install. A path that cannot be read counts as absent.
  for (const std::string& rel : rels)
    if (fsutil::Stat(pathx::Join({dir, rel})).ok()) return true;
  return false;
}

}  // namespace zv::kitcmd
