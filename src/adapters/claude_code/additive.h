// Adding one skill to a kit's existing native install in the Claude home
// without re-emitting the kit: the skill's files are written only where a
// destination is absent, already identical, or recorded as this product's;
// they are then recorded in the kit's ownership indexes and the skill joins
// the install manifest's selection. Every check runs before the first write.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/framework/installmodes.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/nativeownership.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// "native install manifest is missing or unreadable"
const Error& ErrNativeInstallManifestMissing();
// "skill destination holds unowned content"
const Error& ErrSkillDestinationUnowned();

using AdditiveNativeSkillResult = framework::AddedNativeSkill;

// files: path relative to the skill folder ("/"-separated) to its bytes.
Result<AdditiveNativeSkillResult> InstallAdditiveNativeSkill(
    const std::string& kit, const std::string& skill, const std::string& lifecycle_root,
    const std::string& runtime_root, const std::map<std::string, std::string>& files);

// This kit's recorded hashes, paths cleaned and hashes lower-cased.
Result<std::map<std::string, std::string>> ReadNativeSkillHashes(const std::string& lifecycle_root);

bool RecordedNativeHash(const std::string& dest, const std::string& hash,
                        const std::map<std::string, std::string>& own,
                        const framework::SiblingHashes& siblings);

// The selection to record and whether it changed.
std::pair<std::optional<framework::SkillSelectionManifest>, bool> AddSkillToSelection(
    const std::optional<framework::SkillSelectionManifest>& selection, const std::string& skill);

}  // namespace zv::claude_code
