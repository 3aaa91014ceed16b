// Which hook manifest an installation of a kit uses: the kit's own, its
// parent's, or both merged, and whether the kit needs one at all judging by
// what it exports under "hooks".
#pragma once

#include <string>
#include <vector>

#include "adapters/hookrefs/kit.h"
#include "adapters/hookrefs/manifest.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::hookrefs {

struct OptionalManifest {
  DocumentPtr Document;  // null when the kit has no manifest
  bool Found = false;
};

struct EffectiveManifest {
  DocumentPtr Document;  // null when the installation uses none
  // The kit and then its parent (as written in Extends), whichever of the
  // two ships the manifest.
  std::vector<std::string> Owners;
};

// Reads and parses one kit's hooks/hooks.json when it exists.
Result<OptionalManifest> LoadOptional(const ctx::Context& ctx, const KitSource& source,
                                      const std::string& kit);

// The manifest an installation of the kit uses. A kit that exports no hooks
// installs none, even when a file exists; a kit that exports hook entry
// points (or declares the manifest) without either it or its parent shipping
// one is refused. kit may be null (refused).
Result<EffectiveManifest> LoadEffective(const ctx::Context& ctx, const KitSource& source,
                                        const KitRef* kit);

// Whether the hooks export lists hooks/hooks.json itself.
bool DeclaresManifest(const json::Value& hooks_export);
// Whether the hooks export lists a hook entry point: "hooks" or a path below
// it, other than the manifest, that is not a support path.
bool RequiresManifest(const json::Value& hooks_export);

}  // namespace zv::hookrefs
