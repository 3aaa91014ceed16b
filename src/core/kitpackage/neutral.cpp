// Materialising one neutral kit package: verify, unpack into a fresh run
// directory, check the package root, stage and project for one runtime.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/extract.h"
#include "core/remote_registry/registry.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"

namespace zv::kitpackage {
namespace {

using remote_registry::ErrInvalidArtifact;

}  // namespace

// Checks go from cheap to costly: the folder's shape, then the registrations, then a full kit
// load. The registrations are returned only after they have been matched against the version of
// the loaded kit, so a caller gets ones that agree with the package content.
Result<NeutralRegistrations> ValidateNeutralPackageRoot(const ctx::Context& ctx,
                                                        const std::string& contentDir,
                                                        const std::string& kitID) {
  auto root = fsutil::Root::Open(contentDir);
  if (!root.ok()) return root.error();
  auto entries = root->ReadDir(".");
  if (!entries.ok()) return entries.error();
  // Exactly one entry is allowed, so a stray file beside the kit folder is refused. The size test
  // also guards the index: in an empty directory there is no first entry to read.
  bool onlyKitRoot = entries->size() == 1 && (*entries)[0].name == kitID;
  if (onlyKitRoot) {
    // Lstat does not follow links, so a symbolic link that carries the kit's name is refused even
    // when it points to a folder.
    auto info = root->Lstat(kitID);
    onlyKitRoot = info.ok() && info->IsDir();
  }
  if (!onlyKitRoot)
    return Errorf("{}: neutral package must hold exactly the {}/ kit root", ErrInvalidArtifact(),
                  kitID);
  auto regs = ReadNeutralRegistrations(contentDir, kitID);
  if (!regs.ok()) return regs.error();
  auto source = kitsource::NewLocalFS(contentDir);
  if (!source.ok()) return source.error();
  auto kit = kitloader::Load(ctx, **source, kitID, {kitloader::WithUserOverridesDir("")});
  if (!kit.ok())
    return Errorf("{}: load neutral package kit {}: {}", ErrInvalidArtifact(), kitID,
                  kit.error().Message());
  if (Error e = CheckRegistrationsMatch(*regs, kitID, kit->Version)) return e;
  return regs;
}

// Reads the kit from contentDir and puts the result in projectionDir. An unsupported runtime is
// refused before anything is staged.
Error ProjectNeutralRuntimePackage(const ctx::Context& ctx, const std::string& contentDir,
                                   const std::string& kitID, const std::string& runtimeID,
                                   const std::string& projectionDir,
                                   const PackageServices& services) {
  auto capability = RuntimeCapabilityFor(runtimeID);
  if (!capability.ok()) return capability.error();
  auto source = kitsource::NewLocalFS(contentDir);
  if (!source.ok()) return Errorf("open neutral package source: {}", source.error());
  auto loaded = kitloader::Load(ctx, **source, kitID, {kitloader::WithUserOverridesDir("")});
  if (!loaded.ok()) return Errorf("load neutral package kit {}: {}", kitID, loaded.error());
  // Staging gets a fresh kit with just the name, version, description and merged exports. Other
  // fields of the loaded kit do not reach it through this spec; a new field that staging needs has
  // to be copied here.
  auto kit = std::make_shared<kitloader::Kit>();
  kit->Name = kitID;
  kit->Version = loaded->Version;
  kit->Description = loaded->Description;
  kit->Exports = MergePackageExports({&*loaded}, services);
  ResolvedSourceKit spec;
  spec.KitID = kitID;
  spec.Kit = kit;
  // A lone package is its own dependency, with a chain of one element, so the staging code sees
  // the same structure as for a kit with several parts.
  spec.Dependencies.push_back({kitID, loaded->Version, ""});
  spec.Chains.push_back({kitID});
  // The content directory is the run's extracted package, which nothing
  // reads after staging: its files are linked, not copied.
  if (Error e = StageResolvedSourceKit(ctx, contentDir, **source, projectionDir, runtimeID, spec,
                                       services, StageFiles::kLinkFromKitsDir))
    return e;
  // Must follow staging, because it loads the kit again from projectionDir.
  return EmitRuntimeProjection(ctx, runtimeID, projectionDir, kitID, services);
}

// Arguments are checked before the archive is opened, and the run directory is created only once
// the digest is known, so a bad argument or a failed verification leaves no run directory behind.
// From then on the path is content, validation, projection.
Result<NeutralInstall> NeutralStore::Materialize(const ctx::Context& ctx,
                                                 const std::string& archivePath,
                                                 const std::string& kitID,
                                                 const std::string& runtimeID) const {
  if (strutil::TrimSpace(Base).empty())
    return Error::New("neutral package: store base directory is required");
  if (Error e = kitloader::ValidateInstallableKitID(kitID)) return e;
  if (kitID == "bundle")
    return Error::New(fmt::format(
        "neutral package: the {} kit composes from its component packages ({}); pass one "
        "archive per component",
        "bundle", BundleComponentList()));
  if (auto cap = RuntimeCapabilityFor(runtimeID); !cap.ok())
    return Errorf("neutral package: {}", cap.error());
  if (!Services) return Error::New("neutral package: package services are required");
  // The archive is inflated and its entries checked as it is read and
  // hashed; nothing of it is written before its digest has matched.
  remote_registry::TarGzipStream unpacked(kMaxNeutralArchiveBytes);
  // The callback reports nothing back, so trouble met while unpacking does not stop the hashing.
  // It is picked up from Finish below, after the digest has been accepted.
  auto digest = StreamVerifiedNeutralArchive(
      archivePath, [&unpacked](std::string_view piece) { unpacked.Feed(piece); });
  if (!digest.ok()) return digest.error();
  auto run = CreateRun(kitID, *digest);
  if (!run.ok()) return run.error();

  NeutralInstall out;
  out.runDir = *run;
  // Each failure after CreateRun has to return through this helper, or the run directory would
  // stay behind. It relies on runDir being set already. An error from the release is dropped so
  // that the caller sees the original cause.
  auto fail = [&out](Error e) -> Result<NeutralInstall> {
    (void)out.Release();
    return e;
  };
  // Content and projection are siblings in one run directory. Staging links files from the first
  // into the second, and hard links work only within one file system.
  std::string content = pathx::Join({*run, "content"});
  std::string projection = pathx::Join({*run, "projection"});
  if (Error e = unpacked.Finish()) return fail(e);
  if (Error e = unpacked.WriteTo(content)) return fail(e);
  auto regs = ValidateNeutralPackageRoot(ctx, content, kitID);
  if (!regs.ok()) return fail(regs.error());
  if (Error e = ProjectNeutralRuntimePackage(ctx, content, kitID, runtimeID, projection, *Services))
    return fail(e);
  out.Root = projection;
  out.ArtifactSHA256 = *digest;
  out.Registrations = std::move(regs).value();
  // Pruning waits until the new package is complete, so a failed run does not cost older ones. The
  // current run is passed along with its kit and digest.
  Prune(kitID, *digest, *run, std::chrono::system_clock::now());
  return out;
}

}  // namespace zv::kitpackage
