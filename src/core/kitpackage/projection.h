// The runtime-independent steps of projecting a staged kit into one
// runtime's package layout: runtime skill paths, copying emitted trees,
// removing emitter records and rewriting package-root paths in hook files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::kitpackage {

// The folder a skills export occupies in a runtime package: "skills/<base>/",
// the base being the entry's name, or else taken from its path (without a
// leading "skills/" and "zv-"). An entry without a usable base keeps path.
std::string packageRuntimeSkillPath(const std::string& name, const std::string& path);

// Two folder skills whose runtime paths are the same folder (without regard
// to case, as on the file systems runtimes run on) would overwrite each
// other; they are refused instead of merged.
Error checkRuntimeSkillCollisions(const std::vector<std::pair<std::string, std::string>>& skills);

// 0755 when any execute bit is set, else 0600.
uint32_t normalizedFileMode(uint32_t mode);

// Copies the tree below src into dst (src itself is not created in dst):
// folders 0750, regular files with normalizedFileMode; anything else fails
// with "emitted package file %s is not regular".
Error copyDirContents(const std::string& src, const std::string& dst);

// Replaces every occurrence of from by to in every string of value.
void replacePackagedPathPrefix(json::Value& value, const std::string& from, const std::string& to);

// Two-space indented JSON with sorted keys and a final newline; a new file
// gets 0600, an existing one keeps its mode.
Error writeJSON(const std::string& path, const json::Value& value);

// <root>/<kit>/.codex/hooks.json: the kit folder's path becomes the kit id.
Error NormalizePackagedCodexHookPaths(const std::string& packageRoot, const std::string& kitID);
// <root>/<kit>/.grok/hooks/<kit>.json: "<root>/" in forward-slash form goes.
Error normalizePackagedGrokHookPaths(const std::string& packageRoot, const std::string& kitID);
// The Codex emitter's install records.
Error cleanupCodexBuildOnlyArtifacts(const std::string& packageRoot, const std::string& kitID);
// <kit folder>/.zolvane/adapters/<runtime>, then the adapters folder when empty.
Error cleanupAdapterPackageArtifacts(const std::string& packageRoot, const std::string& kitID,
                                     const std::string& runtime);
// Copies each folder of <kit folder>/.<runtime>/skills to <kit folder>/skills.
Error materializeNativePackageSkills(const std::string& kitFolder, const std::string& runtime);

}  // namespace zv::kitpackage
