// Taking over the user's global Claude home before the first native install.
//
// A home holding content zv did not write (a foreign home) is first captured
// in a protected recovery snapshot. When that content includes what the
// legacy Quillmere product left behind, its preferences move into
// config.yaml and its status-line script, preference file and settings.json
// entries are removed. Every removal goes through the mutation observer the
// context carries, so the install's emit transaction brings it back on
// rollback. After the install has written, the home is stamped with the
// ".zolvane-managed" marker so the next install sees an owned home.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adapters/claude_code/hookidentity.h"
#include "adapters/framework/installmodes.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// The legacy names directly inside a Claude home.
inline constexpr const char* kLegacyPreferenceFile = ".qm.json";
inline constexpr const char* kLegacyStatuslineScript = "statusline.cjs";

using ClaudeTakeoverResult = framework::HomeTakeover;

// Takes over a foreign home; fresh and owned homes are only classified.
// progress, when set, is called once just before the snapshot.
Status TakeOverForeignClaudeHomeWithProgress(const ctx::Context& ctx, const std::string& home,
                                             bool no_backup,
                                             const std::function<void()>& progress,
                                             ClaudeTakeoverResult& result);

// Whether the legacy product left traces: one of its files, or settings.json
// entries its residue removal would take out.
Result<bool> HasQuillmereProvenance(const std::string& home);

// Migrates <home>/.qm.json into the product's config.yaml; the number of
// preferences migrated (0 when there is no file).
Result<int> MigrateLegacyPreferences(const std::string& home);

// The existing legacy files and settings.json of home: what a takeover may
// change.
Result<std::vector<std::string>> TakeoverMutationPaths(const std::string& home);

// The warning for hook registrations the takeover removed (lines joined with
// "\n", no final line feed).
std::string QuillmereRemovedHooksWarning(const std::string& home, const std::string& snapshot_id,
                                         const std::vector<RemovedSettingsHook>& removed);

// Writes <folder>/.zolvane-managed (mode 0644) and returns its bytes.
Result<std::string> StampOwnershipMarker(const std::string& folder,
                                         const std::string& install_id);

// Whether an install that ran the takeover stamps the home: a fresh home, or
// a foreign one whose snapshot was taken.
bool TakeoverStampsMarker(const ClaudeTakeoverResult& result);

// The install's stamping step: stamps the home when the result says so,
// turns a stamping failure into the warning "ownership marker not written:
// ..." (appended to warnings) and hands the written bytes to register_write
// (the emit transaction's exact-write registration), whose error fails the
// install.
Status StampTakenOverHome(
    const std::string& home, const ClaudeTakeoverResult& result,
    const std::function<Error(const std::string& path, const std::string& bytes, uint32_t mode)>&
        register_write,
    std::vector<std::string>& warnings);

}  // namespace zv::claude_code
