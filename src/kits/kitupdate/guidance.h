// What the update command tells the user when a step fails: the file-system
// class of a failure, the ordered text rules that turn an error text into a
// Why and a Next line, the richer guidance of the typed refusals of a kit
// refresh (with the exact recovery command for this install), the closing
// message of a global batch, and the command's exit-code error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/marker.h"
#include "adapters/framework/refreshrefusal.h"
#include "base/errors/result.h"
#include "kits/kitengine/refreshservice.h"
#include "kits/kitupdate/result.h"

namespace zv::kitupdate {

// ---- file-system error classes ------------------------------------------------

struct FsErrorClass {
  std::string Class;
  std::string Op;    // lower case
  std::string Code;  // ERROR_ACCESS_DENIED, ENOSPC, WIN32_1234 ...
  std::string String() const;
  bool operator==(const FsErrorClass&) const = default;
};

struct ErrorGuidance {
  std::string Why;
  std::string Next;
};

// The class of the platform error code found in the chain (a Windows code
// through the table, an errno through its short table), or nothing.
FsErrorClass ClassifyFSError(const Error& err);
// Visits err and its causes depth first; true when visit stopped the walk.
bool WalkErrors(const Error& err, const std::function<bool(const Error&)>& visit);
// The class and code name of the first platform code in the chain.
std::pair<std::string, std::string> PlatformErrnoClass(const Error& err);
std::pair<std::string, std::string> ClassifyWin32Code(uint32_t code);
// The POSIX errno table: ENOSPC, EDQUOT, EACCES, EPERM, EROFS, ENAMETOOLONG,
// ENOENT, ENOTDIR, EBUSY and ETXTBSY.
std::pair<std::string, std::string> ClassifyErrno(int code);
// The class of the first marker in a lower-cased text.
FsErrorClass ClassifyFSErrorText(std::string_view lower);
std::optional<ErrorGuidance> SnapshotFailureGuidance(const FsErrorClass& c);

// ---- text rules -----------------------------------------------------------------

bool NeedsLoginError(std::string_view text);
bool OnlyLoginFailures(const std::vector<GlobalKitUpdateResult>& rows, const Error& run_err);
bool IsSnapshotFailure(std::string_view lower);
bool IsSnapshotCreationFailure(std::string_view lower);
std::optional<ErrorGuidance> SnapshotNonCapacityGuidance(std::string_view lower);
std::vector<std::string> UpdateAllowlistHosts();

// Why and Next of a failed step.
ErrorGuidance GuidanceForKitErrorClass(const std::string& kit, const std::string& error_text,
                                       const std::string& snapshot_id,
                                       bool snapshot_restore_in_scope,
                                       const std::string& snapshot_data_dir,
                                       const FsErrorClass& fs_class);

// Fills Why and Next of each failed row that has no Next.
void EnrichFailedKitGuidance(std::vector<GlobalKitUpdateResult>& rows);
// The closing error text of `update --global`.
std::string GlobalBatchFailureMessage(const std::vector<GlobalKitUpdateResult>& rows);

// The command's error: the exit code and a redacted public summary. A null
// err reads "exit <code>".
Error CommandError(int code, const Error& err);
Error CommandError(int code, std::string message);

// ---- typed refresh refusals ---------------------------------------------------

std::vector<std::string> HookRuntimeRecoverySourceArgs(const std::string& channel,
                                                       const std::string& version,
                                                       const std::string& registry_url);

void ApplyRuntimeMarkerOwnershipGuidance(GlobalKitUpdateResult& row, const Error& err,
                                         const framework::RuntimeMarkerOwnershipError& typed,
                                         const kitengine::RefreshInstalledKitParams& p);
void ApplyStatuslineOwnershipGuidance(GlobalKitUpdateResult& row, const Error& err,
                                      const framework::StatuslineOwnershipError& typed,
                                      const kitengine::RefreshInstalledKitParams& p);
void ApplyHookRuntimeCollisionGuidance(GlobalKitUpdateResult& row, const Error& err,
                                       const framework::HookRuntimeCollisionError& typed,
                                       const kitengine::RefreshInstalledKitParams& p);
// The refusal a runtime explained itself (a link in its home).
void ApplyRuntimeRefusalGuidance(GlobalKitUpdateResult& row, const framework::RefreshRefusal& r,
                                 const kitengine::RefreshInstalledKitParams& p);
void ApplyRebuildOwnershipGuidance(GlobalKitUpdateResult& row, const std::string& command,
                                   bool global, const kitengine::RefreshInstalledKitParams& p);

// Runs the first typed builder whose error is in err's chain (the runtime's
// own explanation, when it gave one, after the framework's refusals);
// false when none applies.
bool ApplyTypedRefreshGuidance(GlobalKitUpdateResult& row, const Error& err,
                               const framework::RefreshRefusal& runtime_refusal,
                               const kitengine::RefreshInstalledKitParams& p);
// The explanation of the first runtime that recognises err; Kind::None
// when none does.
framework::RefreshRefusal ExplainRefreshRefusal(const Error& err,
                                                const kitengine::RefreshInstalledKitParams& p);

}  // namespace zv::kitupdate
