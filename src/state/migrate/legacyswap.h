// Leaf swaps: replacing one legacy file in place without ever losing it.
//
// Neutralization turns a pristine legacy file into a short tombstone and a
// runtime configuration file into its cleaned postimage. Neither may
// overwrite or delete the preimage: the new bytes are staged in a private
// sibling, the preimage is moved aside under a second private sibling (the
// preserved leaf), and the staged file moves into the preimage's name; both
// moves refuse to replace and go through one handle on the parent folder.
// The preimage stays open throughout and is re-checked at every step (a
// regular file, one link, the planned digest); any failure undoes what was
// done. The preserved leaf stays until the transition ends. A crash leaves one of four
// states, and the recovery settles each of them, never discarding a file
// another program edited in between. Nothing here locks or retries.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

// The bound of every read of a preimage or preserved leaf.
inline constexpr int64_t kLegacyLeafReadLimit = 33554432;

// Private sibling names: a prefix and the first 8 bytes of a SHA-256 over
// the plan id and the path (backslashes as slashes), in hexadecimal.
std::string LegacyPreservedPreimageLeaf(std::string_view plan_id, std::string_view path);
std::string LegacyTombstoneTempLeaf(std::string_view plan_id, std::string_view path);
std::string LegacyConfigPreservedLeaf(std::string_view plan_id, std::string_view path);
std::string LegacyConfigTempLeaf(std::string_view plan_id, std::string_view path);
std::string LegacyInterruptedRecoveryLeaf(std::string_view plan_id, std::string_view path);
// The 16 digits the tombstone leaf names carry.
std::string LegacyLeafDigest16(std::string_view plan_id, std::string_view path);

// The whole content of an open file from its start: exactly expected_size
// bytes, at most the bound.
Result<std::string> ReadOpenedLegacyFile(const fsutil::File& f, int64_t expected_size);
// The open preimage is still a regular file with one link and the digest.
Error VerifyLegacyOpenedPreimage(const fsutil::File& f, std::string_view sha256);

struct LegacySwapResult {
  fsutil::FileInfo Installed;  // the file now under the canonical name
  std::string PreservedLeaf;
};
// The tombstone swap inside parent. preimage is the canonical leaf opened
// read-only through parent; rel is its path below the artifact root.
Result<LegacySwapResult> ReplaceLegacyLeafWithTombstone(const fsutil::Root& parent,
                                                        const fsutil::File& preimage,
                                                        const std::string& canonical,
                                                        std::string_view plan_id,
                                                        std::string_view rel,
                                                        std::string_view sha256,
                                                        std::string_view tombstone);
// The configuration swap: everything is reopened from the operation's
// identity under its trusted root; the read-back must be the postimage.
Error ReplaceLegacyConfigWithPostimage(std::string_view postimage, const LegacyPlan& plan,
                                       const LegacyOperation& op);

// Undo steps: the preserved leaf back under its name (with the failure
// that caused the undo, if any); and the installed file removed first,
// only while it is still the one installed.
Error RollbackLegacyPreservedRename(const fsutil::Root& parent, const std::string& canonical,
                                    const std::string& preserved, const Error& cause);
Error RollbackLegacyTombstoneSwap(const fsutil::Root& parent, const std::string& canonical,
                                  const std::string& preserved, const fsutil::FileInfo& installed);

// Settles a swap of the operation that a crash interrupted: puts the
// preimage back, keeps a finished swap, or refuses when edits of another
// program leave no safe choice. Succeeds without change when nothing was
// interrupted. postimage is the exact bytes the swap installs.
Error RecoverLegacyInterruptedSwap(const std::string& preserved, const std::string& staging,
                                   std::string_view postimage, const LegacyPlan& plan,
                                   const LegacyOperation& op);
// The private leaves of one operation's swap and the bytes it installs.
struct LegacySwapLeaves {
  std::string Preserved;
  std::string Staging;
  std::string Postimage;
};
enum class LegacySwapRevert { kNothing, kReverted, kKept };
// Puts the preimage (the verified archive bytes) back under the file's name
// from whatever state the operation's swap reached, and removes the swap's
// private leaves. A file that changed after the swap is kept as it is
// (kKept); its preimage stays in the archive.
Result<LegacySwapRevert> RevertLegacySwap(const LegacySwapLeaves& leaves, std::string_view preimage,
                                          const LegacyPlan& plan, const LegacyOperation& op);
// After a finished transition: removes the preserved leaf, whose bytes the
// archive's verified copy holds, and any leftover staging or recovery leaf.
// A preserved leaf edited since the swap is kept.
Error ReleaseLegacySwapLeaves(const LegacySwapLeaves& leaves, std::string_view preimage,
                              const LegacyPlan& plan, const LegacyOperation& op);
// Removes a leftover staging leaf that holds the postimage or a prefix of
// it (a write cut short).
Error RemoveLegacyInterruptedTemp(const fsutil::Root& parent, const std::string& staging,
                                  std::string_view postimage);

}  // namespace zv::migrate
