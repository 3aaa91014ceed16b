/*
 * Decides whether a hook runtime needs a marker and a hook manifest, checks that an existing
 * marker belongs to this install, and writes both through the NativeWritePolicy.
 * PreflightRuntimeMarker writes no file itself but records ownership or an adoption in the policy
 * it is given. With the policy enabled, that check uses hashes keyed by cleaned absolute path;
 * otherwise it uses hashes keyed by the path relative to the runtime root. A hooks export that is
 * absent or not a list leads to no writes.
 */
#include "adapters/claude_code/runtimemarker.h"

#include <fmt/format.h>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/hookforms.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/framework/observer.h"
#include "adapters/hookrefs/manifest.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"

namespace zv::claude_code {

namespace {

// Built on first use: namespace-scope std::string constants would run an
// initialiser at every start-up.
const std::string& MarkerRel() {
  static const std::string rel(framework::kRuntimeMarkerRelPath);
  return rel;
}
const std::string& ManifestRel() {
  static const std::string rel("hooks/hooks.json");
  return rel;
}

// The paths of counted entries of the hooks export: objects with a
// non-empty text path. Nothing when the export is not a list.
std::optional<std::vector<std::string>> CountedHookEntries(const framework::EmitRequest& req) {
  if (!req.Kit) return std::nullopt;
  auto it = req.Kit->Exports.find("hooks");
  if (it == req.Kit->Exports.end() || !it->second.is_list()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : it->second.as_list()) {
    if (!e.is_map()) continue;
    const kitloader::Value* p = e.Get("path");
    if (p && p->is_string() && !p->as_string().empty()) out.push_back(p->as_string());
  }
  return out;
}

// Inspects and reads an existing marker; none when it is missing.
Result<std::optional<std::string>> ReadExistingMarker(const std::string& path) {
  // Lstat looks at the name itself, so a link is refused, not followed. Both callers come here
  // before they test the force flags, so force does not get past a link or a folder.
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return std::optional<std::string>();
    return Errorf("claude-code emitter: inspect runtime marker: {}", info.error());
  }
  if (fsutil::IsLink(path, info->mode) || !info->IsRegular())
    return Errorf("claude-code emitter: refusing runtime marker collision at {}",
                  strutil::Quote(path));
  auto data = fsutil::ReadFile(path);
  if (!data.ok())
    return Errorf("claude-code emitter: read runtime marker collision: {}", data.error());
  return std::optional<std::string>(std::move(data).value());
}

// A blank name is replaced by the placeholder as well; any other name is shown untrimmed.
std::string KitLabel(const framework::EmitRequest& req) {
  std::string name = req.Kit ? std::string(strutil::TrimSpace(req.Kit->Name)) : std::string();
  return name.empty() ? "<kit>" : req.Kit->Name;
}

}  // namespace

// A list that names only hooks/hooks.json needs no marker; one other counted path is enough to
// need it.
bool RuntimeMarkerDue(const framework::EmitRequest& req) {
  auto entries = CountedHookEntries(req);
  if (!entries) return false;
  for (const auto& p : *entries)
    if (p != ManifestRel()) return true;
  return false;
}

// Lists what the two writers below would write, using the same conditions, so a condition changed
// there must change here too.
std::vector<std::string> DeclaredHookRuntimeFiles(const std::string& runtime_root,
                                                  const framework::EmitRequest& req) {
  std::vector<std::string> out;
  if (RuntimeMarkerDue(req)) out.push_back(pathx::Join({runtime_root, MarkerRel()}));
  auto entries = CountedHookEntries(req);
  if (entries && !entries->empty() && req.HookManifest)
    out.push_back(pathx::Join({runtime_root, ManifestRel()}));
  return out;
}

// An empty result means there is no manifest to write, which is not an error. Scrubbing comes
// first, so quoting works on the scrubbed text.
Result<std::optional<std::string>> HooksManifestBytes(const framework::EmitRequest& req,
                                                      io::Writer* warnings) {
  auto entries = CountedHookEntries(req);
  if (!entries || entries->empty() || !req.HookManifest) return std::optional<std::string>();
  std::string data = ScrubEmitContent(req.HookManifest->Bytes(), ManifestRel(), warnings);
  // A plugin's manifest is what Claude Code runs the hooks from: its shell
  // commands carry the plugin folder quoted. A native install registers its
  // own forms in settings.json and keeps the kit's manifest as it is.
  if (!IsNative(ClassifyDestination(req))) {
    auto quoted = QuotePluginHookManifest(data);
    if (!quoted.ok())
      return Errorf("claude-code emitter: quote plugin hook commands: {}", quoted.error());
    data = std::move(quoted).value();
  }
  return std::optional<std::string>(std::move(data));
}

Error RuntimeMarkerOwnershipErrorFor(const std::string& path, bool modified,
                                     std::string_view existing, const framework::EmitRequest& req) {
  framework::RuntimeMarkerOwnershipError e;
  e.Target = std::string(kTarget);
  e.Kit = KitLabel(req);
  e.Path = path;
  e.Global = req.Global;
  e.Modified = modified;
  // Line endings are reported only for a marker whose content was accepted; PreflightRuntimeMarker
  // passes no text for a modified one.
  e.CRLF = !modified && existing.find("\r\n") != std::string_view::npos;
  return framework::NewRuntimeMarkerOwnershipError(std::move(e));
}

// Lets a missing marker pass, then asks two questions: is the content the current marker, and does
// a record tie it to this install. The right content alone is not enough, because another install
// can have written the same bytes.
Status PreflightRuntimeMarker(const std::string& runtime_root, NativeWritePolicy& policy,
                              const framework::HookRuntimeSnapshotFunc& snapshot,
                              const framework::EmitRequest& req) {
  if (!RuntimeMarkerDue(req)) return {};
  ZV_ASSIGN_OR_RETURN(std::string marker, framework::RuntimeMarkerData(kTarget));
  const std::string path = pathx::Join({runtime_root, MarkerRel()});
  ZV_ASSIGN_OR_RETURN(auto existing, ReadExistingMarker(path));
  if (!existing) return {};
  // Both flags are needed; Force alone still goes through the ownership checks.
  if (req.Force && req.DestructiveForceAuthorized) return {};
  const std::string want = framework::HashBytes(marker);
  const std::string hash =
      framework::OwnershipHash(*existing, framework::AcceptHashes({want}, {}), {}).Hash;
  if (hash != want) return RuntimeMarkerOwnershipErrorFor(path, true, "", req);
  if (policy.enabled) {
    const std::string K = pathx::Clean(path);
    auto prior = policy.priorHashes.find(K);
    auto shared = policy.sharedHashes.find(K);
    // Any one of four grounds is enough: the prior hash for this path, a shared hash, clone
    // adoption, or a rebuild that adopts the path.
    if ((prior != policy.priorHashes.end() && prior->second == hash) ||
        (shared != policy.sharedHashes.end() && shared->second.count(hash)) ||
        policy.cloneAdoption || policy.rebuildAdopts(K)) {
      policy.runtimeMarkerOwned = true;
      return {};
    }
    // The content is right but no record matches this path. If the policy holds some prior hashes
    // and a snapshot function is given, the marker is adopted and both path and function are kept
    // in the policy; otherwise it is refused.
    if (snapshot && !policy.priorHashes.empty()) {
      policy.runtimeMarkerAdoption = K;
      policy.runtimeMarkerOwned = true;
      policy.snapshotHookRuntime = snapshot;
      return {};
    }
    return RuntimeMarkerOwnershipErrorFor(path, false, *existing, req);
  }
  auto rec = policy.priorManifestHashes.find(MarkerRel());
  if (rec != policy.priorManifestHashes.end() && rec->second == hash) return {};
  return RuntimeMarkerOwnershipErrorFor(path, false, *existing, req);
}

// Ownership is tested here only for a disabled policy; an enabled one answers through the accepted
// flag of Write. The result is cleared first, so an early return leaves nothing old in it.
Status WriteRuntimeMarker(const std::string& runtime_root, NativeWritePolicy& policy,
                          const framework::EmitRequest& req, HookFileWrite* out) {
  *out = {};
  if (!RuntimeMarkerDue(req)) return {};
  ZV_ASSIGN_OR_RETURN(std::string marker, framework::RuntimeMarkerData(kTarget));
  const std::string path = pathx::Join({runtime_root, MarkerRel()});
  const std::string not_owned = fmt::format(
      "claude-code emitter: runtime marker {} is not owned by this install", strutil::Quote(path));
  if (!policy.enabled) {
    ZV_ASSIGN_OR_RETURN(auto existing, ReadExistingMarker(path));
    if (existing) {
      auto rec = policy.priorManifestHashes.find(MarkerRel());
      std::string recorded = rec == policy.priorManifestHashes.end() ? std::string() : rec->second;
      // The comparison is with the recorded hash, not that of the marker about to be written, so
      // older content that was recorded may be replaced. A missing record never counts as owned.
      bool owned =
          !recorded.empty() &&
          framework::OwnershipHash(*existing, framework::AcceptHashes({recorded}, {}), {}).Hash ==
              recorded;
      if (!owned && !(req.Force && req.DestructiveForceAuthorized)) return Error::New(not_owned);
    }
  }
  if (Error err = policy.MkdirParent(path))
    return Errorf("claude-code emitter: mkdir runtime marker: {}", err);
  auto w = policy.Write(path, MarkerRel(), marker, 0600);
  if (!w.ok()) return Errorf("claude-code emitter: write runtime marker: {}", w.error());
  // Copied before the accepted test, so the caller receives the notice with a refusal too; wrote
  // and path are set only on success.
  out->notice = w->notice;
  if (!w->accepted) return Error::New(not_owned);
  out->wrote = w->wrote;
  out->path = path;
  return {};
}

Status EnsureHooksManifestWritten(const ctx::Context&, const std::string& runtime_root,
                                  NativeWritePolicy& policy, const framework::EmitRequest& req,
                                  HookFileWrite* out) {
  *out = {};
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, HooksManifestBytes(req, nullptr));
  if (!bytes) return {};
  const std::string& data = *bytes;
  const std::string path = pathx::Join({runtime_root, ManifestRel()});
  if (Error err = policy.MkdirParent(path))
    return Errorf("claude-code emitter: mkdir for {}: {}", strutil::Quote(path), err);
  auto w = policy.Write(path, ManifestRel(), data, 0600);
  if (!w.ok()) return Errorf("claude-code emitter: write {}: {}", strutil::Quote(path), w.error());
  out->notice = w->notice;
  // Unlike for the marker, a refused write is no error here: the call succeeds with an empty path
  // and whatever notice came back.
  if (!w->accepted) return {};
  out->wrote = w->wrote;
  out->path = path;
  return {};
}

// No value means there is no manifest, while an empty set means a manifest that refers to no
// scripts. Repeated references collapse into one entry.
std::optional<std::set<std::string>> ParseReferencedHookScripts(const framework::EmitRequest& req) {
  if (!req.HookManifest) return std::nullopt;
  std::set<std::string> out;
  for (const auto& ref : req.HookManifest->References()) out.insert(ref.Path);
  return out;
}

}  // namespace zv::claude_code
