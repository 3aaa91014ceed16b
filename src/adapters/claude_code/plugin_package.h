// The plugin package of a kit delivered as a Claude Code plugin: the folder
// zv-<kit>, held open as an anchored handle so that no write leaves it or
// follows a link, and its manifest .claude-plugin/plugin.json, whose
// version carries a digest of the emitted content so that Claude Code sees a
// new version whenever the content changes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

inline constexpr std::string_view kPluginManifestRel = ".claude-plugin/plugin.json";

// The kit version with the first twelve digest characters appended ("+" or,
// when the version already holds one, "."); "0.0.0" stands for an empty
// version. An empty digest gives the trimmed kit version.
std::string PluginManifestVersion(std::string_view kit_version, std::string_view digest);

// The content digest of a tree of regular files only, by "/" path with
// each file's SHA-256 (plugin.json left out), as PluginTree::ContentDigest
// takes it from the disk.
std::string PluginContentDigestOfFiles(const std::map<std::string, std::string>& files);

// The bytes of plugin.json: name, version, description, author in that
// order, two-space indented, without a final newline.
Result<std::string> BuildPluginManifestWithContentDigest(const kitloader::Kit& kit,
                                                         std::string_view digest);

// A missing path passes; a link or a non-directory is refused.
Status ValidatePluginLifecycleRoot(const std::string& path);
// The path with the links of its first existing ancestor resolved and the
// missing names appended again.
Result<std::string> CanonicalPluginLifecycleRoot(const std::string& path);
// The anchored handle of the plugin folder, walked from the file-system root
// component by component without following links; with create, missing
// folders are made (0750).
Result<fsutil::Root> OpenPluginLifecycleRootWithMode(const std::string& path, bool create);

// One anchored plugin folder during an emission.
class PluginTree {
 public:
  // Checks and anchors lifecycle_root, creating it when missing.
  static Result<PluginTree> Open(const std::string& lifecycle_root);

  const std::string& LifecycleRoot() const { return lifecycle_root_; }
  bool Anchored() const { return root_.has_value(); }
  // The anchored handle; only valid when anchored(). Formerly `root`.
  const fsutil::Root& AnchoredRoot() const { return *root_; }

  // The held handle still names the folder at lifecycleRoot.
  Status ValidateNamespace() const;
  // The destination's path below the folder (native form, cleaned).
  Result<std::string> RelativePath(const std::string& dest) const;
  // No existing prefix is a link, no prefix short of the leaf is a
  // non-directory, an existing leaf is a regular file.
  Status ValidateRelativePath(const std::string& rel) const;
  // Creates the destination's parent folders through the handle (0750).
  Status MkdirParent(const std::string& dest) const;
  // The hash of a file's bytes the caller already holds, given the file's
  // path below the folder and a look at it now; null when it holds none
  // for the file as it is now, which is then read.
  using KnownHash =
      std::function<const std::string*(const std::string& rel, const fsutil::FileInfo& now)>;
  // The SHA-256 over the written and preserved files inside the folder,
  // plugin.json excluded, sorted and without duplicates.
  Result<std::string> ContentDigest(const std::vector<std::string>& written,
                                    const std::vector<std::string>& preserved,
                                    const KnownHash& known = {}) const;

  void Close() { root_.reset(); }

 private:
  std::string lifecycle_root_;
  std::optional<fsutil::Root> root_;
};

}  // namespace zv::claude_code
