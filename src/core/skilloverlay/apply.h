// Overlays meet trees and folders: applying an envelope to its base,
// compiling an overlay folder into an envelope, laying an envelope out as an
// overlay folder, and reading a skill folder into a tree.
//
// An overlay folder is the form a person writes: files/<path> (the whole new
// content), patches/<path>.diff (a unified patch), delete.txt (one path per
// line) and modes.txt ("100644 <path>" or "100755 <path>"). Compile proves
// its result by applying it, and Layout writes nothing: it hands back the
// files for the caller to write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"
#include "install/skilltree/walk.h"

namespace zv::skilloverlay {

inline constexpr int64_t kMaxOverlayFiles = 4096;
inline constexpr int64_t kMaxOverlayFileBytes = 33554432;
inline constexpr int64_t kMaxOverlayBytes = 268435456;
inline constexpr size_t kMaxListLine = 1 << 20;

// The changed tree; the base is not changed. An envelope without ops gives
// the base itself.
Result<Tree> Apply(const Overlay& overlay, const Tree& base);

// A read-only view of one folder, addressed by "/"-separated paths relative
// to it ("" is the folder itself). Links and special entries are reported as
// EntryType::Other, never followed.
enum class EntryType : uint8_t { Missing, Dir, Regular, Other };
struct ViewEntry {
  std::string name;
  EntryType type = EntryType::Missing;
  int64_t size = 0;
  // A regular file with any execute permission bit set (false where the
  // view cannot tell).
  bool executable = false;
};
class DirView {
 public:
  virtual ~DirView() = default;
  // The entries of a folder, sorted by the bytes of their names.
  virtual Result<std::vector<ViewEntry>> List(std::string_view rel) const = 0;
  // The entry at rel; EntryType::Missing when nothing is there.
  virtual Result<ViewEntry> Describe(std::string_view rel) const = 0;
  // The bytes of the regular file at rel, at most limit of them.
  virtual Result<std::string> Read(std::string_view rel, size_t limit) const = 0;
};

// A view of a folder on disk through an anchored root: no read leaves it.
Result<std::unique_ptr<DirView>> OpenDirView(const std::string& dir);

// A view of files held in memory, path to content (folders implied by the
// paths), for drafts that never touch the disk.
class MemoryDirView final : public DirView {
 public:
  explicit MemoryDirView(const std::map<std::string, std::string>& files)
      : files_(files.begin(), files.end()) {}
  Result<std::vector<ViewEntry>> List(std::string_view rel) const override;
  Result<ViewEntry> Describe(std::string_view rel) const override;
  Result<std::string> Read(std::string_view rel, size_t limit) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The envelope an overlay folder makes on base.
Result<Overlay> Compile(const DirView& view, const Tree& base);

// The overlay-folder files of an envelope on base: files/<p>,
// patches/<p>.diff, delete.txt and modes.txt, path to content.
Result<std::map<std::string, std::string>> Layout(const Overlay& overlay, const Tree& base);

// Reads a skill folder into a tree, refusing a file or tree that changed
// while it was read. mode may be empty.
Result<Tree> LoadDir(const ctx::Context& ctx, const std::string& dir,
                     skilltree::ModeFunc mode = {});

}  // namespace zv::skilloverlay
