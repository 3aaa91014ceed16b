// Removing plugin files that an earlier emission wrote and this one no
// longer emits, so Claude Code stops loading them. A file goes only while it
// still holds what the product wrote (line-ending changes tolerated); a file
// the user changed, a link or anything else in its place stays. Every
// removal is kept so that a failed emission puts the file back; after the
// emission commits, the folders the removals emptied go too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/lineendings.h"
#include "adapters/framework/observer.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

struct PluginStaleRemoval {
  std::string rel;  // below the plugin folder
  std::string data;
  uint32_t mode = 0;
  bool external = false;  // journaled by the observer; never restored here
};

// The "/" paths and hashes of the plugin folder's version-1 install
// manifest; empty when there is none or it has another version.
std::map<std::string, std::string> LoadPriorPluginManifestHashes(const PluginTree& tree);

// Same file with equal size and modification time.
bool PluginFileUnchanged(const fsutil::FileInfo* a, const fsutil::FileInfo* b);

class PluginFilePruner {
 public:
  PluginFilePruner(const PluginTree& tree, std::map<std::string, std::string> prior_hashes,
                   framework::LineEndingHashes line_endings = {})
      : tree_(tree), prior_(std::move(prior_hashes)), lineEndings_(std::move(line_endings)) {}

  // Removes each file the prior manifest recorded that neither dests nor
  // the written and preserved paths name, in byte order.
  Status PruneStale(const framework::MutationObserver& obs, const std::vector<std::string>& dests,
                    const std::vector<std::string>& written,
                    const std::vector<std::string>& preserved);
  // Removes the root files a fresh reset discards; returns the removed
  // absolute paths in order (also on failure).
  Result<std::vector<std::string>> PruneFreshReset(
      const framework::MutationObserver& obs, const std::vector<std::string>& dests,
      const std::vector<std::string>& written, const std::vector<std::string>& preserved,
      const std::map<std::string, framework::FreshResetFile>& files,
      std::vector<std::string>* removed_on_failure = nullptr);
  // One file; true when it was removed.
  Result<bool> PruneOne(const std::string& rel, const std::string& hash,
                        const fsutil::FileInfo* planned, bool external,
                        const framework::MutationObserver& obs);

  // Puts back the internal removals, newest first.
  Status Rollback();
  // After commit: removes the folders the removals emptied, upward.
  void PruneEmptyParents();
  void Clear() { removals.clear(); }

  std::vector<PluginStaleRemoval> removals;

 private:
  std::vector<std::string> KeepRels(const std::vector<std::vector<std::string>>& lists) const;
  const PluginTree& tree_;
  std::map<std::string, std::string> prior_;
  framework::LineEndingHashes lineEndings_;
};

}  // namespace zv::claude_code
