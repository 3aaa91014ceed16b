// The commands, scripts and schemas exports, which Pi has no place for,
// kept as plain copies below the kit's hook extension: <E>/sidecars/<kind>/.
// Scripts are also written runnable to <E>/scripts/, beside the hook
// registrations; the sidecar copy of a Node script then only forwards to it.
// Sidecars and runnable scripts an earlier emission recorded and this one
// no longer writes are removed when they are provably unchanged.
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/pi/managed.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::pi {

bool IsNodeScriptRel(const std::string& rel);
// The three-line forwarder requiring the runnable script at rel (relative
// to the stub's folder).
std::string NodeScriptSidecarStub(const std::string& rel);
std::string SidecarEntryName(const std::string& name, const std::string& path);
// The destination below <sidecar root>/<kind>/ of an entry's file (walked:
// the file's path inside a folder entry, or empty).
Result<std::string> SidecarDestRel(const std::string& kind, const std::string& name,
                                   const std::string& path, const std::string& walked);
Error ValidateSidecarEntries(const framework::EmitRequest& req);

struct PlannedSidecarFile {
  std::string key;      // the kind
  std::string relPath;  // below the kind's folder
  std::string data;
};
Result<std::vector<PlannedSidecarFile>> PrepareSidecarFiles(const ctx::Context& ctx,
                                                            const framework::EmitRequest& req);

struct SidecarResult {
  CategoryResult files;
  std::vector<std::string> notices;
};
Result<SidecarResult> EmitSidecars(const ctx::Context& ctx, const std::string& extension_root,
                                   const std::string& anchor, const std::string& sidecar_root,
                                   const framework::EmitRequest& req,
                                   const std::vector<PlannedSidecarFile>& files,
                                   ManagedWriteOutcomes& outcomes);

}  // namespace zv::pi
