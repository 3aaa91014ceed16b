// Release manifests: the signed description of one registry release, its
// members checked one by one.
//
// Two schemas exist: "vendra.release/v1" (18 members) and
// "vendra.release/v2" (the same and "provenance"). Every member is required
// and no other is allowed, at any level. Decoding stops at the first
// refusal, which names the member by its path from the top
// ("files[3].mode") so a publisher sees exactly what the registry served
// wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skillsource/provider.h"

namespace zv::vendrasource {

inline constexpr std::string_view kSchemaV1 = "vendra.release/v1";
inline constexpr std::string_view kSchemaV2 = "vendra.release/v2";

// The one refusal of manifest decoding and verification.
struct VerifyError {
  std::string Reason;  // "required", "signature.mismatch", "tree.unsafe_path", ...
  std::string Field;   // member path, empty when none
  std::string Detail;
  // Reason, " at " Field when set, ": " Detail when set.
  std::string Message() const;
  // Reason itself for a skill tree reason ("identity.", "tree."), else
  // "source.untrusted".
  std::string ContractCode() const;
};

// True when s is a key id: 2 to 64 of a-z 0-9 . _ -, starting with a-z 0-9.
bool IsKeyID(std::string_view s);

// An error carrying rec (errors::As<VerifyError>), wrapping cause if set.
zv::Error MakeVerifyError(std::string reason, std::string field, std::string detail,
                          zv::Error cause = {});
const VerifyError* VerifyErrorOf(const zv::Error& err);

// A decoded manifest; VerifyManifest completes ManifestDigest and Document.
struct Release {
  std::string Identity, Version, Schema;
  std::string Provider, KitOrigin;  // KitOrigin only for provider "kit"
  std::string Channel, Kind;
  std::string ReleaseDigest, ArtifactDigest;
  int64_t ArtifactSize = 0;
  std::vector<skillsource::File> Files;  // manifest order
  int64_t TreeSize = 0;
  skillsource::Publisher Publisher;
  std::optional<skillsource::SourceProvenance> Provenance;
  std::vector<std::string> DeclaredScripts;
  std::string CreatedAt, KeyID;
  std::string ManifestDigest;
  std::string Document;  // the served bytes
  // For the verification of this package: the signature member and the
  // digest the listed files hash to as a skill tree.
  std::string Signature;
  std::string TreeDigest;
};

// Checks every member of a canonical manifest object and fills a Release.
// Failures are VerifyErrors.
Result<Release> DecodeManifest(const json::Object& manifest);

}  // namespace zv::vendrasource
