// The one writer of every Pi file a kit owns outside its hook extension:
// skills, rules, agents, the agent runner, the MCP sidecar, sidecars and
// runnable scripts. From the ownership index and the force flags it decides
// whether the file on disk may be replaced (the kit's own earlier output),
// is a sibling kit's (yielded to) or the user's edit (preserved or refused),
// then replaces it through no-follow directory handles: the new bytes are
// staged, the old file is moved aside, and the result is read back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/observer.h"
#include "adapters/pi/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::pi {

// Callbacks told about every replaced file: before with the path, after with
// the path, the bytes written and their mode. An error of either fails the
// write.
using BeforeMutation = framework::BeforeWriteFn;
using AfterMutation = framework::AfterWriteFn;
ctx::Context WithMutationObserver(const ctx::Context& ctx, BeforeMutation before,
                                  AfterMutation after);
Error NotifyBeforeMutation(const ctx::Context& ctx, const std::string& path);
Error NotifyAfterMutation(const ctx::Context& ctx, const std::string& path,
                          std::string_view data, uint32_t mode);

struct ManagedWriteOptions {
  bool force = false;
  bool destructiveForceAuthorized = false;  // only together with force
  std::string provenHash;  // another hash the kit may replace (agents only)
  std::string ownedHash;
  SiblingClaims siblingClaims;
  // The written file's mode: 0700 keeps a skill's helper script runnable.
  // The kit's own file that holds the bytes already but not this mode is
  // written again.
  uint32_t mode = 0600;
};

enum class ManagedWriteResult { Unchanged, Written, Yielded, Preserved };

// One per emission, shared by every category.
struct ManagedWriteOutcomes {
  std::vector<std::string> yieldedPaths;
  std::map<std::string, std::string> preservedHashes;
  std::vector<std::string> yieldNotices;
  std::vector<std::string> preserveWarnings;

  void Yield(const std::string& path);
  void Preserve(const std::string& path, const std::string& owned_hash);
};

// Named fault points of a replacement (see base/fault), in the order it
// passes them: the new bytes staged beside the destination, the old file
// moved aside as the pre-image, the staged file moved into place.
inline constexpr const char* kManagedWriteFaultPoints[] = {
    "pi.managed.after-stage", "pi.managed.after-preimage", "pi.managed.after-install"};

Result<ManagedWriteResult> WriteManagedProjectFile(const ctx::Context& ctx,
                                                   const std::string& project_root,
                                                   const std::string& category_root,
                                                   const std::string& dest, std::string_view data,
                                                   const ManagedWriteOptions& opts);

// What one category reports to the spine.
struct CategoryResult {
  int filesWritten = 0;
  std::vector<std::string> writtenPaths;
  std::vector<std::string> nativePaths;
  std::map<std::string, std::string> hashes;
  std::vector<std::string> preservedPaths;

  // Put the path into the written and native paths with the hash of data.
  void Claim(const std::string& path, std::string_view data);
  // The same with the data's hash already known.
  void ClaimHashed(const std::string& path, const std::string& hash);
};

// What the managed write of one shared file (the MCP sidecar, the agent
// runner) at path means for the kit: a yield or a preserve goes into the
// outcomes; an unchanged file is claimed only when the kit's own record or a
// sibling's claim holds its hash (otherwise it is the user's and preserved);
// a written file is claimed and counted.
CategoryResult SettleSingleWrite(ManagedWriteResult result, const std::string& extension_root,
                                 const std::string& path, std::string_view data,
                                 const ManagedWriteOptions& opts, ManagedWriteOutcomes& outcomes);

}  // namespace zv::pi
