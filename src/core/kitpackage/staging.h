// Staging a resolved kit into a self-contained package directory:
// <package root>/<kit>/ gets every exported file (each from the kit of the
// composition that owns it), the merged hook manifest with the hook files it
// needs, and a resolved kit.yaml that lists the normalised exports and names
// no parent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitloader/kitloader.h"
#include "core/kitpackage/services.h"
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/registry.h"

namespace zv::kitpackage {

// One usable export item, name and path exactly as written.
struct ExportEntry {
  std::string Name;
  std::string Path;
};

struct ResolvedSourceKit {
  kitsource::KitID KitID;
  std::shared_ptr<const kitloader::Kit> Kit;  // Name == KitID, no parent
  // The kits whose files the package may draw on; the last one listed is
  // asked first for every file.
  std::vector<remote_registry::KitDependency> Dependencies;
  // The kit chains whose hook manifests are merged.
  std::vector<std::vector<std::string>> Chains;
};

// The items of one export list that have a non-blank text path; anything
// that is not a list gives none.
std::vector<ExportEntry> EntryList(const kitloader::Value& exportValue);

// The exports of kits (null entries skipped) merged into one map of
// category → list of {name, path}: a later entry replaces an earlier one of
// the same name or path in place, and a hooks list whose entry points need
// the manifest gets it as its first entry.
kitloader::ExportMap MergePackageExports(const std::vector<const kitloader::Kit*>& kits,
                                         const PackageServices& services);

// The hooks list with the manifest entry "hooks-json" first when its entry
// points need one and it lacks it; other categories unchanged.
std::vector<ExportEntry> EnsurePackageHooksManifestEntry(const std::string& category,
                                                         std::vector<ExportEntry> entries,
                                                         const PackageServices& services);

// The resolved kit.yaml: name, version, description and exports, every text
// double-quoted, nothing else.
std::string BuildResolvedKitYAML(const kitloader::Kit& kit);

// Writes <package root>/<kit name>/kit.yaml (folders 0750, file 0600).
Error WriteResolvedKitYAML(const std::string& packageRoot, const kitloader::Kit& kit);

// 0755 for a source file with an execute bit, else 0644; anything that is
// not a regular file (links not followed) is refused.
Result<uint32_t> SourceFileMode(const std::string& kitsDir, const std::string& kitID,
                                const std::string& relPath);

// How staging places an exported file that it takes unchanged from kitsDir.
enum class StageFiles {
  kCopy,  // read through the source and write a new file
  // Hard-link the file at <kitsDir>/<kit>/<path> when its mode is already
  // the staged one, else copy. Only for a kits directory that nothing but
  // the package reads afterwards (an extracted package inside its own run):
  // the package's own writers replace a shared file instead of writing
  // through it, but a runtime emitter may not.
  kLinkFromKitsDir,
};

// Stages spec below packageRoot. source must also walk directories.
Error StageResolvedSourceKit(const ctx::Context& ctx, const std::string& kitsDir,
                             const kitsource::Source& source, const std::string& packageRoot,
                             const std::string& runtime, const ResolvedSourceKit& spec,
                             const PackageServices& services, StageFiles files = StageFiles::kCopy);

}  // namespace zv::kitpackage
