/*
 * Loads a kit's hook manifest and that of the kit it extends, and settles which document an
 * installation gets. LoadEffective checks the kit names, reads both candidates through
 * LoadOptional and merges them when both exist. After that it asks RequiresManifest and
 * DeclaresManifest whether the kit's hooks export wants a manifest. Loading comes first, so a
 * manifest that cannot be read or parsed fails the call even for a kit that exports no hooks.
 */
#include "adapters/hookrefs/effective.h"

#include <fmt/format.h>

#include "adapters/hookrefs/plan.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::hookrefs {

using strutil::Quote;

namespace {

// Brings the paths into one spelling, so that the exact comparisons in the callers also match an
// entry such as " ./hooks/hooks.json ".
std::vector<std::string> CleanExportPaths(const json::Value& hooks_export) {
  std::vector<std::string> out;
  for (const auto& p : HookExportPaths(hooks_export))
    out.push_back(pathx::Clean(strutil::TrimSpace(p)));
  return out;
}

}  // namespace

bool DeclaresManifest(const json::Value& hooks_export) {
  for (const auto& p : CleanExportPaths(hooks_export))
    if (p == kManifestPath) return true;
  return false;
}

bool RequiresManifest(const json::Value& hooks_export) {
  for (const auto& p : CleanExportPaths(hooks_export)) {
    if (p == "." || p == kManifestPath) continue;
    // The slash in the prefix keeps a sibling such as "hooks-old/run.sh" from counting as an entry
    // point.
    if ((p == "hooks" || strutil::HasPrefix(p, "hooks/")) && !IsDeclaredSupportPath(p)) return true;
  }
  return false;
}

Result<OptionalManifest> LoadOptional(const ctx::Context& ctx, const KitSource& source,
                                      const std::string& kit) {
  const std::string path(kManifestPath);
  auto exists = source.Exists(ctx, kit, path);
  if (!exists.ok()) return Errorf("check {} in kit {}: {}", path, Quote(kit), exists.error());
  // A missing manifest is no error; the caller sees Found as false and a null Document.
  if (!*exists) return OptionalManifest{};
  // A source that does not implement RegularFileChecker skips this check and goes straight to
  // Read.
  if (auto* checker = dynamic_cast<const RegularFileChecker*>(&source)) {
    auto regular = checker->IsRegularFile(ctx, kit, path);
    if (!regular.ok())
      return Errorf("check {} file type in kit {}: {}", path, Quote(kit), regular.error());
    if (!*regular)
      return Error::New(fmt::format("{} in kit {} is not a regular file", path, Quote(kit)));
  }
  auto data = source.Read(ctx, kit, path);
  if (!data.ok()) return Errorf("read {} from kit {}: {}", path, Quote(kit), data.error());
  auto doc = Parse(*data);
  if (!doc.ok()) return Errorf("parse {} from kit {}: {}", path, Quote(kit), doc.error());
  return OptionalManifest{std::move(doc).value(), true};
}

Result<EffectiveManifest> LoadEffective(const ctx::Context& ctx, const KitSource& source,
                                        const KitRef* kit) {
  if (!kit) return Error::New("hook manifest: kit is required");
  if (Status bad = ValidateKitID(kit->Name))
    return Errorf("hook manifest: invalid kit name {}: {}", Quote(kit->Name), bad);
  EffectiveManifest out;
  out.Owners.push_back(kit->Name);
  ZV_ASSIGN_OR_RETURN(OptionalManifest own, LoadOptional(ctx, source, kit->Name));
  OptionalManifest parent;
  // The trimmed copy decides whether there is a parent; validation, loading and Owners use Extends
  // as written.
  std::string extends(strutil::TrimSpace(kit->Extends));
  if (!extends.empty()) {
    if (Status bad = ValidateKitID(kit->Extends))
      return Errorf("hook manifest: invalid parent kit {}: {}", Quote(kit->Extends), bad);
    out.Owners.push_back(kit->Extends);
    ZV_ASSIGN_OR_RETURN(parent, LoadOptional(ctx, source, kit->Extends));
  }
  DocumentPtr chosen;
  if (own.Found && parent.Found) {
    ZV_ASSIGN_OR_RETURN(chosen, Merge({parent.Document, own.Document}));
  } else {
    // With neither found this is null, which leads to the refusal at the end if the kit needs a
    // manifest.
    chosen = own.Found ? own.Document : parent.Document;
  }
  bool requires_manifest = RequiresManifest(kit->HooksExport);
  // Owners is already filled here, so the caller gets the owners even when Document stays null.
  if (!requires_manifest && !DeclaresManifest(kit->HooksExport)) return out;
  if (chosen) {
    out.Document = chosen;
    return out;
  }
  return Error::New(fmt::format(
      "hook manifest: kit {} {} {} but neither it nor its parent provides that "
      "regular file",
      Quote(kit->Name), requires_manifest ? "exports hook entrypoints requiring" : "declares",
      kManifestPath));
}

}  // namespace zv::hookrefs
