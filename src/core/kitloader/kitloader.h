// Loading kits: kit.yaml documents, the extends chain with its overrides,
// appends and merges, and user overrides pinned by digest.
//
// Load reads the requested kit's kit.yaml through a kit source, follows
// `extends` from parent to parent up to the root kit (at most 16 documents),
// and folds the chain root first: each child's overrides replace whole
// export kinds, its appends extend lists, its merges deep-merge maps. A user
// override file applies last when the options name an overrides directory.
// Nothing is written, and no step changes its inputs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "core/kitloader/value.h"
#include "core/kitsource/kitsource.h"

namespace zv::kitloader {

// The ten export kinds, in the order messages list them.
const std::vector<std::string>& ExportKinds();
bool IsExportKind(std::string_view kind);

// A loaded kit, after its extends chain has been folded.
struct Kit {
  std::string Name;         // the requested kit's id
  std::string Version;      // the requested kit's version
  std::string Description;  // the requested kit's description
  std::string Extends;      // the requested kit's parent; empty for a root kit
  ExportMap Exports;        // export kind to value; present (maybe empty) always
};

// "kitloader: extends chain depth exceeded"
const Error& ErrExtendsChainDepth();
// "internal composition kit is not installable"
const Error& ErrInternalCompositionKit();

// The settings of one load.
struct options {
  std::string userOverridesDir;      // empty switches user overrides off
  bool userOverridesDirSet = false;  // a caller gave the directory (even "")
  bool allowExternalOverrides = false;
  io::Writer* warnWriter = nullptr;  // standard error when unset
};

using Option = std::function<void(options&)>;

// Reads user overrides from dir; an empty dir switches them off (and the
// default directory is then never consulted).
Option WithUserOverridesDir(std::string dir);
// Waives the rule that the overrides directory lies inside the user's home.
Option WithAllowExternalOverrides();
// Sends the user-override warning line to w instead of standard error.
Option WithWarnWriter(io::Writer& w);

// Loads the kit id from source. Without WithUserOverridesDir the user
// overrides directory is ZOLVANE_OVERRIDES_DIR, else ~/.zolvane/overrides
// under the user's home (not the product home).
Result<Kit> Load(const ctx::Context& ctx, const kitsource::Source& source,
                 const kitsource::KitID& id, const std::vector<Option>& opts = {});

// The ids of the kits a load of id reads: root first, id last.
Result<std::vector<std::string>> DependencyChain(const ctx::Context& ctx,
                                                 const kitsource::Source& source,
                                                 const kitsource::KitID& id);

// Refuses an invalid kit id (the kit id error, unchanged) and the internal
// composition kit "core", which is folded into child packages and never
// installed by itself.
Error ValidateInstallableKitID(std::string_view id);

}  // namespace zv::kitloader
