// The signed release manifest of a kit build for one runtime and channel
// (schema "remote-registry.v1"), and its verification.
//
// The signature is Ed25519 over the canonical JSON of every member but
// "signature": members sorted by name in byte order at every level, no
// white space, strings escaped only where JSON requires it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/remote_registry/registry.h"

namespace zv::remote_registry {

inline constexpr std::string_view kManifestSchema = "remote-registry.v1";
inline constexpr std::string_view kSignatureAlgorithm = "ed25519";

struct Manifest {
  std::string SchemaVersion;
  std::string KitID;
  std::string Runtime;
  std::string Version;
  std::string Channel;
  std::string RequiredCLIVersion;
  std::string SourceCommit;
  std::string ArtifactSHA256;
  int64_t ArtifactSize = 0;
  std::string KeyID;
  std::string SignatureAlgorithm;
  std::string Signature;  // standard base64
  std::string Tier;       // optional

  // Not signed: where the artifact is served and what the registry said.
  std::string ArtifactURL;
  std::vector<std::string> Notices;

  // The manifest object as received, every member kept.
  json::Value Raw;
};

// Decodes the manifest object; shape errors wrap ErrInvalidManifest.
Result<Manifest> DecodeManifest(const json::Value& v);

// The bytes the signature covers.
std::string SigningBytes(const json::Value& manifest);

// Checks schema, algorithm, key, signature and the metadata patterns.
Error VerifyManifest(const Manifest& m, const PublicKeys& keys);

// Checks the manifest is the release asked for (version only when given).
Error CheckManifestMatches(const Manifest& m, std::string_view kit, std::string_view runtime,
                           std::string_view channel, std::string_view version);

}  // namespace zv::remote_registry
