// The runtime marker hooks/.zolvane-runtime.json, which says that a hooks
// folder's runtime was installed by this product for Claude Code, and the
// kit's hook manifest hooks/hooks.json. The marker already on disk decides,
// before any write, whether the runtime root counts as this product's
// install.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/policy.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/observer.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// What a marker or manifest write did: whether bytes were written, the path
// (empty when nothing belongs to the kit) and the policy's notice.
struct HookFileWrite {
  bool wrote = false;
  std::string path;
  std::string notice;
};

// Whether the kit's hooks export names an entry point besides the manifest.
bool RuntimeMarkerDue(const framework::EmitRequest& req);

// The marker and the manifest WriteRuntimeMarker and
// EnsureHooksManifestWritten write under the runtime root for this request,
// in that order (neither when the kit has no hooks to run).
std::vector<std::string> DeclaredHookRuntimeFiles(const std::string& runtime_root,
                                                  const framework::EmitRequest& req);

// The bytes EnsureHooksManifestWritten writes, none when it writes none;
// warnings: where the content filter reports (null: standard error).
Result<std::optional<std::string>> HooksManifestBytes(const framework::EmitRequest& req,
                                                      io::Writer* warnings);

// Sets the policy's runtimeMarkerOwned, runtimeMarkerAdoption and
// snapshotHookRuntime from the marker found under the runtime root.
Status PreflightRuntimeMarker(const std::string& runtime_root, NativeWritePolicy& policy,
                              const framework::HookRuntimeSnapshotFunc& snapshot,
                              const framework::EmitRequest& req);

// Both fill *out also when they fail (the notice of a refused marker).
Status WriteRuntimeMarker(const std::string& runtime_root, NativeWritePolicy& policy,
                          const framework::EmitRequest& req, HookFileWrite* out);
Status EnsureHooksManifestWritten(const ctx::Context& ctx, const std::string& runtime_root,
                                  NativeWritePolicy& policy, const framework::EmitRequest& req,
                                  HookFileWrite* out);

// The typed error of a foreign or unrecorded marker.
Error RuntimeMarkerOwnershipErrorFor(const std::string& path, bool modified,
                                     std::string_view existing, const framework::EmitRequest& req);

// The script paths the kit's hook manifest references; none without one.
std::optional<std::set<std::string>> ParseReferencedHookScripts(const framework::EmitRequest& req);

}  // namespace zv::claude_code
