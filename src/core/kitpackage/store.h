// The neutral package store: verified kit archives unpacked into private,
// per-materialisation run directories under the per-user kit cache.
//
//   <base>/<kit id>/neutral/<digest>/.run-<suffix>/{content,projection}
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitpackage/services.h"

namespace zv::kitpackage {

inline constexpr int64_t kMaxRegistrationsBytes = 16LL << 20;
inline constexpr const char* kRegistrationsSchema = "zolvane.kit-registrations/v1";
inline constexpr const char* kKitRootToken = "${ZOLVANE_KIT_ROOT}";

struct NeutralExport {
  std::string Name;
  std::string Path;
};

struct NeutralHookRegistration {
  std::string Event;
  std::string Matcher;
  // Member name → the member's raw JSON text, in document order.
  std::vector<std::pair<std::string, std::string>> Handler;
};

struct NeutralHooks {
  std::string Source;
  std::vector<std::string> Entrypoints;
  std::vector<NeutralHookRegistration> Registrations;
};

struct NeutralRegistrations {
  std::string SchemaVersion;
  std::string KitID;
  std::string KitVersion;
  std::string KitRootToken;
  std::vector<NeutralExport> Agents;
  std::vector<NeutralExport> Commands;
  std::vector<NeutralExport> Skills;
  NeutralHooks Hooks;
};

struct NeutralComponent {
  std::string KitID;
  std::string ArtifactSHA256;
  NeutralRegistrations Registrations;
};

struct NeutralInstall {
  std::string Root;
  std::string ArtifactSHA256;
  NeutralRegistrations Registrations;
  std::vector<NeutralComponent> Components;

  // Removes the run directory (and its digest directory when that is left
  // empty). Releasing twice, or a record without a run, succeeds.
  Error Release();

  std::string runDir;  // set by the store only
};

struct NeutralStore {
  std::string Base;
  // The hook planner and runtime emitters that staging and projection use;
  // the adapters area provides them.
  std::shared_ptr<const PackageServices> Services;

  // Verifies the archive against its ".sha256" sidecar, unpacks it into a
  // fresh run directory, checks the package root and projects the kit for
  // runtimeID. After an error nothing of the attempted run remains.
  Result<NeutralInstall> Materialize(const ctx::Context& ctx, const std::string& archivePath,
                                     const std::string& kitID, const std::string& runtimeID) const;
  // The bundle kit from one package per component, in any order.
  Result<NeutralInstall> MaterializeBundle(const ctx::Context& ctx,
                                           const std::vector<std::string>& packagePaths,
                                           const std::string& runtimeID) const;

  // Removes what earlier materialisations of kitID left behind: run
  // directories a day old or older, stray entries, emptied digest
  // directories. keepRun and the digest keepDigest's directory stay.
  void Prune(const std::string& kitID, const std::string& keepDigest, const std::string& keepRun,
             std::chrono::system_clock::time_point now) const;
  // Creates <base>/<kit>/neutral/<digest>/.run-<random>, both 0700.
  Result<std::string> CreateRun(const std::string& kitID, const std::string& digest) const;
};

// The store at the remote registry's kit cache (without services).
Result<NeutralStore> DefaultNeutralStore();

// Checks an extracted package: exactly the <kit id>/ root, its strict
// registrations, the kit loading from the package alone (no user overrides)
// and the registrations matching it. Every refusal wraps ErrInvalidArtifact.
Result<NeutralRegistrations> ValidateNeutralPackageRoot(const ctx::Context& ctx,
                                                        const std::string& contentDir,
                                                        const std::string& kitID);

// Stages the package's kit from contentDir into projectionDir and projects
// it for runtimeID. contentDir is an extracted package that nothing reads
// afterwards: staged files are hard links into it where that works.
Error ProjectNeutralRuntimePackage(const ctx::Context& ctx, const std::string& contentDir,
                                   const std::string& kitID, const std::string& runtimeID,
                                   const std::string& projectionDir,
                                   const PackageServices& services);

// The bundle kit's components, in order, and their printed list.
const std::vector<std::string>& BundleComponents();
std::string BundleComponentList();
bool IsBundleComponent(const std::string& name);

// SHA-256 over the sorted digests, each followed by a line feed.
std::string NeutralCompositionDigest(const std::vector<std::string>& artifactSHA256s);

// Stages and projects the bundle from contentDir, which holds one kit root
// per component.
Error ProjectNeutralBundleRuntimePackage(const ctx::Context& ctx, const std::string& contentDir,
                                         const std::string& runtimeID,
                                         const std::string& packageRoot,
                                         const PackageServices& services);

// Reads <content>/<kit>/.zolvane/registrations.json (at most 16 MiB) and
// decodes it strictly: unknown members are refused at every level except
// inside a hook handler, and so is a second JSON value after the object.
// Every refusal wraps ErrInvalidArtifact.
Result<NeutralRegistrations> ReadNeutralRegistrations(const std::string& contentDir,
                                                      const std::string& kitID);

// The four members that tie registrations to their package.
Error CheckRegistrationsMatch(const NeutralRegistrations& regs, const std::string& kitID,
                              const std::string& kitVersion);

// Removes path with everything below it; a missing path is no error. Links
// are removed, never followed.
Error RemoveAll(const std::string& path);

}  // namespace zv::kitpackage
