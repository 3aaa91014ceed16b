// An in-memory image of Claude Code's provider cache folder of one plugin
// (the installed copy the claude program keeps under its plugins folder).
// Activation captures the folder before it runs the program and again right
// after; when a later step fails, the folder goes back to the first image,
// but only while it still equals the second, so a change somebody made after
// the program returned is never overwritten.
//
// Only the named top-level folders (the plugin versions activation cares
// about) are captured with their content; every other top-level folder is
// an opaque entry that is neither read nor restored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

inline constexpr size_t kProviderCacheMaxEntries = 10000;
inline constexpr size_t kProviderCacheMaxBytes = 67108864;  // 64 MiB of file content

struct ProviderDirectoryEntry {
  std::string rel;  // below the captured folder, forward slashes
  uint32_t mode = 0;  // permission bits
  std::string data;   // files only
  bool dir = false;
  bool opaque = false;  // a top-level folder whose content was not captured
};

struct ProviderDirectoryImage {
  bool exists = false;
  uint32_t mode = 0;
  // Lexical walk order, each folder before its content.
  std::vector<ProviderDirectoryEntry> entries;
};

struct ProviderDirectorySnapshot {
  std::string path;  // absolute; used for plain access and in messages
  ProviderDirectoryImage before;
  ProviderDirectoryImage post;
  bool postSet = false;
  bool restorePending = false;
  std::shared_ptr<fsutil::Root> root;  // none: plain paths
  std::string rel;                     // the folder below root, cleaned
  std::optional<std::set<std::string>> contentChildren;  // none: every child

  // Whether the content of the entry at rel_below (below the folder, forward
  // slashes) is captured.
  bool CapturesContentOf(std::string_view rel_below) const;
  // Root-relative paths at or below rel, through the root when there is one.
  Result<fsutil::FileInfo> Lstat(std::string_view p) const;
  Result<std::string> ReadFile(std::string_view p) const;
  Status MkdirAll(std::string_view p, uint32_t mode) const;
  Status RemoveAll(std::string_view p) const;
  std::string PathFor(std::string_view p) const;

  // Records the image after the provider call and sets the restore mark.
  Status CapturePostimage(bool restore_pending);
  // Puts the before image back when a post image is recorded, a restore is
  // pending and the folder still equals the post image.
  Status Restore();
};

Result<ProviderDirectorySnapshot> CaptureProviderDirectorySnapshot(
    const std::string& path, std::shared_ptr<fsutil::Root> root, const std::string& rel,
    std::optional<std::set<std::string>> content_children);
Result<ProviderDirectoryImage> CaptureProviderDirectoryImage(const ProviderDirectorySnapshot& snap);
// Equal existence, mode and entries, whatever the walk order.
bool ProviderDirectoryImagesEqual(const ProviderDirectoryImage& a, const ProviderDirectoryImage& b);

}  // namespace zv::claude_code
