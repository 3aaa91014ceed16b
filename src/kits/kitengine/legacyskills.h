// Orphan legacy skill folders in the user-level native skills roots of
// Claude Code and Codex: an older layout left a skill in a folder named
// after the bare skill name or with the legacy "qm-" prefix beside the
// current "zv-" folder, so the runtime lists the skill twice. A forced
// user-level install removes such a folder only when it holds nothing but
// a SKILL.md naming a "zv:" skill, its "zv-" counterpart is not empty, the
// skill store does not own the name, and a verified snapshot of the root
// was taken. Every removal goes through a quarantine folder and is undone
// when anything changed meanwhile.
//
// legacyskills.h removes orphan legacy skill folders (qm-<name> beside a
// non-empty zv-<name>) through a quarantine folder, only behind a verified
// snapshot and never for a name the skill store owns.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::kitengine {

// Among the path's components, the first "skills" followed by another
// component is followed by one that is not "zv-", "." or "_" prefixed.
bool IsLegacyNativeSkillPath(const std::string& path);
// A non-empty folder name without the "zv-", "." or "_" prefix.
bool IsLegacySkillCandidate(const std::string& name);
// "zv-" plus the name without a leading "qm-".
std::string LegacySkillCounterpart(const std::string& name);
// The front matter's name, unquoted, begins with "zv:".
bool SkillFrontmatterNameIsZV(const std::string& content);

// The Claude Code home's skills folder and the Codex skills root, cleaned,
// each once.
Result<std::vector<std::string>> GlobalNativeSkillRoots();

struct NativeSkillRootSnapshots {
  std::vector<std::string> taken;
  std::vector<std::string> unverified;
};
// One verified directory snapshot of every root that has entries (a
// second attempt when the first does not verify). run_ids are kept by the
// snapshot store's prune.
Result<NativeSkillRootSnapshots> SnapshotGlobalNativeSkillRoots(
    const ctx::Context& ctx, const std::vector<std::string>& run_ids);

using LegacyPathCallback = std::function<Error(const std::string&)>;
// The skill aliases the skill store owns in a root (lower case); an error
// when they cannot be read, which protects the whole root.
using OwnedSkillAliases = std::function<Result<std::set<std::string>>(const std::string& root)>;

// Only a folder whose single entry is a SKILL.md naming a "zv:" skill.
Result<bool> ShouldRemoveLegacySkillDir(const std::string& dir);
// Moves SKILL.md into a quarantine folder, checks it is the same unchanged
// file, removes the emptied folder, then the quarantined copy.
Error RemoveOwnedLegacySkillDir(const std::string& dir);

Result<bool> CleanupLegacySkillDirsInRoot(const std::string& root, const LegacyPathCallback& prepare,
                                          const LegacyPathCallback& record,
                                          const LegacyPathCallback& remover,
                                          const OwnedSkillAliases& owned);

using LegacyMissingNote = std::function<void(const std::string&)>;

// Stale legacy skill files: a file a kit's native ownership index records
// inside a skill folder of an older layout (no "zv-" prefix) whose bytes
// still have the recorded hash is removed; a changed file is the user's and
// stays. Every installed kit of every runtime beside the given lifecycle
// folders is visited, not only the one being installed. A recorded file that
// is gone is told to missing. The indexes are not rewritten here.
Result<bool> CleanupStaleLegacyNativeSkillSlugs(const std::vector<std::string>& lifecycle_dirs,
                                                const LegacyPathCallback& prepare,
                                                const LegacyPathCallback& record,
                                                const LegacyMissingNote& missing);
Result<bool> CleanupLegacyNativeSkillPathsFromIndex(const std::string& lifecycle_dir,
                                                    const LegacyPathCallback& prepare,
                                                    const LegacyPathCallback& record,
                                                    const LegacyMissingNote& missing);
// Moves the file into a quarantine folder beside its skills folder, checks
// it is the same file with the recorded hash, then removes it; anything else
// puts it back.
Error QuarantineAndRemoveIndexedLegacySkill(const std::string& path,
                                            const std::string& recorded_hash);

// Nothing is removed while a snapshot stayed unverified: the warning says
// so and the next refresh retries. Otherwise every global root is cleaned.
Result<std::string> CleanupOrphanLegacyNativeSkillDirsIfRecoverable(
    const std::vector<std::string>& unverified, const LegacyPathCallback& prepare,
    const LegacyPathCallback& record, const OwnedSkillAliases& owned);

}  // namespace zv::kitengine
