// Writing below the user's output folder, and the ZIP-mode skill outputs.
//
// Every folder below the output folder is opened component by component
// without following links, and every file is written to an exclusive
// temporary sibling and renamed over its destination inside that open
// folder, after testing the destination again: a link planted anywhere
// below the output folder cannot redirect a write out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/portable/skills.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/root.h"

namespace zv::portable {

// Fills the buffer with random bytes.
using RandomSource = std::function<Status(uint8_t* buf, size_t n)>;
// The system's cryptographic generator.
const RandomSource& SystemRandom();

inline constexpr int kTempAttempts = 128;

// The folder dir (a path below out_dir, as portablelayout::SafeJoin gives) opened without
// following any link below out_dir; missing folders are made 0750, and
// out_dir itself is made when missing.
Result<fsutil::Root> OpenExportDir(const std::string& out_dir, const std::string& dir);

// Writes data as the file path (below out_dir) with mode 0600 through
// OpenExportDir and WriteRootFileAtomic; a failure to open or make the
// folder goes through on_mkdir, a failure to write through on_write.
using WrapError = std::function<Error(const Error&)>;
Status WriteExportFile(const std::string& out_dir, const std::string& path, std::string_view data,
                       const WrapError& on_mkdir, const WrapError& on_write);

// A missing leaf or a regular file passes; anything else is refused with
// "destination %q is linked or non-regular".
Status ValidateReplaceableLeaf(const fsutil::Root& dir, std::string_view leaf);

struct ExclusiveTemp {
  fsutil::File file;
  std::string name;
};
// ".zv-tmp." and 16 hex digits, created exclusively in dir; never avoid.
Result<ExclusiveTemp> CreateExclusiveSkillTempWithReader(const fsutil::Root& dir,
                                                         std::string_view avoid, uint32_t perm,
                                                         const RandomSource& random);

// Writes rel below root (parent folders made 0750, links refused) through a
// temporary file and a rename.
Status WriteRootFileAtomic(const fsutil::Root& root, std::string_view rel, std::string_view data,
                           uint32_t perm);

// Refuses existing outputs of the snapshots that cannot be replaced safely:
// a linked or non-folder skill folder, a linked or non-regular file or
// archive.
Status PreflightExistingSkillOutput(const std::string& out_dir,
                                    const std::vector<SkillSnapshot>& snapshots);

// Each snapshot as skills/<name>/ and skills/<name>.zip below
// out_dir/zolvane-portable.
Result<WriteResult> WriteSkillSnapshots(const ctx::Context& ctx, const std::string& out_dir,
                                        const std::vector<SkillSnapshot>& snapshots);

// The archive bytes of one skill: its includeZIP files sorted by name,
// zipData in place of data where present.
Result<std::string> BuildSkillZIP(const ctx::Context& ctx,
                                  const std::vector<SkillSnapshotFile>& files);

}  // namespace zv::portable
