/*
 * Encodes and parses the two enrollment codes, and checks that a vault origin has its one
 * canonical spelling. Parsing strips whitespace, checks size and prefix, decodes base64url and
 * canonical JSON, then hands the object to a parser for that kind of code, which checks each field
 * and how fields relate. Encoding runs the same object parser over the value first, so a code
 * whose fields would be refused on reading is never produced. The origin check serves offer codes
 * in both directions and can also be called alone.
 */
#include "secrets/zvv1/enroll.h"

#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {
namespace {

// The kind of a code is stated twice, by the prefix on the text and by ctx inside the JSON, and
// both must match.
constexpr std::string_view kJoinPrefix = "zvj1-";
constexpr std::string_view kOfferPrefix = "zvo1-";
constexpr std::string_view kJoinCtx = "zolvane/zvv1-join";
constexpr std::string_view kOfferCtx = "zolvane/zvv1-offer";

zv::Error Malformed() { return BadRequest("enrollment code is malformed"); }

// Tests for Unicode White_Space code points. The range from U+2000 stops at U+200A, so the
// zero-width space U+200B is not stripped.
bool IsWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The text without White_Space characters; nullopt when not UTF-8.
std::optional<std::string> StripWhiteSpace(std::string_view s) {
  // Must come first: the loop below takes lengths from lead bytes and reads the continuation bytes
  // without a bounds check.
  if (!ValidUTF8(s)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the lead byte. For E2 80 83, n is 3 and the mask 0x0F, leaving 2;
    // the next two bytes make it 0x80 and then 0x2003, a space that is dropped.
    uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!IsWhiteSpace(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

Result<Object> DecodeEnrollCode(std::string_view text, std::string_view prefix,
                                std::initializer_list<std::string_view> keys) {
  auto stripped = StripWhiteSpace(text);
  // The limit counts the text after stripping, so line breaks and indentation do not use it up.
  if (!stripped || stripped->size() > kMaxEnrollCode) return Malformed();
  if (stripped->compare(0, prefix.size(), prefix) != 0) return Malformed();
  auto bytes = B64Decode(std::string_view(*stripped).substr(prefix.size()));
  if (!bytes.ok()) return Malformed();
  // JSON with reordered members or added spaces is refused here even though ParseJSON would read
  // it.
  auto value = CJSONParse(*bytes);
  if (!value.ok() || !value->is_object()) return Malformed();
  ZV_TRY_STATUS(ExactKeys(value->as_object(), keys, "enrollment code"));
  return value->as_object();
}

Status CheckCodeHeader(const Object& o, std::string_view ctx) {
  ZV_TRY_STATUS(CheckVersion(o, "enrollment code"));
  const Value& c = Field(o, "ctx");
  if (!c.is_string() || c.as_string() != ctx) return BadRequest("enrollment code has the wrong context");
  return {};
}

// Each list is used by both the text decoder and the object parser; the parser needs its own check
// because the encoder reaches it without decoding.
#define ZVV1_JOIN_KEYS {"v", "ctx", "account", "device", "nonce_j", "label"}
#define ZVV1_OFFER_KEYS \
  {"v", "ctx", "vault_origin", "vault_id", "initiator", "joiner", "nonce_i", "nonce_j", "trust_anchor", "checkpoint"}

Result<JoinCode> ParseJoinObject(const Object& o) {
  ZV_TRY_STATUS(ExactKeys(o, ZVV1_JOIN_KEYS, "join code"));
  ZV_TRY_STATUS(CheckCodeHeader(o, kJoinCtx));
  JoinCode j;
  ZV_ASSIGN_OR_RETURN(j.Account, AsString(Field(o, "account"), "join code.account", 256, 1));
  ZV_ASSIGN_OR_RETURN(j.Device, ParseDeviceAs(Field(o, "device"), "join code.device"));
  // The account appears both in the code and in its device record, and the two must agree.
  if (j.Device.Account != j.Account || j.Device.Role != "owner" || j.Device.Kind != "human")
    return BadRequest("join code.device must be a human owner device of the account");
  ZV_ASSIGN_OR_RETURN(j.NonceJ, AsB64(Field(o, "nonce_j"), "join code.nonce_j", 16));
  ZV_ASSIGN_OR_RETURN(j.Label, AsPrintableASCII(Field(o, "label"), "join code.label", 0, 64));
  return j;
}

Result<OfferCode> ParseOfferObject(const Object& o) {
  ZV_TRY_STATUS(ExactKeys(o, ZVV1_OFFER_KEYS, "offer code"));
  ZV_TRY_STATUS(CheckCodeHeader(o, kOfferCtx));
  OfferCode c;
  const Value& origin = Field(o, "vault_origin");
  // A Status tests true when it holds an error, so this branch is taken for an origin that failed
  // validation.
  if (!origin.is_string() || ValidateVaultOrigin(origin.as_string()))
    return BadRequest("offer code.vault_origin is not a canonical origin");
  c.VaultOrigin = origin.as_string();
  ZV_ASSIGN_OR_RETURN(c.VaultID, AsB64(Field(o, "vault_id"), "offer code.vault_id", 16));
  ZV_ASSIGN_OR_RETURN(c.Initiator, AsB64(Field(o, "initiator"), "offer code.initiator", 16));
  ZV_ASSIGN_OR_RETURN(c.Joiner, AsB64(Field(o, "joiner"), "offer code.joiner", 16));
  ZV_ASSIGN_OR_RETURN(c.NonceI, AsB64(Field(o, "nonce_i"), "offer code.nonce_i", 16));
  ZV_ASSIGN_OR_RETURN(c.NonceJ, AsB64(Field(o, "nonce_j"), "offer code.nonce_j", 16));
  ZV_ASSIGN_OR_RETURN(c.TrustAnchor, AsB64(Field(o, "trust_anchor"), "offer code.trust_anchor", 32));
  auto cp = ParseCheckpoint(Field(o, "checkpoint"));
  if (!cp.ok()) {
    // Recoded so that the caller does not see an unsupported version that belongs to the nested
    // checkpoint; other errors pass through unchanged.
    if (CodeOf(cp.error()) == kUnsupportedVersion) return BadRequest("offer code.checkpoint does not parse");
    return cp.error();
  }
  // Both IDs have already passed their parsers, so comparing the text is enough.
  if (cp->VaultID != c.VaultID) return BadRequest("offer code.checkpoint names another vault");
  c.Checkpoint_ = *cp;
  return c;
}

template <typename Parse>
Result<std::string> EncodeEnrollCode(std::string_view prefix, const Value& v, Parse parse) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, "enrollment code"));
  // Only the error is wanted; the parsed copy is dropped and the original object is encoded.
  ZV_TRY_STATUS(parse(o).error());
  ZV_ASSIGN_OR_RETURN(Bytes enc, CJSON(Value(o)));
  std::string text = std::string(prefix) + B64Encode(enc);
  // The limit includes the prefix: 8192 less 5 leaves 8187 base64url characters, which hold at
  // most 6140 bytes of JSON.
  if (text.size() > kMaxEnrollCode) return BadRequestf("enrollment code exceeds {} bytes", kMaxEnrollCode);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "127." and three decimal numbers 0..255 without leading zeros.
bool IsLoopbackV4(std::string_view host) {
  if (host.substr(0, 4) != "127.") return false;
  std::string_view rest = host.substr(4);
  for (int part = 0; part < 3; ++part) {
    size_t n = 0;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && rest[0] == '0')) return false;
    if (std::stoi(std::string(rest.substr(0, n))) > 255) return false;
    rest = rest.substr(n);
    if (part < 2) {
      if (rest.empty() || rest[0] != '.') return false;
      rest = rest.substr(1);
    }
  }
  // Text left after the last number, as in "127.0.0.1.5", makes the host invalid.
  return rest.empty();
}

}  // namespace

// The members must match ZVV1_JOIN_KEYS, or EncodeJoinCode fails on its own output.
Value JoinCode::JSONValue() const {
  return Object{{"v", 1},      {"ctx", kJoinCtx},    {"account", Account},
                {"device", Device.JSONValue()}, {"nonce_j", NonceJ}, {"label", Label}};
}

Value OfferCode::JSONValue() const {
  return Object{{"v", 1},
                {"ctx", kOfferCtx},
                {"vault_origin", VaultOrigin},
                {"vault_id", VaultID},
                {"initiator", Initiator},
                {"joiner", Joiner},
                {"nonce_i", NonceI},
                {"nonce_j", NonceJ},
                {"trust_anchor", TrustAnchor},
                {"checkpoint", Checkpoint_.JSONValue()}};
}

// Accepts a lower-case scheme and host with an optional port and nothing after it, so a trailing
// slash is refused.
Status ValidateVaultOrigin(std::string_view s) {
  auto bad = [] { return BadRequest("vault origin is not canonical"); };
  if (s.size() > 2048) return bad();
  std::string_view scheme;
  if (s.substr(0, 8) == "https://") scheme = "https";
  else if (s.substr(0, 7) == "http://") scheme = "http";
  else return bad();
  // Skips the scheme and the three characters of "://".
  std::string_view rest = s.substr(scheme.size() + 3);
  std::string_view host;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return bad();
    for (char c : rest.substr(1, close - 1))
      if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return bad();
    host = rest.substr(0, close + 1);
  } else {
    size_t n = 0;
    // Stops at the first character not allowed in a host. An upper-case letter thus ends up in
    // rest, where it is refused for not being a colon.
    while (n < rest.size() && ((rest[n] >= 'a' && rest[n] <= 'z') || IsDigit(rest[n]) || rest[n] == '.' || rest[n] == '-'))
      ++n;
    host = rest.substr(0, n);
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || IsDigit(c); };
    if (host.empty() || !alnum(host.front()) || !alnum(host.back())) return bad();
  }
  rest = rest.substr(host.size());
  if (!rest.empty()) {
    // A colon and one to five digits, the first not zero. This rules out port 0 and leading zeros
    // and keeps the number small enough for stoi.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6 || rest[1] < '1' || rest[1] > '9') return bad();
    for (char c : rest.substr(1))
      if (!IsDigit(c)) return bad();
    int port = std::stoi(std::string(rest.substr(1)));
    if (port > 65535) return bad();
    // A default port must be left out, otherwise one origin would have two spellings.
    if ((scheme == "https" && port == 443) || (scheme == "http" && port == 80)) return bad();
  }
  if (host.find("..") != std::string_view::npos) return bad();
  // Plain http is accepted for loopback hosts only.
  if (scheme == "http" && host != "localhost" && host != "[::1]" && !IsLoopbackV4(host)) return bad();
  return {};
}

Result<std::string> EncodeJoinCode(const JoinCode& c) { return EncodeEnrollCode(kJoinPrefix, c.JSONValue(), ParseJoinObject); }

Result<std::string> EncodeOfferCode(const OfferCode& c) {
  return EncodeEnrollCode(kOfferPrefix, c.JSONValue(), ParseOfferObject);
}

Result<JoinCode> ParseJoinCode(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(Object o, DecodeEnrollCode(text, kJoinPrefix, ZVV1_JOIN_KEYS));
  return ParseJoinObject(o);
}

Result<OfferCode> ParseOfferCode(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(Object o, DecodeEnrollCode(text, kOfferPrefix, ZVV1_OFFER_KEYS));
  return ParseOfferObject(o);
}

}  // namespace zv::zvv1
