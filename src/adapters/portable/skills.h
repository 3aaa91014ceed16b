// The skills of a portable export. In folder mode each skill is copied into
// skills/<name>/ with every SKILL.md neutralized. In ZIP mode every selected
// skill is first read into memory as a bounded snapshot and checked (names,
// paths, collisions under Unicode case folding, size limits), so a refused
// export changes nothing on disk; archives.h then writes the snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/portablelayout/entries.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::portable {

struct SkillSnapshotFile {
  std::string name;  // relative to the skill folder, "/"-separated, clean
  std::string data;  // what the skill folder receives
  // What the archive receives instead of data, when present (even empty).
  std::optional<std::string> zipData;
  bool includeZIP = false;
};

struct SkillSnapshot {
  std::string name;                      // display name: folder name and archive stem
  std::vector<SkillSnapshotFile> files;  // in walk order
};

// ZIP-mode limits; a count or size is refused above these values.
inline constexpr int64_t kMaxSkillFiles = 10000;
inline constexpr int64_t kMaxSkillBytes = 64LL << 20;
inline constexpr int64_t kMaxSkillPathBytes = 1LL << 20;
inline constexpr int64_t kMaxRequestFiles = 50000;
inline constexpr int64_t kMaxRequestBytes = 256LL << 20;
inline constexpr int64_t kMaxRequestPathBytes = 4LL << 20;
inline constexpr size_t kMaxFilePathBytes = 512;
// Names and segments must be shorter than this.
inline constexpr size_t kLeafLimit = 256;

// Whether the file goes into the archive: SKILL.md, README.md, and files
// below references/ and scripts/.
bool IncludeInZIP(std::string_view name);

// NFC, then full Unicode case folding.
std::string PortablePathKey(std::string_view text);

// Whether the user disabled the skill ("<kit>/skills/<name>").
bool SkillDisabled(const framework::EmitRequest& req, const std::string& display_name);

// Every "/"-separated segment must be shorter than 256 bytes.
Status ValidatePortableOutputPath(std::string_view path);

// The display names of the selected skills: safe archive names without "/",
// under the leaf limit with and without ".zip", and not colliding.
Status ValidateSkillDestinationNames(const std::vector<portablelayout::EntryItem>& entries,
                                     const framework::EmitRequest& req);

struct WriteResult {
  int count = 0;
  std::vector<std::string> paths;
};

// Folder mode.
Result<WriteResult> WriteSkills(const ctx::Context& ctx, const std::string& export_root,
                                const std::vector<portablelayout::EntryItem>& entries,
                                const framework::EmitRequest& req);

// ZIP mode, before anything is written. No "skills" export: none.
Result<std::vector<SkillSnapshot>> PrepareSkillSnapshots(const ctx::Context& ctx,
                                                         const framework::EmitRequest& req);
Result<SkillSnapshot> PrepareSkillSnapshot(const ctx::Context& ctx, const std::string& name,
                                           const std::string& path,
                                           const framework::EmitRequest& req);

}  // namespace zv::portable
