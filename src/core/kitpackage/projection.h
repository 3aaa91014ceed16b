// The runtime-independent steps of projecting a staged kit into one
// runtime's package layout: runtime skill paths, copying emitted trees,
// removing emitter records and rewriting package-root paths in hook files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/kitloader/kitloader.h"
#include "core/kitpackage/services.h"
#include "core/kitpackage/staging.h"

namespace zv::kitpackage {

// The folder a skills export occupies in a runtime package: "skills/<base>/",
// the base being the entry's name, or else taken from its path (without a
// leading "skills/" and "zv-"). An entry without a usable base keeps path.
std::string PackageRuntimeSkillPath(const std::string& name, const std::string& path);

// Two folder skills whose runtime paths are the same folder (without regard
// to case, as on the file systems runtimes run on) would overwrite each
// other; they are refused instead of merged.
Error CheckRuntimeSkillCollisions(const std::vector<std::pair<std::string, std::string>>& skills);

// A package comes from outside, and its skill entries decide folders the
// projection copies from and to. Each folder skill must name a folder inside
// the kit folder, and its runtime path must be one folder directly below
// skills/; anything else is refused before any runtime emitter runs.
Error CheckRuntimeSkillPaths(const std::vector<std::pair<std::string, std::string>>& skills);

// Writes data to path in place, without a temporary file and never through
// a final link: a new file gets mode; an existing one is truncated and keeps
// its mode unless forceMode. A file with further hard links is replaced by
// a new one (same mode rule), so the other names keep their bytes.
Error WriteInPlace(const std::string& path, std::string_view data, uint32_t mode, bool forceMode);

// 0755 when any execute bit is set, else 0600.
uint32_t NormalizedFileMode(uint32_t mode);

// Copies the tree below src into dst (src itself is not created in dst):
// folders 0750, regular files with normalizedFileMode; anything else fails
// with "emitted package file %s is not regular".
Error CopyDirContents(const std::string& src, const std::string& dst);
// copyDirContents followed by removeAll(src), renaming files into place
// where that gives the same tree instead of writing them anew.
Error MoveDirContents(const std::string& src, const std::string& dst);

// Replaces every occurrence of from by to in every string of value.
void ReplacePackagedPathPrefix(json::Value& value, const std::string& from, const std::string& to);

// Two-space indented JSON with sorted keys and a final newline; a new file
// gets 0600, an existing one keeps its mode.
Error WriteJSON(const std::string& path, const json::Value& value);

// <root>/<kit>/.codex/hooks.json: the kit folder's path becomes the kit id.
Error NormalizePackagedCodexHookPaths(const std::string& packageRoot, const std::string& kitID);
// <root>/<kit>/<rel>, rel with "{kit}" for the kit's id: "<root>/" in
// forward-slash form goes. A missing file is no error.
Error NormalizePackagedHookFile(const std::string& packageRoot, const std::string& kitID,
                                std::string_view rel);
// The Codex emitter's install records.
Error CleanupCodexBuildOnlyArtifacts(const std::string& packageRoot, const std::string& kitID);
// <kit folder>/.zolvane/adapters/<runtime>, then the adapters folder when empty.
Error CleanupAdapterPackageArtifacts(const std::string& packageRoot, const std::string& kitID,
                                     const std::string& runtime);
// Copies each folder of <kit folder>/.<runtime>/skills to <kit folder>/skills.
Error MaterializeNativePackageSkills(const std::string& kitFolder, const std::string& runtime);

// Projects the kit staged at <package root>/<kit id> for runtime, in place:
// the runtime's native tree, its skills at their runtime paths and a
// kit.yaml that names them. Unknown runtimes fail before anything is read.
Error EmitRuntimeProjection(const ctx::Context& ctx, const std::string& runtime,
                            const std::string& packageRoot, const kitsource::KitID& kitID,
                            const PackageServices& services);

// The projection of each package layout of the runtime table
// (runtimeinfo::PackageLayout), and of the distribution-only Kestrune.
Error EmitPluginRuntimeProjection(const ctx::Context&, const std::string& runtime,
                                  const std::string&, const std::string&,
                                  const PackageEmitRequest&, const PackageServices&);
Error EmitKestruneRuntimeProjection(const ctx::Context&, const std::string& runtime,
                                    const std::string&, const std::string&,
                                    const PackageEmitRequest&, const PackageServices&);
Error EmitBuildFolderRuntimeProjection(const ctx::Context&, const std::string& runtime,
                                       const std::string&, const std::string&,
                                       const PackageEmitRequest&, const PackageServices&);
Error EmitProjectTreeRuntimeProjection(const ctx::Context&, const std::string& runtime,
                                       const std::string&, const std::string&,
                                       const PackageEmitRequest&, const PackageServices&);
Error EmitPiRuntimeProjection(const ctx::Context&, const std::string& runtime, const std::string&,
                              const std::string&, const PackageEmitRequest&,
                              const PackageServices&);

// Copies the Pi emitter's .pi/skills/zv-<base> of each folder skill to its
// runtime path.
Error MaterializePiPackageSkills(const std::string& kitFolder, const kitloader::Kit* kit);
// Copies each folder skill whose runtime path differs from its path there.
Error MaterializeKestrunePackageSkills(const std::string& kitFolder, const kitloader::Kit* kit);
// Removes the neutral folders of skills that moved and rewrites kit.yaml so
// its skills name their runtime paths.
Error NormalizePackagedRuntimeSkillPaths(const std::string& packageRoot, const kitloader::Kit* kit);
// The exports with each folder skill at its runtime path, every entry
// exactly {name, path}.
kitloader::ExportMap RuntimePackageExports(const kitloader::ExportMap& exports);

// The composed kit "bundle" of the loaded component kits.
ResolvedSourceKit BundleStageSpec(const std::vector<const kitloader::Kit*>& components,
                                  std::vector<remote_registry::KitDependency> dependencies,
                                  std::vector<std::vector<std::string>> chains,
                                  const PackageServices& services);

}  // namespace zv::kitpackage
