// The project runtime ownership record: for one project and one plugin,
// which project paths an activation changed, what each held before the first
// change, what the activation left there, and which folders it created. A
// deactivation reads it to put back before-images of paths that still hold
// what was installed, to leave alone paths the user changed since, and to
// remove created folders once they are empty. The record lives under the
// product home, never in the project. The path rules of a project's
// `.claude` and `.claude-plugin` folders are in runtime_boundary.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

// Mode word: type flags in the high bits, nine permission bits at the bottom.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeAppend = 1u << 30;
inline constexpr uint32_t kModeExclusive = 1u << 29;
inline constexpr uint32_t kModeTemporary = 1u << 28;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModeIrregular = 1u << 19;
inline constexpr uint32_t kModeType = kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket |
                                      kModeDevice | kModeCharDevice | kModeIrregular;

// The mode word of a stat mode (st_mode).
uint32_t RuntimeModeWord(uint32_t st_mode);
// "drwxrwxrwx", "-rw-rw-rw-", "Lrwxrwxrwx", ...
std::string RuntimeModeText(uint32_t mode_word);

// The state of one project path at one moment.
struct ProjectRuntimePathState {
  std::string kind;   // "file", "dir" or "symlink"
  uint32_t mode = 0;  // mode word
  std::string data;   // kind "file"
  std::string link;   // kind "symlink"
  bool linkDir = false;
  bool operator==(const ProjectRuntimePathState& o) const {
    return kind == o.kind && mode == o.mode && data == o.data && link == o.link;
  }
};

// Lower-case hex SHA-256 over kind, NUL, mode text, NUL, data, link; the
// link-is-folder flag is not covered.
std::string RuntimeFingerprint(std::string_view kind, uint32_t mode, std::string_view data,
                               std::string_view link, bool link_dir);
std::string RuntimeFingerprint(const ProjectRuntimePathState& s);

struct ProjectRuntimeOwnershipEntry {
  std::string path;
  bool installedExists = false;
  std::string installedFingerprint;
  bool beforeExists = false;
  std::string beforeKind;
  uint32_t beforeMode = 0;
  std::string beforeData;
  std::string beforeLink;
  bool beforeLinkDir = false;
};

struct ProjectRuntimeOwnership {
  int64_t version = 0;
  std::string projectDir;
  std::string kitName;
  std::vector<ProjectRuntimeOwnershipEntry> entries;
  std::vector<std::string> createdDirs;
};

// Two-space indentation, one trailing newline, members in record order.
std::string EncodeProjectRuntimeOwnership(const ProjectRuntimeOwnership& record);
Result<ProjectRuntimeOwnership> DecodeProjectRuntimeOwnership(const std::string& record_path,
                                                              std::string_view bytes);
Status ValidateProjectRuntimeOwnershipEntry(const ProjectRuntimeOwnershipEntry& entry);

// <product home>/runtime-ownership/<project hash>/<plugin>; the hash is the
// first 16 bytes of the SHA-256 of the canonical project folder, in hex.
Result<std::string> ProjectRuntimeOwnershipDir(const std::string& project_dir,
                                               const std::string& plugin_name);
Result<std::string> ProjectRuntimeOwnershipPath(const std::string& project_dir,
                                                const std::string& plugin_name);

struct RuntimePathRead {
  ProjectRuntimePathState state;
  bool exists = false;
};
// The state of rel below root; a missing path is not an error. A read error
// of an existing link or file is returned with the state set aside.
Result<RuntimePathRead> ReadRuntimePathStateRoot(const fsutil::Root& root, std::string_view rel);
bool IsRuntimeLinkRoot(const fsutil::Root& root, std::string_view rel, uint32_t mode_word);
// Whether a link recreated from the entry's before-image must be a folder link.
bool RestoredLinkIsDir(const std::string& path, const ProjectRuntimeOwnershipEntry& entry);
// Removes the record folder and then up to two of its parents while empty.
void RemoveEmptyRuntimeOwnershipParents(const std::string& folder);

}  // namespace zv::claude_code
