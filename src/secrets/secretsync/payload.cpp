/*
 * Converts a stored secret into the checked payload of a vault item and turns a received payload
 * back into a secret. On the way out, BuildPayload starts from the foreign meta kept by
 * CarriedMeta, lays this engine's own keys over it, picks plain text or base64 for the value, then
 * measures and parses the assembled document before returning it. On the way in, LocalFromPayload
 * checks deletion, kind, schema and name before it decodes the value, times and remaining meta.
 * Both directions share the name, text and rotation limits, so what one writes the other accepts.
 * Refusals travel as typed errors whose Reason callers can recover; no state is kept between
 * calls.
 */
#include "secrets/secretsync/payload.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "base/strutil/strutil.h"
#include "secrets/secretsync/profilewire.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/readers.h"

namespace zv::secretsync {

namespace {

// Checked when writing and when reading, so a rotation period accepted here is also accepted by
// the device that pulls it.
constexpr int64_t kMaxRotateTTLDays = std::numeric_limits<int32_t>::max();

// This engine's own meta keys: never carried from a previous head, always
// written afresh.
constexpr std::array<std::string_view, 9> kOwnMetaKeys = {
    "kind",           "schema",          "creator", "created_ms", "rotated_ms",
    "value_encoding", "rotate_ttl_days", "profile", "source"};

// Normalised names of keys that look like profile or item fields under any
// spelling; another writer's key of such a name could masquerade as one.
constexpr std::array<std::string_view, 25> kProfileLikeNames = {
    "description", "kind",        "project",   "projects",     "environment",
    "env",         "provider",    "account",   "tag",          "tags",
    "usage",       "usagehosts",  "whentouse", "whennottouse", "permission",
    "permissions", "sensitivity", "alias",     "aliases",      "owner",
    "expiresat",   "rotateurl",   "hint",      "hintreason",   "nohint"};

template <size_t N>
bool Among(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view e : list)
    if (e == s) return true;
  return false;
}

std::string StdBase64(std::string_view bytes) {
  // The libsodium length includes the terminating NUL: 3 input bytes give 5, and the resize below
  // leaves the 4 characters of text.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Strict padded standard base64: the whole text, no white space, and the
// spare bits of the last character zero (libsodium refuses those itself).
std::optional<std::string> StdUnBase64(std::string_view text) {
  // Dividing first rounds down, so the extra 3 bytes cover a leftover group: 8 characters get 9
  // bytes of room and decode to at most 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium stops at the first foreign character without
  // failing. The comparison with the end of the text is what rejects trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The largest time secrets::Time can hold, in Unix ms; a pulled time
// beyond it cannot be represented locally.
int64_t MaxRepresentableMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             secrets::Time::max().time_since_epoch())
      .count();
}

Error BuildError(const Error& cause) { return Errorf("secretsync: build item payload: {}", cause); }

}  // namespace

Error LocalOnly(std::string reason) {
  // The message is built before reason is moved into the typed error; the other order could leave
  // the message without its reason.
  std::string text = "secretsync: secret stays local-only: " + reason;
  return Error::Typed(std::move(text), LocalOnlyError{std::move(reason)});
}
const LocalOnlyError* AsLocalOnlyError(const Error& err) { return errors::As<LocalOnlyError>(err); }

Error Unapplied(std::string reason) {
  std::string text = "secretsync: pulled item not applied: " + reason;
  return Error::Typed(std::move(text), UnappliedError{std::move(reason)});
}
const UnappliedError* AsUnappliedError(const Error& err) { return errors::As<UnappliedError>(err); }

bool ValidMetaText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    // A length of 0 marks bytes that do not decode, and returning here also keeps the loop from
    // standing still. Empty text never enters the loop and is valid, so callers that need text
    // check for that themselves.
    if (n == 0) return false;
    // The ranges are tested on code points, not bytes, since C1 controls take two bytes in UTF-8.
    // The upper ranges hold line separators and bidirectional controls, which can make text
    // display differently from what it contains.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069)) {
      return false;
    }
    i += n;
  }
  return true;
}

bool ValidItemName(std::string_view name) {
  if (name.empty() || strutil::TrimSpace(name) != name) return false;
  if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos)
    return false;
  return ValidMetaText(name);
}

// Only ASCII letters are folded; other bytes pass through unchanged. "Usage_Hosts" becomes
// "usagehosts" and "when-to-use" becomes "whentouse", which is how the entries of
// kProfileLikeNames are spelled.
std::string NormalizeMetaKeyName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

zvv1::Value CloneJsonValue(const zvv1::Value& v) {
  switch (v.kind()) {
    case zvv1::Value::Kind::Array: {
      zvv1::Array out;
      out.reserve(v.as_array().size());
      for (const zvv1::Value& e : v.as_array()) out.push_back(CloneJsonValue(e));
      return out;
    }
    case zvv1::Value::Kind::Object: {
      zvv1::Object out;
      for (const auto& [k, e] : v.as_object()) out.emplace(k, CloneJsonValue(e));
      return out;
    }
    case zvv1::Value::Kind::Record:
      // A Record is resolved first and its result cloned, so the copy is built from plain values.
      return CloneJsonValue(zvv1::Resolve(v));
    default:
      return v;
  }
}

zvv1::Object CarriedMeta(const zvv1::Object& meta) {
  zvv1::Object out;
  for (const auto& [k, v] : zvv1::CarryForwardMeta(&meta)) {
    // Own keys are matched exactly, profile-like ones after normalising, so "expires_at" is
    // dropped as "expiresat". Dropping "kind" is harmless: BuildPayload does not write it, and
    // PayloadKind reads its absence as "secret".
    if (Among(kOwnMetaKeys, k) || Among(kProfileLikeNames, NormalizeMetaKeyName(k))) continue;
    out.emplace(k, CloneJsonValue(v));
  }
  return out;
}

std::string PayloadKind(const zvv1::Object& meta) {
  auto it = meta.find("kind");
  if (it == meta.end()) return "secret";
  // "invalid" matches neither "secret" nor "policy", so LocalFromPayload reports such a payload as
  // an unsupported kind.
  if (!it->second.is_string() || it->second.as_string().empty()) return "invalid";
  return it->second.as_string();
}

int64_t PositiveMillis(secrets::Time t) {
  if (t == secrets::Time{}) return 0;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The cast drops fractions of a millisecond: 1.5 ms after the epoch gives 1, while 0.5 ms gives
  // 0 and counts as unset. Times before the epoch also give 0.
  return ms >= 1 && ms <= zvv1::kMaxSafeInt ? ms : 0;
}

Result<secrets::Time> MetaTime(const zvv1::Object& meta, std::string_view key) {
  auto it = meta.find(key);
  if (it == meta.end()) return secrets::Time{};
  const zvv1::Value& v = it->second;
  // A time past what the local clock type holds (about the year 2262)
  // cannot be stored, so it is refused with the malformed ones.
  if (!v.is_int() || v.as_int() <= 0 || v.as_int() > MaxRepresentableMillis()) {
    return Unapplied("invalid_meta");
  }
  // The range check above must come first, because converting a larger count to the clock's finer
  // unit would overflow.
  return secrets::Time(
      std::chrono::duration_cast<secrets::Time::duration>(std::chrono::milliseconds(v.as_int())));
}

Result<std::string> DecodeItemValue(const zvv1::ItemPayload& p) {
  auto it = p.Meta.find("value_encoding");
  if (it == p.Meta.end()) return p.Value_;
  if (!it->second.is_string() || it->second.as_string() != "base64") {
    return Unapplied("unsupported_value_encoding");
  }
  auto bytes = StdUnBase64(p.Value_);
  if (!bytes) return Unapplied("invalid_meta");
  return std::move(*bytes);
}

Result<zvv1::ItemPayload> BuildPayload(const zvv1::ItemPayload* previous,
                                       const std::optional<ProfileStamp>& stamp,
                                       const LocalSecret& secret) {
  const secrets::Metadata& m = secret.Meta;
  if (!ValidItemName(m.Ref)) return LocalOnly("invalid_name");
  // A deleted previous head counts as none: nothing is carried from it and sensitivity starts
  // again at "normal".
  const bool live_previous = previous != nullptr && !previous->Deleted;
  if (live_previous && PayloadKind(previous->Meta) != "secret") {
    // This is a plain error, not a LocalOnlyError, because the cause is the previous head and not
    // the secret.
    return Error::New("secretsync: build item payload: previous head is not a secret item");
  }

  zvv1::Object meta = live_previous ? CarriedMeta(previous->Meta) : zvv1::Object{};
  std::string sensitivity =
      live_previous && !previous->Sensitivity.empty() ? previous->Sensitivity : "normal";
  meta["schema"] = std::string(kSecretSchema);
  // An unset or unrepresentable time leaves its key out. The previous head's time does not survive
  // either, since CarriedMeta removed it.
  if (int64_t ms = PositiveMillis(m.CreatedAt); ms > 0) meta["created_ms"] = ms;
  if (int64_t ms = PositiveMillis(m.RotatedAt); ms > 0) meta["rotated_ms"] = ms;
  // Zero means no rotation period and is expressed by omitting the key; LocalFromPayload refuses a
  // written 0.
  if (m.RotateTTLDays != 0) {
    if (m.RotateTTLDays < 1 || m.RotateTTLDays > kMaxRotateTTLDays)
      return LocalOnly("invalid_meta");
    meta["rotate_ttl_days"] = m.RotateTTLDays;
  }
  if (!m.Creator.empty()) {
    if (!ValidMetaText(m.Creator)) return LocalOnly("invalid_meta");
    meta["creator"] = m.Creator;
  }
  // Without a stamp the new payload has no profile even if the previous head had one, because
  // "profile" is not carried over.
  if (stamp) {
    const zvv1::Profile* base = stamp->Base ? &*stamp->Base : nullptr;
    meta["profile"] = WireProfileFromLocal(base, stamp->Author, stamp->AtMS, m.Profile).JSONValue();
  }
  std::string value;
  if (strutil::ValidUTF8(secret.Value)) {
    value = secret.Value;
  } else {
    // Bytes that are not valid UTF-8 cannot be a JSON string. The bytes FF FE become "//4=", and
    // the encoding key tells DecodeItemValue to reverse it.
    value = StdBase64(secret.Value);
    meta["value_encoding"] = "base64";
  }
  // The value is measured as it will be sent, after base64: 49152 raw bytes give exactly 65536
  // characters and pass here, but then fail the whole-payload limit below once name and meta are
  // added.
  if (zvv1::UTF16Length(m.Ref) > kMaxItemName || zvv1::UTF16Length(value) > kMaxItemValue) {
    return LocalOnly("oversize");
  }

  zvv1::Value doc =
      zvv1::Object{{"name", m.Ref}, {"value", value}, {"meta", meta}, {"sensitivity", sensitivity}};
  // The encoded text serves only to measure the payload in bytes, where a non-ASCII character
  // counts for more than its UTF-16 length. The parse that follows is likewise only a check. doc
  // holds copies, so value, meta and sensitivity can still be moved into the result.
  auto encoded = zvv1::CJSON(doc);
  if (!encoded.ok()) return BuildError(encoded.error());
  if (encoded->size() > kMaxPayloadBytes) return LocalOnly("oversize");
  auto parsed = zvv1::ParseItemPayload(doc, false);
  if (!parsed.ok()) return BuildError(parsed.error());

  zvv1::ItemPayload out;
  out.Name = m.Ref;
  out.Value_ = std::move(value);
  out.Meta = std::move(meta);
  out.Sensitivity = std::move(sensitivity);
  return out;
}

// The first failing check decides the reason, so a deleted payload is a "tombstone" whatever its
// meta says.
Result<LocalSecret> LocalFromPayload(const zvv1::ItemPayload& p) {
  if (p.Deleted) return Unapplied("tombstone");
  std::string kind = PayloadKind(p.Meta);
  if (kind == "policy") return Unapplied("policy_item");
  if (kind != "secret") return Unapplied("unsupported_kind");
  auto schema = p.Meta.find("schema");
  // Unlike a missing kind, a missing schema is refused.
  if (schema == p.Meta.end() || !schema->second.is_string() ||
      schema->second.as_string() != kSecretSchema) {
    return Unapplied("unsupported_schema");
  }
  if (!ValidItemName(p.Name)) return Unapplied("invalid_name");

  LocalSecret out;
  ZV_ASSIGN_OR_RETURN(out.Value, DecodeItemValue(p));
  out.Meta.Ref = p.Name;
  ZV_ASSIGN_OR_RETURN(out.Meta.CreatedAt, MetaTime(p.Meta, "created_ms"));
  ZV_ASSIGN_OR_RETURN(out.Meta.RotatedAt, MetaTime(p.Meta, "rotated_ms"));
  if (auto it = p.Meta.find("rotate_ttl_days"); it != p.Meta.end()) {
    const zvv1::Value& v = it->second;
    if (!v.is_int() || v.as_int() < 1 || v.as_int() > kMaxRotateTTLDays) {
      return Unapplied("invalid_meta");
    }
    out.Meta.RotateTTLDays = v.as_int();
  }
  if (auto it = p.Meta.find("creator"); it != p.Meta.end()) {
    const zvv1::Value& v = it->second;
    // An absent creator leaves the field empty, but a present empty one is refused; BuildPayload
    // omits the key in that case.
    if (!v.is_string() || v.as_string().empty() || !ValidMetaText(v.as_string())) {
      return Unapplied("invalid_meta");
    }
    out.Meta.Creator = v.as_string();
  }
  return out;
}

}  // namespace zv::secretsync
