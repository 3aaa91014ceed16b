// The kit model in the shape hook loading reads: a kit record from the kit
// loader becomes a KitRef, and a kit source becomes a KitSource with the same
// optional abilities, so a loaded kit goes straight into the effective hook
// manifest and the hook install plan.
#pragma once

#include <memory>

#include "adapters/hookrefs/effective.h"
#include "adapters/hookrefs/kit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

namespace zv::hookrefs {

// The kit's name, parent and "hooks" export (null when it exports none).
// Fails only when the export holds a number JSON cannot write.
Result<KitRef> KitRefFromKit(const kitloader::Kit& kit);

// Hook loading's view of source, which must outlive it. The view can tell
// regular files apart and walk folders exactly when source can; walks visit
// files in lexical order of their paths.
std::unique_ptr<const KitSource> AdaptKitSource(const kitsource::Source& source);

// The effective hook manifest of a kit loaded from source.
Result<EffectiveManifest> LoadEffectiveForKit(const ctx::Context& ctx,
                                              const kitsource::Source& source,
                                              const kitloader::Kit& kit);

}  // namespace zv::hookrefs
