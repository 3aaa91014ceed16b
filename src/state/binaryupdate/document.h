// The signed release documents of the zv executable: the update manifest
// (one release, "binary-update.v1") and the channel pointer (the current
// release of one channel, "binary-update-channel.v1"), their decoding with
// size caps, the canonical payload their Ed25519 signatures cover, signing,
// verification and every validation rule.
//
// The signature covers the decoded members, not the bytes as served: a
// re-indented or reordered document verifies the same. The channel pointer
// pins its manifest by the digest of the served bytes, so a re-formatted
// manifest still verifies but no longer matches its pointer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::binaryupdate {

// The three classes every release failure wraps.
const Error& ErrInvalidManifest();        // "invalid binary update manifest"
const Error& ErrInvalidArtifact();        // "invalid binary update artifact"
const Error& ErrSignatureVerification();  // "binary update signature verification failed"

inline constexpr int64_t kMaxManifestBytes = 131072;
inline constexpr int64_t kMaxPointerBytes = 65536;
inline constexpr int64_t kMaxArtifactBytes = int64_t{1} << 30;

// An RFC 3339 point in time as written: the local fields and the offset, so
// that it re-encodes with the offset it was written with.
struct TimePoint {
  bool set = false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  int offset_minutes = 0;

  // Nanoseconds since the Unix epoch of the instant (UTC).
  long long UnixNanos() const;
  // RFC 3339 with the own offset ("Z" for zero), the fraction without
  // trailing zeros; fails for a year outside 0..9999.
  Result<std::string> Format() const;
  static Result<TimePoint> Parse(std::string_view text);
  static TimePoint FromUnixNanos(long long ns);  // in UTC
  static TimePoint Now();
};

struct SignatureDescriptor {
  std::string Algorithm;
  std::string KeyID;
  std::string Value;
};

struct Artifact {
  std::string Kind;
  std::string OS;
  std::string Arch;
  std::string Name;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Format;
  std::string ExecutableName;

  Error Validate() const;
};

// Key id → 32-byte Ed25519 public key.
using PublicKeys = std::map<std::string, std::string>;

struct Manifest {
  std::string SchemaVersion;
  std::string Product;
  std::string Version;
  std::string Channel;
  std::string RequiredCLIVersion;
  std::string SourceCommit;
  TimePoint CreatedAt;
  TimePoint ExpiresAt;
  std::vector<Artifact> Artifacts;
  SignatureDescriptor Signature;

  Result<std::string> CanonicalSignaturePayload() const;
  // A signed copy; private_key is the 64-byte Ed25519 secret key.
  Result<Manifest> Sign(std::string_view private_key, std::string_view key_id) const;
  Error VerifySignature(const PublicKeys& keys) const;
  Error Validate() const;
  // Whether a zv of the running version may install this release.
  Error CheckRequiredCLIVersion(std::string_view current) const;
  // The manifest as a JSON document (camel-case keys, document order).
  std::string Encode() const;
};

struct ChannelPointer {
  std::string SchemaVersion;
  std::string Product;
  std::string Channel;
  std::string Version;
  std::string ManifestURL;
  std::string ManifestSHA256;
  TimePoint CreatedAt;
  TimePoint ExpiresAt;
  SignatureDescriptor Signature;

  Result<std::string> CanonicalSignaturePayload() const;
  Result<ChannelPointer> Sign(std::string_view private_key, std::string_view key_id) const;
  Error VerifySignature(const PublicKeys& keys) const;
  Error Validate() const;
  std::string Encode() const;
};

// Decodes without validating: at most 128 KiB (64 KiB for the pointer), one
// JSON value with only white space after it, member names matched without
// regard to case, an unknown member at any depth refused.
Result<Manifest> DecodeManifest(std::string_view bytes);
Result<ChannelPointer> DecodeChannelPointer(std::string_view bytes);

// A version a caller asks to install: trimmed, one leading "v" removed;
// empty means no pin. Fails with "binaryupdate: invalid update version %q".
Result<std::string> NormalizePinnedVersion(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Whether text is 64 lower-case hexadecimal digits.
bool ValidDigest(std::string_view text);

}  // namespace zv::binaryupdate
