/*
 * Decodes a release manifest, rebuilds the bytes its signature covers, and checks it against the
 * known keys and the release asked for. DecodeManifest tests presence and JSON types and keeps the
 * whole object in Raw; SigningBytes serialises Raw again, and VerifyManifest checks the signature
 * over the result before it matches the field patterns. CheckManifestMatches compares fields with
 * the request and does not look at the signature, so a manifest needs both checks. Failures here
 * wrap ErrInvalidManifest, which AllowsOfflineCacheFallback treats as a refusal and not as an
 * outage.
 */
#include "core/remote_registry/manifest.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::remote_registry {

namespace {

Error Invalid(std::string detail) {
  return Error::Wrapping(fmt::format("{}: {}", ErrInvalidManifest().Message(), detail),
                         {ErrInvalidManifest()});
}

// Appends v recursively in the one form signer and verifier must share: {"b":1,"a":[true,null]}
// becomes {"a":[true,null],"b":1}. Array order carries meaning and is kept.
void Canonical(const json::Value& v, std::string* out) {
  // A string escaped differently from the signer's would change the signed bytes, and a good
  // signature would fail.
  json::EncodeOptions opts;
  opts.escape_html = false;
  opts.escape_line_separators = false;
  switch (v.type()) {
    case json::Type::Object: {
      // Pointers are sorted so that nested values are not copied at every level. The order is by
      // bytes, not by alphabet: "B" comes before "a".
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.as_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
      out->push_back('{');
      bool first = true;
      for (const json::Member* m : members) {
        if (!first) out->push_back(',');
        first = false;
        out->append(json::Encode(json::Value(m->first), opts));
        out->push_back(':');
        Canonical(m->second, out);
      }
      out->push_back('}');
      return;
    }
    case json::Type::Array: {
      out->push_back('[');
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out->push_back(',');
        first = false;
        Canonical(e, out);
      }
      out->push_back(']');
      return;
    }
    default:
      out->append(json::Encode(v, opts));
  }
}

// A null member counts as absent. When an optional member is absent, *out keeps its value; an
// optional empty string is accepted, a required one refused.
Error StringMember(const json::Value& v, const char* key, bool required, std::string* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) {
    if (required) return Invalid(fmt::format("missing {}", key));
    return {};
  }
  if (!m->is_string()) return Invalid(fmt::format("{} must be a string", key));
  *out = m->as_string();
  if (required && out->empty()) return Invalid(fmt::format("empty {}", key));
  return {};
}

}  // namespace

Result<Manifest> DecodeManifest(const json::Value& v) {
  if (!v.is_object()) return Invalid("manifest must be a JSON object");
  Manifest m;
  ZV_TRY_STATUS(StringMember(v, "schemaVersion", true, &m.SchemaVersion));
  ZV_TRY_STATUS(StringMember(v, "kitId", true, &m.KitID));
  ZV_TRY_STATUS(StringMember(v, "runtime", true, &m.Runtime));
  ZV_TRY_STATUS(StringMember(v, "version", true, &m.Version));
  ZV_TRY_STATUS(StringMember(v, "channel", true, &m.Channel));
  ZV_TRY_STATUS(StringMember(v, "requiredCliVersion", false, &m.RequiredCLIVersion));
  ZV_TRY_STATUS(StringMember(v, "sourceCommit", true, &m.SourceCommit));
  ZV_TRY_STATUS(StringMember(v, "artifactSha256", true, &m.ArtifactSHA256));
  ZV_TRY_STATUS(StringMember(v, "keyId", true, &m.KeyID));
  ZV_TRY_STATUS(StringMember(v, "signatureAlgorithm", true, &m.SignatureAlgorithm));
  ZV_TRY_STATUS(StringMember(v, "signature", true, &m.Signature));
  ZV_TRY_STATUS(StringMember(v, "tier", false, &m.Tier));
  // VerifyManifest does not look at the size again, so zero and negative sizes have to be turned
  // away here.
  const json::Value* size = v.Get("artifactSize");
  if (size == nullptr || !size->GetInt64(&m.ArtifactSize) || m.ArtifactSize <= 0) {
    return Invalid("artifactSize must be a positive integer");
  }
  // Members without a field in Manifest are signed too. Bytes rebuilt from the fields alone would
  // lack them and fail to verify.
  m.Raw = v;
  return m;
}

// Works on a copy because Erase changes the object, and the signature must stay in the caller's
// value. Only the top-level "signature" is dropped; a nested member of that name stays covered.
// The value must be an object, which DecodeManifest ensures for Raw.
std::string SigningBytes(const json::Value& manifest) {
  json::Value copy = manifest;
  copy.as_object().Erase("signature");
  std::string out;
  Canonical(copy, &out);
  return out;
}

// Stops at the first failure. The signature covers m.Raw while the patterns are matched on the
// fields, so both must still be as DecodeManifest set them.
Error VerifyManifest(const Manifest& m, const PublicKeys& keys) {
  if (m.SchemaVersion != kManifestSchema) {
    return Invalid(fmt::format("unsupported schema {}", strutil::Quote(m.SchemaVersion)));
  }
  if (m.SignatureAlgorithm != kSignatureAlgorithm) {
    return Invalid(
        fmt::format("unsupported signature algorithm {}", strutil::Quote(m.SignatureAlgorithm)));
  }
  auto key = keys.find(m.KeyID);
  // The verify call below reads a fixed number of key bytes through a bare pointer, so a key of
  // another length must not get that far.
  if (key == keys.end() || key->second.size() != crypto_sign_PUBLICKEYBYTES) {
    return Invalid(fmt::format("unknown signing key {}", strutil::Quote(m.KeyID)));
  }
  if (sodium_init() < 0) return Invalid("signature check unavailable");
  // An Ed25519 signature has 64 bytes. The 8 spare bytes let a slightly longer value decode and
  // fail on its length; a still longer one fails in the decoder, with the same message.
  unsigned char sig[crypto_sign_BYTES + 8];
  size_t len = 0;
  if (sodium_base642bin(sig, sizeof sig, m.Signature.data(), m.Signature.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != crypto_sign_BYTES) {
    return Invalid("signature is not the base64 of an Ed25519 signature");
  }
  const std::string msg = SigningBytes(m.Raw);
  if (crypto_sign_verify_detached(
          sig, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
          reinterpret_cast<const unsigned char*>(key->second.data())) != 0) {
    return Invalid(fmt::format("signature does not verify with key {}", strutil::Quote(m.KeyID)));
  }
  if (!ValidVersion(m.Version))
    return Invalid(fmt::format("invalid version {}", strutil::Quote(m.Version)));
  if (!m.RequiredCLIVersion.empty() && !ValidVersion(m.RequiredCLIVersion)) {
    return Invalid(
        fmt::format("invalid requiredCliVersion {}", strutil::Quote(m.RequiredCLIVersion)));
  }
  if (!ValidSourceCommit(m.SourceCommit)) {
    return Invalid(fmt::format("invalid sourceCommit {}", strutil::Quote(m.SourceCommit)));
  }
  if (!ValidArtifactDigest(m.ArtifactSHA256)) {
    return Invalid(fmt::format("invalid artifactSha256 {}", strutil::Quote(m.ArtifactSHA256)));
  }
  return {};
}

// Kit and runtime must be equal byte for byte, the channel without regard to case. An empty
// channel or version means the caller did not ask for one, and it is not compared.
Error CheckManifestMatches(const Manifest& m, std::string_view kit, std::string_view runtime,
                           std::string_view channel, std::string_view version) {
  if (m.KitID != kit) {
    return Invalid(fmt::format("manifest is for kit {}, not {}", strutil::Quote(m.KitID),
                               strutil::Quote(kit)));
  }
  if (m.Runtime != runtime) {
    return Invalid(fmt::format("manifest is for runtime {}, not {}", strutil::Quote(m.Runtime),
                               strutil::Quote(runtime)));
  }
  if (!channel.empty() && strutil::ToLower(m.Channel) != strutil::ToLower(channel)) {
    return Invalid(fmt::format("manifest is for channel {}, not {}", strutil::Quote(m.Channel),
                               strutil::Quote(channel)));
  }
  if (!version.empty() && versioncmp::Compare(m.Version, version) != 0) {
    return Invalid(fmt::format("manifest is for version {}, not {}", strutil::Quote(m.Version),
                               strutil::Quote(version)));
  }
  return {};
}

}  // namespace zv::remote_registry
