// The runtimes a kit package can be projected for: one row per runtime with
// the archive entries its package holds and its projection function, made
// from the runtime table's rows (their package layout and entries) and the
// distribution-only Kestrune, in the registry's order. Every lookup
// validates the whole table first, so a broken table fails loudly.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitpackage/services.h"

namespace zv::kitpackage {

// Projects a staged kit for one runtime, in place, inside a package root;
// services runs the runtime's own emitter where the projection needs one.
using packageRuntimeEmitter = Error (*)(const ctx::Context& ctx, const std::string& runtime,
                                        const std::string& packageRoot, const std::string& kitID,
                                        const PackageEmitRequest& req,
                                        const PackageServices& services);

struct RuntimeCapability {
  std::string ID;
  std::vector<std::string> RequiredArchiveEntries;
  packageRuntimeEmitter emit = nullptr;
};

// A fresh copy of the table, in table order.
std::vector<RuntimeCapability> RuntimeCapabilities();
// Checks the built-in table against its rules and the registry's runtimes.
Error ValidateRuntimeCapabilities();
// The row of runtimeID (exact, case-sensitive), or "unsupported runtime %q".
Result<RuntimeCapability> RuntimeCapabilityFor(const std::string& runtimeID);

// The checks of ValidateRuntimeCapabilities over any table and registry list.
// Formerly `validateRuntimeCapabilities`.
Error ValidateCapabilityRows(const std::vector<RuntimeCapability>& table,
                             const std::vector<std::string>& registry);

}  // namespace zv::kitpackage
