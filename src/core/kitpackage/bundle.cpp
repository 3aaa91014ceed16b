// The bundle kit: no package of its own, composed from one neutral package
// per component kit in one run directory of the store.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitpackage/archive.h"
#include "core/kitpackage/capabilities.h"
#include "core/kitpackage/projection.h"
#include "core/kitpackage/staging.h"
#include "core/kitpackage/store.h"
#include "core/remote_registry/extract.h"
#include "core/remote_registry/registry.h"
#include "install/skilltree/tree.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::kitpackage {
namespace {

using remote_registry::ErrInvalidArtifact;

constexpr const char* kBundle = "bundle";
constexpr const char* kHooksManifest = "hooks/hooks.json";

Error MoveKitRoot(const std::string& from, const std::string& to, const std::string& kitID) {
  auto src = fsutil::Root::Open(from);
  if (!src.ok()) return src.error();
  auto dst = fsutil::Root::Open(to);
  if (!dst.ok()) {
    (void)src->Close();
    return dst.error();
  }
  // The result is held so that both roots are closed before it is returned.
  Error moved = fsutil::RenameNoReplaceBetween(*src, kitID, *dst, kitID);
  (void)src->Close();
  (void)dst->Close();
  return moved;
}

// Unpacks one archive into its own directory, learns the component id from the single top-level
// entry, validates the package and moves it into contentDir. Validation comes before the move, so
// contentDir receives only packages that passed. Because the id comes from the archive's content,
// packages may be given in any order.
Result<NeutralComponent> ExtractBundleComponent(
    const ctx::Context& ctx, std::string_view bytes, const std::string& extractDir,
    const std::string& contentDir, const std::map<std::string, NeutralComponent>& placed) {
  if (Error e = remote_registry::ExtractTarGzipBytes(bytes, extractDir, kMaxNeutralArchiveBytes))
    return e;
  auto root = fsutil::Root::Open(extractDir);
  if (!root.ok()) return root.error();
  auto entries = root->ReadDir(".");
  if (!entries.ok()) return entries.error();
  // Any entry count but one leaves id empty, so an empty archive, a crowded one, an unknown name
  // and a non-directory all end in the same error.
  std::string id = entries->size() == 1 ? (*entries)[0].name : "";
  bool ok = !id.empty() && IsBundleComponent(id);
  if (ok) {
    // Lstat looks at the entry itself, so a symbolic link with a component's name does not count
    // as a directory.
    auto info = root->Lstat(id);
    ok = info.ok() && info->IsDir();
  }
  if (!ok)
    return Errorf("{}: a {} component package must hold exactly one kit root among {}",
                  ErrInvalidArtifact(), kBundle, BundleComponentList());
  // The caller records each result in placed. This check, together with its count check, means
  // that every component is present once all packages are through.
  if (placed.count(id) != 0)
    return Errorf("{}: neutral package for {} passed more than once", ErrInvalidArtifact(), id);
  auto regs = ValidateNeutralPackageRoot(ctx, extractDir, id);
  if (!regs.ok()) return regs.error();
  if (Error e = MoveKitRoot(extractDir, contentDir, id))
    return Errorf("neutral package: stage component {}: {}", id, e);
  NeutralComponent out;
  out.KitID = id;
  out.Registrations = std::move(regs).value();
  return out;
}

// A later component that carries the manifest entry staging synthesizes,
// after an earlier component already exports hooks/hooks.json, drops it so
// the earlier entry (and its name) keeps the manifest's place.
kitloader::Kit WithoutRedundantSynthesizedHooksManifest(
    const kitloader::Kit& kit, const std::vector<const kitloader::Kit*>& earlier) {
  // Earlier kits are matched by path alone, whatever the entry is called; the entry to drop must
  // also be named hooks-json.
  bool earlierHasManifest = false;
  for (const kitloader::Kit* k : earlier) {
    auto it = k->Exports.find("hooks");
    if (it == k->Exports.end()) continue;
    for (const ExportEntry& e : EntryList(it->second))
      if (e.Path == kHooksManifest) earlierHasManifest = true;
  }
  auto it = kit.Exports.find("hooks");
  if (!earlierHasManifest || it == kit.Exports.end()) return kit;
  kitloader::Value::List kept;
  bool dropped = false;
  for (const ExportEntry& e : EntryList(it->second)) {
    if (e.Name == "hooks-json" && e.Path == kHooksManifest) {
      dropped = true;
      continue;
    }
    kept.push_back(kitloader::Value::MakeMap(
        {{"name", kitloader::Value::String(e.Name)}, {"path", kitloader::Value::String(e.Path)}}));
  }
  // With nothing dropped the kit keeps its original hooks value, not the list rebuilt from names
  // and paths.
  if (!dropped) return kit;
  kitloader::Kit copy = kit;
  // If the dropped entry was the only one, hooks remains as an empty list.
  copy.Exports["hooks"] = kitloader::Value::MakeList(std::move(kept));
  return copy;
}

}  // namespace

// The order matters: projection loads the kits in it, so torvik's hooks manifest takes precedence
// over a synthesized one in velcana, and an install lists its components in it. The size is also
// the number of packages required.
const std::vector<std::string>& BundleComponents() {
  static const std::vector<std::string> ids = {"torvik", "velcana"};
  return ids;
}

std::string BundleComponentList() {
  std::string out;
  for (const std::string& id : BundleComponents()) out += (out.empty() ? "" : ", ") + id;
  return out;
}

bool IsBundleComponent(const std::string& name) {
  const auto& ids = BundleComponents();
  return std::find(ids.begin(), ids.end(), name) != ids.end();
}

std::string NeutralCompositionDigest(const std::vector<std::string>& artifactSHA256s) {
  std::vector<std::string> sorted = artifactSHA256s;
  // Sorting makes the digest independent of argument order: digests b and a hash the text "a\nb\n"
  // just as a and b do.
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const std::string& s : sorted) text += s + "\n";
  return skilltree::DigestOf(text).substr(std::string_view("sha256:").size());
}

// Loads every component from contentDir, combines them into one stage specification, stages that
// into packageRoot and then emits the runtime projection there. Staging must succeed before the
// projection is emitted.
Error ProjectNeutralBundleRuntimePackage(const ctx::Context& ctx, const std::string& contentDir,
                                         const std::string& runtimeID,
                                         const std::string& packageRoot,
                                         const PackageServices& services) {
  auto capability = RuntimeCapabilityFor(runtimeID);
  if (!capability.ok()) return capability.error();
  auto source = kitsource::NewLocalFS(contentDir);
  if (!source.ok()) return Errorf("open neutral package source: {}", source.error());
  std::vector<kitloader::Kit> kits;
  // ptrs holds addresses of elements in kits, so the vector must not reallocate while it grows;
  // one slot per component is exactly what the loop fills.
  kits.reserve(BundleComponents().size());
  std::vector<const kitloader::Kit*> ptrs;
  std::vector<remote_registry::KitDependency> deps;
  std::vector<std::vector<std::string>> chains;
  for (const std::string& id : BundleComponents()) {
    auto kit = kitloader::Load(ctx, **source, id, {kitloader::WithUserOverridesDir("")});
    if (!kit.ok()) return Errorf("load neutral bundle component {}: {}", id, kit.error());
    // At this point ptrs holds just the kits loaded before this one, so the first kit is compared
    // with none and passes unchanged.
    kits.push_back(WithoutRedundantSynthesizedHooksManifest(*kit, ptrs));
    ptrs.push_back(&kits.back());
    deps.push_back({id, kit->Version, ""});
    chains.push_back({id});
  }
  ResolvedSourceKit spec = BundleStageSpec(ptrs, std::move(deps), std::move(chains), services);
  if (Error e = StageResolvedSourceKit(ctx, contentDir, **source, packageRoot, runtimeID, spec,
                                       services, StageFiles::kLinkFromKitsDir))
    return e;
  return EmitRuntimeProjection(ctx, runtimeID, packageRoot, kBundle, services);
}

// Checks the arguments and verifies every archive before creating a run, so a bad package fails
// before there is anything to clean up. It then unpacks the components, projects them for the
// runtime and returns the install.
Result<NeutralInstall> NeutralStore::MaterializeBundle(const ctx::Context& ctx,
                                                       const std::vector<std::string>& packagePaths,
                                                       const std::string& runtimeID) const {
  if (strutil::TrimSpace(Base).empty())
    return Error::New("neutral package: store base directory is required");
  if (auto cap = RuntimeCapabilityFor(runtimeID); !cap.ok())
    return Errorf("neutral package: {}", cap.error());
  if (packagePaths.size() != BundleComponents().size())
    return Error::New(fmt::format(
        "neutral package: the {} kit composes from one package per component ({}); got {}", kBundle,
        BundleComponentList(), packagePaths.size()));
  if (!Services) return Error::New("neutral package: package services are required");
  std::vector<VerifiedArchive> archives;
  std::vector<std::string> digests;
  // All archives are held in memory together, at up to 64 MiB each, so two packages can take 128
  // MiB.
  for (const std::string& p : packagePaths) {
    auto a = ReadVerifiedNeutralArchive(p);
    if (!a.ok()) return a.error();
    // Copied before the next line moves the archive out of a.
    digests.push_back(a->sha256);
    archives.push_back(std::move(a).value());
  }
  std::string digest = NeutralCompositionDigest(digests);
  auto run = CreateRun(kBundle, digest);
  if (!run.ok()) return run.error();

  NeutralInstall out;
  out.runDir = *run;
  // Once the run exists, errors leave through here so that out is released first. A failed release
  // is ignored in favour of the error that caused it.
  auto fail = [&out](Error e) -> Result<NeutralInstall> {
    (void)out.Release();
    return e;
  };
  std::string content = pathx::Join({*run, "content"});
  if (Error e = fsutil::MkdirAll(content, 0700)) return fail(e);
  if (Error e = fsutil::MkdirAll(pathx::Join({*run, "archives"}), 0700)) return fail(e);
  std::map<std::string, NeutralComponent> placed;
  for (size_t k = 0; k < archives.size(); ++k) {
    // Numbered by position, because the component id is not known until the archive is unpacked.
    std::string extractDir = pathx::Join({*run, "archives", std::to_string(k)});
    auto component = ExtractBundleComponent(ctx, archives[k].bytes, extractDir, content, placed);
    archives[k].bytes.clear();
    // clear alone keeps the capacity; this asks for the memory back before the next archive is
    // unpacked. The digest is a separate field and is still used below.
    archives[k].bytes.shrink_to_fit();
    if (!component.ok()) return fail(Errorf("{}: {}", packagePaths[k], component.error()));
    component->ArtifactSHA256 = archives[k].sha256;
    placed.emplace(component->KitID, std::move(component).value());
  }
  if (Error e = RemoveAll(pathx::Join({*run, "archives"}))) return fail(e);
  // at() finds every id: the package count equals the component count, each id is a known
  // component, and repeats were refused.
  for (const std::string& id : BundleComponents()) out.Components.push_back(placed.at(id));
  std::string projection = pathx::Join({*run, "projection"});
  if (Error e = ProjectNeutralBundleRuntimePackage(ctx, content, runtimeID, projection, *Services))
    return fail(e);
  out.Root = projection;
  // The install carries the composition digest, while each component keeps the digest of its own
  // archive.
  out.ArtifactSHA256 = digest;
  // Reached only after the projection succeeded, so a failed call prunes nothing.
  Prune(kBundle, digest, *run, std::chrono::system_clock::now());
  return out;
}

}  // namespace zv::kitpackage
