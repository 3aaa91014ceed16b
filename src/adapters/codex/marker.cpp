#include "adapters/codex/marker.h"

#include "adapters/framework/fsx.h"
#include "adapters/framework/lineendings.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/framework/sha.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {
namespace {

using strutil::Quote;

// Whether a legacy native path list beside the output folder names path.
Result<bool> MarkerPathOwned(const std::string& path, const std::string& output_dir) {
  const std::string clean_out = pathx::Clean(output_dir);
  const std::string parent = pathx::Dir(clean_out);
  auto entries = framework::ReadDirSorted(parent);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return false;
    return Errorf("codex emitter: list legacy runtime marker owners: {}", entries.error());
  }
  const std::string want = pathx::Clean(path);
  for (const framework::DirEntry& e : *entries) {
    if (!e.is_dir) continue;
    const std::string dir = pathx::Join({parent, e.name});
    if (dir != clean_out && !framework::IsZolvaneLifecycleRoot(e.name, dir)) continue;
    auto data = fsutil::ReadFile(pathx::Join({dir, std::string(framework::kNativePathsRelPath)}));
    if (!data.ok()) {
      if (fsutil::IsNotExist(data.error())) continue;
      return Errorf("codex emitter: read legacy runtime marker ownership: {}", data.error());
    }
    auto doc = json::Decode(*data);
    if (!doc.ok() || !doc->is_array())
      return Errorf("codex emitter: parse legacy runtime marker ownership: {}",
                    doc.ok() ? Error::New("not a list of paths") : doc.error());
    for (const json::Value& p : doc->as_array())
      if (p.is_string() && pathx::Clean(p.as_string()) == want) return true;
  }
  return false;
}

}  // namespace

bool CodexKitHasHookScripts(const framework::EmitRequest& req) {
  if (!req.Kit) return false;
  auto it = req.Kit->Exports.find("hooks");
  if (it == req.Kit->Exports.end() || !it->second.is_list()) return false;
  for (const kitloader::Value& e : it->second.as_list()) {
    if (!e.is_map()) continue;
    const kitloader::Value* p = e.Get("path");
    if (p && p->is_string() && !p->as_string().empty() && p->as_string() != "hooks/hooks.json")
      return true;
  }
  return false;
}

Error CodexRuntimeMarkerOwnershipError(const std::string& path, bool modified,
                                       std::string_view existing,
                                       const framework::EmitRequest& req) {
  framework::RuntimeMarkerOwnershipError e;
  e.Target = "codex";
  const std::string name = req.Kit ? req.Kit->Name : std::string();
  e.Kit = strutil::TrimSpace(name).empty() ? "<kit>" : name;
  e.Path = path;
  e.Global = req.Global;
  e.Modified = modified;
  e.CRLF = !modified && existing.find("\r\n") != std::string_view::npos;
  return framework::NewRuntimeMarkerOwnershipError(std::move(e));
}

Result<MarkerState> ValidateCodexRuntimeMarkerDestination(const std::string& marker_path,
                                                          std::string_view expected,
                                                          const std::string& output_dir,
                                                          const framework::EmitRequest& req) {
  auto info = fsutil::Lstat(marker_path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return MarkerState::NotPresent;
    return Errorf("codex emitter: inspect runtime marker: {}", info.error());
  }
  if (!info->IsRegular())
    return Errorf("codex emitter: refusing runtime marker collision at {}", Quote(marker_path));
  auto data = fsutil::ReadFile(marker_path);
  if (!data.ok()) return Errorf("codex emitter: read runtime marker collision: {}", data.error());
  if (req.Force && req.DestructiveForceAuthorized) return MarkerState::NotPresent;
  if (!framework::EqualIgnoringLineEndings(*data, expected))
    return CodexRuntimeMarkerOwnershipError(marker_path, true, *data, req);
  if (framework::OwnershipRebuildAdopts(req, marker_path)) return MarkerState::PresentAndOwned;

  const std::string hash = framework::SHA256Hex(expected);
  const std::string key = pathx::Clean(marker_path);
  const std::string out = pathx::Clean(output_dir);
  auto hashes = framework::LoadLifecycleNativeSkillHashes(pathx::Dir(out), out, true);
  if (!hashes.ok()) return Errorf("codex emitter: runtime marker ownership: {}", hashes.error());
  bool owned = false;
  if (auto it = hashes->find(key); it != hashes->end()) {
    owned = it->second.count(hash) != 0;
  } else {
    ZV_ASSIGN_OR_RETURN(owned, MarkerPathOwned(marker_path, out));
    if (!owned) {
      auto manifest =
          framework::InstallManifestOwnsPath(out, req.Kit ? req.Kit->Name : "", marker_path, hash);
      if (!manifest.ok())
        return Errorf("codex emitter: inspect runtime marker manifest ownership: {}",
                      manifest.error());
      owned = *manifest;
    }
  }
  if (!owned) return CodexRuntimeMarkerOwnershipError(marker_path, false, *data, req);
  return MarkerState::PresentAndOwned;
}

Result<bool> CodexRuntimeMarkerAdoptable(const Error& refusal, bool has_snapshot,
                                         const std::string& output_dir,
                                         const framework::EmitRequest& req) {
  const auto* e = errors::As<framework::RuntimeMarkerOwnershipError>(refusal);
  if (e == nullptr || e->Modified) return false;
  if (req.Force && req.DestructiveForceAuthorized) return false;
  if (!has_snapshot) return false;
  auto data = fsutil::ReadFile(
      pathx::Join({pathx::Clean(output_dir), std::string(framework::kNativeHashesRelPath)}));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return false;
    return Errorf("codex emitter: read native ownership hashes: {}", data.error());
  }
  auto doc = json::Decode(*data);
  return doc.ok() && doc->is_object() && !doc->as_object().empty();
}

}  // namespace zv::codex
