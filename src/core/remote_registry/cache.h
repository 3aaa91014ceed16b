// The verified kit cache: one entry per kit, runtime and version,
//
//   <cache base>/<kit>/<runtime>/<version>/
//     <kit>/...                      the extracted archive (a kits directory)
//     .zv-registry/manifest.json     the signed manifest as received
//     .zv-registry/artifact.tar.gz   the archive itself
//     .zv-registry/tree.json         every extracted entry with its hash
//
// An entry is trusted only after its manifest verifies again, the stored
// archive still matches the manifest, and the extracted tree matches its
// recorded hashes; a tree that drifted is rebuilt from the stored archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "core/remote_registry/manifest.h"
#include "core/remote_registry/registry.h"

namespace zv::remote_registry {

inline constexpr std::string_view kCacheMetaDir = ".zv-registry";

// Checks the archive against the manifest, extracts it and stores it as the
// trusted entry of the manifest's kit, runtime and version. Returns the
// entry's root. Refusals wrap ErrInvalidArtifact or ErrUnsafeArchive and
// leave no entry behind.
Result<std::string> MaterializeArchiveToCache(std::string_view archive, int64_t limit,
                                              const Manifest& m);

struct CachedRelease {
  bool Found = false;
  std::string Root;
  Manifest manifest;
};

// The verified entry of that version, or with an empty version the newest
// cached version that verifies (entries of another channel, and with a
// valid cli_version ones that need a newer program, are passed over). No
// entry is Found=false without an error.
Result<CachedRelease> VerifiedCachedKitRuntimeVersionRootAndManifest(
    std::string_view kit, std::string_view runtime, std::string_view version,
    std::string_view channel, const PublicKeys& keys, std::string_view cli_version, int64_t limit);

Result<CachedRelease> VerifiedCachedKitRuntimeVersionRoot(std::string_view kit,
                                                          std::string_view runtime,
                                                          std::string_view version,
                                                          std::string_view channel,
                                                          const PublicKeys& keys, int64_t limit);

Result<CachedRelease> VerifiedCachedKitRuntimeManifest(std::string_view kit,
                                                       std::string_view runtime,
                                                       std::string_view version,
                                                       std::string_view channel,
                                                       const PublicKeys& keys, int64_t limit);

}  // namespace zv::remote_registry
