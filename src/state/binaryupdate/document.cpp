/*
 * Decodes, validates, signs and verifies two JSON documents: a manifest listing artifacts and a
 * channel pointer naming a manifest. Decoding stores members through tables of setters and checks
 * their shape; Validate checks the values, and VerifySignature checks the signature, so a reader
 * needs all three steps. The signed payload is rebuilt from the decoded fields, not taken from the
 * received bytes. Signing and verifying share the same writers, which makes their member order,
 * omitted empty members, escaping and time text part of the format: changing any of these breaks
 * existing signatures. TimePoint keeps the written fields and offset so that its text can be
 * reproduced.
 */
#include "state/binaryupdate/document.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::binaryupdate {

// The errors are function-local statics returned by reference, so they are built on first use and
// every caller in the process wraps or tests the same object.
const Error& ErrInvalidManifest() {
  static const Error e = Error::Sentinel("invalid binary update manifest");
  return e;
}
const Error& ErrInvalidArtifact() {
  static const Error e = Error::Sentinel("invalid binary update artifact");
  return e;
}
const Error& ErrSignatureVerification() {
  static const Error e = Error::Sentinel("binary update signature verification failed");
  return e;
}

std::string Sha256Hex(std::string_view data) { return digest::Sha256Hex(data); }

// Upper-case digits are refused because digests are later compared as plain text with a computed
// one.
bool ValidDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// ---- points in time --------------------------------------------------------

long long DaysFromCivil(int y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the counted year and keeps it out of the month arithmetic.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 falls in era -1, not era
  // 0. That keeps yoe within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  // For 2000-03-01 the era is 5 and doe is 0, so the result is 730485 - 719468 = 11017.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int* y, int* m, int* d) {
  // The inverse of DaysFromCivil, through the same March-based years. Day 11017 becomes 730485,
  // which is era 5 with doe 0, and so 2000-03-01 again.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The terms take the leap days out of doe before dividing by 365; without them the last days of
  // a leap year would be counted in the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Turns the day of the year into a March-based month. Values 10 and 11 are January and February,
  // which is why the year goes up by one for them at the end.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

// ---- the canonical payload -------------------------------------------------

// JSON string escaping of the signed payload: HTML-safe, U+2028/2029
// escaped, each invalid UTF-8 byte written as U+FFFD.
void AppendSignedString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        // These three are legal in JSON as they stand, but the payload must carry the escaped
        // form, since a signature over one spelling does not verify over the other.
        case '<': *out += "\\u003c"; break;
        case '>': *out += "\\u003e"; break;
        case '&': *out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const size_t n = strutil::DecodeRune(s, &cp);
    // Stepping forward by one byte gives each bad byte its own replacement and lets decoding pick
    // up again at the next byte.
    if (n == 0) {
      *out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    if (cp == 0x2028) {
      *out += "\\u2028";
    } else if (cp == 0x2029) {
      *out += "\\u2029";
    } else {
      // Other non-ASCII characters are copied as their UTF-8 bytes, not escaped.
      out->append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out->push_back('"');
}

// Writes one object's members in the order given.
class ObjectWriter {
 public:
  // The opening brace is written at once, so Close must be called to finish the object. The writer
  // appends to the caller's string, which has to outlive it.
  explicit ObjectWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  void Str(std::string_view key, std::string_view v) {
    Key(key);
    AppendSignedString(out_, v);
  }
  void Int(std::string_view key, int64_t v) {
    Key(key);
    *out_ += std::to_string(v);
  }
  // If formatting fails the key is already in the output, so the caller must drop the whole text,
  // as ManifestJSON and PointerJSON do by returning the error.
  Error Time(std::string_view key, const TimePoint& t) {
    Key(key);
    if (!t.set) {
      // Absent times encode as Go's zero time.
      *out_ += "\"0001-01-01T00:00:00Z\"";
      return {};
    }
    ZV_ASSIGN_OR_RETURN(std::string text, t.Format());
    AppendSignedString(out_, text);
    return {};
  }
  // The value is inserted without escaping or checking, so it must already be complete JSON.
  void Raw(std::string_view key, std::string_view raw) {
    Key(key);
    *out_ += raw;
  }
  void Close() { out_->push_back('}'); }

 private:
  void Key(std::string_view key) {
    // The comma goes before each member but the first, so an omitted optional member leaves no
    // stray separator.
    if (!first_) out_->push_back(',');
    first_ = false;
    AppendSignedString(out_, key);
    out_->push_back(':');
  }
  std::string* out_;
  bool first_ = true;
};

std::string ArtifactJSON(const Artifact& a) {
  std::string out;
  ObjectWriter w(&out);
  w.Str("kind", a.Kind);
  w.Str("os", a.OS);
  w.Str("arch", a.Arch);
  w.Str("name", a.Name);
  w.Str("url", a.URL);
  w.Str("sha256", a.SHA256);
  w.Int("size", a.Size);
  w.Str("format", a.Format);
  // An empty name is left out, so a document that lacks the member and one that holds "" sign to
  // the same payload.
  if (!a.ExecutableName.empty()) w.Str("executableName", a.ExecutableName);
  w.Close();
  return out;
}

std::string SignatureJSON(const SignatureDescriptor& s) {
  std::string out;
  ObjectWriter w(&out);
  w.Str("algorithm", s.Algorithm);
  w.Str("keyId", s.KeyID);
  w.Str("value", s.Value);
  w.Close();
  return out;
}

// The manifest's members but the signature, then the signature when asked.
Result<std::string> ManifestJSON(const Manifest& m, bool with_signature) {
  std::string out;
  ObjectWriter w(&out);
  w.Str("schemaVersion", m.SchemaVersion);
  w.Str("product", m.Product);
  w.Str("version", m.Version);
  w.Str("channel", m.Channel);
  // Left out when empty, by the same rule as executableName in an artifact.
  if (!m.RequiredCLIVersion.empty()) w.Str("requiredCliVersion", m.RequiredCLIVersion);
  w.Str("sourceCommit", m.SourceCommit);
  // A time whose year does not fit four digits makes the whole payload fail, for signing as well
  // as verifying.
  ZV_TRY_STATUS(w.Time("createdAt", m.CreatedAt));
  ZV_TRY_STATUS(w.Time("expiresAt", m.ExpiresAt));
  // Artifacts keep the order of the vector, so reordering them changes the payload. No artifacts
  // gives "[]", not a missing member.
  std::string arts = "[";
  for (size_t i = 0; i < m.Artifacts.size(); ++i) {
    if (i > 0) arts.push_back(',');
    arts += ArtifactJSON(m.Artifacts[i]);
  }
  arts.push_back(']');
  w.Raw("artifacts", arts);
  // The signature cannot cover itself, so the payload for signing leaves it out and just the
  // encoded document carries it.
  if (with_signature) w.Raw("signature", SignatureJSON(m.Signature));
  w.Close();
  return out;
}

Result<std::string> PointerJSON(const ChannelPointer& p, bool with_signature) {
  std::string out;
  ObjectWriter w(&out);
  // The member order is fixed separately for each document: here the channel comes before the
  // version, while the manifest has them the other way round.
  w.Str("schemaVersion", p.SchemaVersion);
  w.Str("product", p.Product);
  w.Str("channel", p.Channel);
  w.Str("version", p.Version);
  w.Str("manifestUrl", p.ManifestURL);
  w.Str("manifestSha256", p.ManifestSHA256);
  ZV_TRY_STATUS(w.Time("createdAt", p.CreatedAt));
  ZV_TRY_STATUS(w.Time("expiresAt", p.ExpiresAt));
  if (with_signature) w.Raw("signature", SignatureJSON(p.Signature));
  w.Close();
  return out;
}

// ---- decoding --------------------------------------------------------------

// One field of a record: its JSON key and how a value is stored.
struct Field {
  // A view, not a copy. The tables in this file use string literals, which outlive them.
  std::string_view key;
  // The setters hold plain pointers into the struct being filled, so a table must not outlive that
  // struct.
  std::function<Error(const json::Value&)> set;
};

Error UnknownField(std::string_view key) {
  return Error::New(fmt::format("json: unknown field {}", strutil::Quote(key)));
}

Error WrongType(std::string_view key, const json::Value& v, std::string_view want) {
  return Error::New(fmt::format("json: cannot decode {} into {} member {}", json::TypeName(v),
                                want, strutil::Quote(key)));
}

// Decodes an object into fields, matching member names without regard to
// case (an exact match first), refusing any member that matches none.
Error DecodeFields(const json::Value& v, std::string_view what, const std::vector<Field>& fields) {
  // A null value succeeds and leaves the target unchanged. A document that is just "null"
  // therefore decodes, and is then refused by Validate for its empty schemaVersion.
  if (v.is_null()) return {};
  if (!v.is_object()) return WrongType(what, v, "object");
  for (const auto& [key, value] : v.as_object()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    // The second pass accepts other capitalisation, such as "keyID" for "keyId".
    if (match == nullptr) {
      const std::string lower = strutil::ToLower(key);
      for (const Field& f : fields) {
        if (strutil::ToLower(f.key) == lower) {
          match = &f;
          break;
        }
      }
    }
    // The payload is rebuilt from known fields, so a member that was silently skipped would be
    // content the signature does not cover. Refusing it keeps the document and what was signed the
    // same.
    if (match == nullptr) return UnknownField(key);
    // Two spellings of one member, such as "version" and "Version", both reach the same setter,
    // and the one met later in the iteration stays.
    ZV_TRY_STATUS(match->set(value));
  }
  return {};
}

Field StringField(std::string_view key, std::string* out) {
  return {key, [key, out](const json::Value& v) -> Error {
            // Null leaves the string as it was, which is empty for a fresh document, so a required
            // member set to null fails later in Validate.
            if (v.is_null()) return {};
            if (!v.is_string()) return WrongType(key, v, "string");
            *out = v.as_string();
            return {};
          }};
}

Field TimeField(std::string_view key, TimePoint* out) {
  return {key, [key, out](const json::Value& v) -> Error {
            // Unlike the string setter, null resets the target, so an earlier value under another
            // spelling does not survive it.
            if (v.is_null()) {
              *out = TimePoint{};
              return {};
            }
            if (!v.is_string()) return WrongType(key, v, "time");
            auto t = TimePoint::Parse(v.as_string());
            if (!t.ok()) return t.error();
            // The zero point in time counts as absent.
            *out = (t->year == 1 && t->month == 1 && t->day == 1 && t->hour == 0 &&
                    t->minute == 0 && t->second == 0 && t->nanos == 0 && t->offset_minutes == 0)
                       ? TimePoint{}
                       : *t;
            return {};
          }};
}

Field SignatureField(SignatureDescriptor* s) {
  // Reuses DecodeFields one level down, so unknown members inside the signature object are refused
  // too.
  return {"signature", [s](const json::Value& v) -> Error {
            return DecodeFields(v, "signature",
                                {StringField("algorithm", &s->Algorithm),
                                 StringField("keyId", &s->KeyID), StringField("value", &s->Value)});
          }};
}

Error DecodeArtifact(const json::Value& v, Artifact* a) {
  return DecodeFields(
      v, "artifact",
      {StringField("kind", &a->Kind), StringField("os", &a->OS), StringField("arch", &a->Arch),
       StringField("name", &a->Name), StringField("url", &a->URL),
       StringField("sha256", &a->SHA256),
       {"size",
        [a](const json::Value& n) -> Error {
          if (n.is_null()) return {};
          // A number that GetInt64 cannot deliver is reported as a wrong type, just like a value
          // that is no number.
          if (!n.is_number() || !n.GetInt64(&a->Size)) return WrongType("size", n, "int64");
          return {};
        }},
       StringField("format", &a->Format), StringField("executableName", &a->ExecutableName)});
}

// Reads one JSON value; white space alone may follow.
enum class ParseOutcome { kOK, kDecode, kTrailing };
// Fills out on success and err on failure, never both. Trailing text is told from other syntax
// errors by the decoder's wording, so this match depends on that message.
ParseOutcome ParseDocument(std::string_view bytes, json::Value* out, Error* err) {
  auto v = json::Decode(bytes);
  if (v.ok()) {
    *out = std::move(*v);
    return ParseOutcome::kOK;
  }
  *err = v.error();
  return strutil::Contains(v.error().Message(), "after top-level value") ? ParseOutcome::kTrailing
                                                                         : ParseOutcome::kDecode;
}

// ---- signing ---------------------------------------------------------------

void EnsureSodium() {
  // sodium_init fails only without a random source; verification needs none
  // and signing in tests has one.
  static const int ok = sodium_init();
  (void)ok;
}

std::string EncodeBase64(std::string_view raw) {
  // The libsodium length includes a terminating NUL: a 64-byte signature needs 88 characters and
  // so 89 bytes. The last byte is cut off afterwards.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The key's length is not checked here, although libsodium reads a fixed number of bytes from it.
// Both Sign methods check the size before they call this.
Result<std::string> SignPayload(std::string_view private_key, std::string_view payload) {
  EnsureSodium();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), reinterpret_cast<const unsigned char*>(private_key.data()));
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

// Standard padded base64 only: the decoder must use every character.
Result<std::string> DecodeBase64(std::string_view text) {
  EnsureSodium();
  // Base64 shrinks when decoded, so a buffer as long as the text is large enough.
  std::string raw(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // The length test demands full padding. The end pointer is compared because libsodium, when
  // given one, does not treat unread trailing characters as a failure.
  if (text.size() % 4 != 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error::New("illegal base64 data");
  }
  raw.resize(len);
  return raw;
}

Error VerifyPayload(const SignatureDescriptor& sig, const PublicKeys& keys,
                    const Result<std::string>& payload, std::string_view what) {
  // An unsupported algorithm counts as an invalid document; the key and signature problems below
  // count as failed verification. The word passed in what is empty or ends in a space, so it fits
  // straight into the messages.
  if (sig.Algorithm != "ed25519")
    return Errorf("{}: unsupported {}signature algorithm {}", ErrInvalidManifest(), what,
                  strutil::Quote(sig.Algorithm));
  auto key = keys.find(sig.KeyID);
  if (key == keys.end())
    return Errorf("{}: unknown {}keyId {}", ErrSignatureVerification(), what,
                  strutil::Quote(sig.KeyID));
  auto raw = DecodeBase64(strutil::TrimSpace(sig.Value));
  if (!raw.ok())
    return Errorf("{}: decode {}signature: {}", ErrSignatureVerification(), what, raw.error());
  // The payload arrives as a Result so that callers can pass the builder's answer directly. Its
  // error comes out here, after the complaints about the signature's own fields.
  if (!payload.ok()) return payload.error();
  EnsureSodium();
  // The lengths are tested first because the verify call takes no sizes for the signature or the
  // key and reads a fixed number of bytes from each.
  if (raw->size() != crypto_sign_BYTES || key->second.size() != crypto_sign_PUBLICKEYBYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                  reinterpret_cast<const unsigned char*>(payload->data()),
                                  payload->size(),
                                  reinterpret_cast<const unsigned char*>(key->second.data())) !=
          0) {
    // The error is returned bare, with nothing added, because NameKey in the client compares its
    // exact text to decide whether to name the key.
    return ErrSignatureVerification();
  }
  return {};
}

// ---- validation ------------------------------------------------------------

bool ValidKeyID(std::string_view id) {
  // From 2 to 64 characters, the first a lower-case letter or digit: "k1" and "rel-a.2" pass,
  // "-rel" and "K1" do not.
  if (id.size() < 2 || id.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool ValidSourceCommit(std::string_view c) {
  // The literal "dry-run" is accepted in place of a hash; it would fail the hex test below.
  if (c == "dry-run") return true;
  if (c.size() < 7 || c.size() > 40) return false;
  for (char ch : c) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// NormalizeChannel lets other names through, but a request for one cannot succeed by way of a
// pointer: the pointer must name the requested channel, and this list would refuse it.
bool ValidDocChannel(std::string_view c) { return c == "dev" || c == "beta" || c == "stable"; }

// An absolute http(s) URL with a host; the scheme in any case.
bool ValidFetchURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = strutil::ToLower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return false;
  std::string_view rest = url.substr(sep + 3);
  // Isolates the host step by step: "u@h:80/x?q" is cut to "u@h:80", then "h:80", then "h".
  // Cutting at the path first matters, because an "@" or ":" in the path must not be taken for
  // part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed address contains colons, so it is handled before the cut at the port. A closing
  // position above 1 means there is something between the brackets, which refuses "[]".
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    return close != std::string_view::npos && close > 1;
  }
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return false;
  for (char c : rest) {
    // The cast keeps bytes of 0x80 and above from turning negative where char is signed; they
    // would otherwise count as control characters and be refused.
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return false;
  }
  return true;
}

bool Expired(const TimePoint& t) {
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The moment of expiry itself already counts as expired, measured by the system clock.
  return t.UnixNanos() <= now;
}

}  // namespace

// ---- TimePoint ---------------------------------------------------------------

long long TimePoint::UnixNanos() const {
  const long long days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted because the fields hold local time: 12:00 at +02:00 is 10:00 UTC.
  const long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second -
                         offset_minutes * 60LL;
  return secs * 1000000000LL + nanos;
}

Result<std::string> TimePoint::Format() const {
  // The year is printed as four digits, and a value outside this range would give text of a
  // different shape.
  if (year < 0 || year > 9999)
    return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day,
                                hour, minute, second);
  if (nanos != 0) {
    // The fraction is padded to nine digits before trailing zeros go, so 120000000 gives ".12" and
    // 5 keeps its leading zeros as ".000000005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_minutes == 0) {
    out += "Z";
  } else {
    // The sign is written separately and the arithmetic uses the absolute value, since dividing a
    // negative offset would put a minus sign in both parts. An offset of -90 gives "-01:30".
    const int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    out += fmt::format("{}{:02d}:{:02d}", offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  }
  return out;
}

// The offset is stored as written, not converted to UTC. Format can then give back the same local
// time, which the signed payload depends on.
Result<TimePoint> TimePoint::Parse(std::string_view s) {
  auto f = timefmt::ParseRFC3339Fields(s);
  if (!f.ok())
    return Error::New(fmt::format("parsing time {} as RFC 3339: invalid format", strutil::Quote(s)));
  TimePoint t;
  t.year = f->year;
  t.month = f->month;
  t.day = f->day;
  t.hour = f->hour;
  t.minute = f->minute;
  t.second = f->second;
  t.nanos = f->nanos;
  t.offset_minutes = f->offset_minutes;
  t.set = true;
  return t;
}

TimePoint TimePoint::FromUnixNanos(long long ns) {
  TimePoint t;
  long long secs = ns / 1000000000LL;
  long long rem = ns % 1000000000LL;
  // Division truncates toward zero, so a negative remainder borrows one second, and the block
  // below borrows one day the same way. For -1 ns this gives second -1 and 999999999 ns, then day
  // -1 and 86399 s, which is 1969-12-31T23:59:59.999999999.
  if (rem < 0) {
    rem += 1000000000LL;
    --secs;
  }
  long long days = secs / 86400;
  long long sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(sod / 3600);
  t.minute = static_cast<int>(sod / 60 % 60);
  t.second = static_cast<int>(sod % 60);
  t.nanos = static_cast<int>(rem);
  t.set = true;
  return t;
}

TimePoint TimePoint::Now() {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

// ---- Artifact ----------------------------------------------------------------

Error Artifact::Validate() const {
  if (Kind != "cli" && Kind != "gui")
    return Errorf("{}: invalid kind {}", ErrInvalidArtifact(), strutil::Quote(Kind));
  if ((OS != "linux" && OS != "darwin" && OS != "windows") || (Arch != "amd64" && Arch != "arm64"))
    return Errorf("{}: invalid target {}/{}", ErrInvalidArtifact(), OS, Arch);
  // Both kinds of slash are refused on every platform, so the name cannot contain a directory part
  // whichever system reads the manifest.
  if (strutil::TrimSpace(Name).empty() || Name.find_first_of("/\\") != std::string::npos)
    return Errorf("{}: invalid name {}", ErrInvalidArtifact(), strutil::Quote(Name));
  if (!ValidFetchURL(URL)) return Errorf("{}: invalid url", ErrInvalidArtifact());
  if (!ValidDigest(SHA256))
    return Errorf("{}: sha256 must be 64 lowercase hex chars", ErrInvalidArtifact());
  // Zero would make the download skip its length comparison, so a validated artifact always has a
  // size to check.
  if (Size <= 0) return Errorf("{}: size must be positive", ErrInvalidArtifact());
  static const std::set<std::string> kFormats = {"tar.gz", "zip", "binary", "exe",
                                                 "dmg",    "pkg", "appimage"};
  if (!kFormats.count(Format))
    return Errorf("{}: unsupported format {}", ErrInvalidArtifact(), strutil::Quote(Format));
  return {};
}

// ---- Manifest ----------------------------------------------------------------

Result<Manifest> DecodeManifest(std::string_view bytes) {
  // The limit is tested before parsing, so an oversized input costs no decoding. It also catches
  // the one extra byte that the client's fetch lets through.
  if (static_cast<int64_t>(bytes.size()) > kMaxManifestBytes)
    return Errorf("{}: manifest too large", ErrInvalidManifest());
  json::Value v;
  Error err;
  switch (ParseDocument(bytes, &v, &err)) {
    case ParseOutcome::kTrailing:
      return Errorf("{}: trailing JSON", ErrInvalidManifest());
    case ParseOutcome::kDecode:
      return Errorf("{}: decode: {}", ErrInvalidManifest(), err);
    case ParseOutcome::kOK:
      break;
  }
  Manifest m;
  Error e = DecodeFields(
      v, "manifest",
      {StringField("schemaVersion", &m.SchemaVersion), StringField("product", &m.Product),
       StringField("version", &m.Version), StringField("channel", &m.Channel),
       StringField("requiredCliVersion", &m.RequiredCLIVersion),
       StringField("sourceCommit", &m.SourceCommit), TimeField("createdAt", &m.CreatedAt),
       TimeField("expiresAt", &m.ExpiresAt),
       {"artifacts",
        [&m](const json::Value& a) -> Error {
          if (a.is_null()) {
            m.Artifacts.clear();
            return {};
          }
          if (!a.is_array()) return WrongType("artifacts", a, "array");
          // The vector gets its final size before any element is decoded, because the setters
          // point into the elements and a later reallocation would leave those pointers dangling.
          // Assigning fresh elements also discards what an earlier "artifacts" member stored.
          m.Artifacts.assign(a.as_array().size(), Artifact{});
          for (size_t i = 0; i < a.as_array().size(); ++i)
            ZV_TRY_STATUS(DecodeArtifact(a.as_array()[i], &m.Artifacts[i]));
          return {};
        }},
       SignatureField(&m.Signature)});
  if (e) return Errorf("{}: decode: {}", ErrInvalidManifest(), e);
  return m;
}

Result<std::string> Manifest::CanonicalSignaturePayload() const {
  return ManifestJSON(*this, false);
}

// Returns an empty string when a time cannot be formatted, so a caller must treat empty output as
// failure.
std::string Manifest::Encode() const {
  auto r = ManifestJSON(*this, true);
  return r.ok() ? *r : std::string();
}

Result<Manifest> Manifest::Sign(std::string_view private_key, std::string_view key_id) const {
  // libsodium's secret key is 64 bytes, the seed followed by the public key, so a bare 32-byte
  // seed is refused.
  if (private_key.size() != crypto_sign_SECRETKEYBYTES)
    return Errorf("{}: invalid Ed25519 private key", ErrInvalidManifest());
  // Works on a copy and leaves this manifest unchanged. The fields are not validated, so signing
  // succeeds even for a manifest that Validate would refuse.
  Manifest out = *this;
  out.Signature.Algorithm = "ed25519";
  out.Signature.KeyID = std::string(key_id);
  ZV_ASSIGN_OR_RETURN(std::string payload, out.CanonicalSignaturePayload());
  ZV_ASSIGN_OR_RETURN(out.Signature.Value, SignPayload(private_key, payload));
  return out;
}

// Checks the signature alone; expiry and field values are the business of Validate.
Error Manifest::VerifySignature(const PublicKeys& keys) const {
  return VerifyPayload(Signature, keys, CanonicalSignaturePayload(), "");
}

Error Manifest::Validate() const {
  // The checks stop at the first failure, so their order decides which problem is reported when
  // there are several.
  const Error& bad = ErrInvalidManifest();
  if (SchemaVersion != "binary-update.v1")
    return Errorf("{}: unsupported schemaVersion {}", bad, strutil::Quote(SchemaVersion));
  if (Product != "zolvane")
    return Errorf("{}: unsupported product {}", bad, strutil::Quote(Product));
  if (!versioncmp::IsValid(Version))
    return Errorf("{}: invalid version {}", bad, strutil::Quote(Version));
  if (!ValidDocChannel(Channel))
    return Errorf("{}: invalid channel {}", bad, strutil::Quote(Channel));
  if (!RequiredCLIVersion.empty() && !versioncmp::IsValid(RequiredCLIVersion))
    return Errorf("{}: invalid requiredCliVersion {}", bad, strutil::Quote(RequiredCLIVersion));
  if (!ValidSourceCommit(SourceCommit))
    return Errorf("{}: invalid sourceCommit {}", bad, strutil::Quote(SourceCommit));
  if (!CreatedAt.set) return Errorf("{}: createdAt is required", bad);
  if (!ExpiresAt.set) return Errorf("{}: expiresAt is required", bad);
  if (Expired(ExpiresAt)) return Errorf("{}: manifest expired", bad);
  if (Artifacts.empty() || Artifacts.size() > 32)
    return Errorf("{}: artifact count must be 1..32", bad);
  // At most one artifact is allowed for each kind, system and architecture, whatever its format: a
  // "tar.gz" and a "zip" for cli/linux/amd64 are duplicates. A search by those three values
  // therefore has at most one answer.
  std::set<std::string> seen;
  for (size_t i = 0; i < Artifacts.size(); ++i) {
    const Artifact& a = Artifacts[i];
    if (Error e = a.Validate()) return Errorf("{}: artifacts[{}]: {}", bad, i, e);
    std::string key = a.Kind + "/" + a.OS + "/" + a.Arch;
    if (!seen.insert(key).second) return Errorf("{}: duplicate artifact {}", bad, key);
  }
  // Just the form of the key id is checked here. Whether the key is known, and the algorithm and
  // value, are left to VerifySignature.
  if (!ValidKeyID(Signature.KeyID))
    return Errorf("{}: invalid keyId {}", bad, strutil::Quote(Signature.KeyID));
  return {};
}

Error Manifest::CheckRequiredCLIVersion(std::string_view current) const {
  const std::string required(strutil::TrimSpace(RequiredCLIVersion));
  if (required.empty()) return {};
  // A development build meets any requirement. This comes before the semver test because such a
  // build's version need not be valid semver.
  if (versioncmp::IsDev(current)) return {};
  if (!versioncmp::IsValid(current))
    return Errorf("{}: current version {} is not semver", ErrInvalidManifest(),
                  strutil::Quote(current));
  // The required version itself is enough: with 1.4.0 required, 1.4.0 passes and 1.3.9 is refused.
  if (versioncmp::Compare(current, required) < 0)
    return Errorf("{}: manifest requires zv >= {}", ErrInvalidManifest(), required);
  return {};
}

// ---- ChannelPointer ----------------------------------------------------------

Result<ChannelPointer> DecodeChannelPointer(std::string_view bytes) {
  // The pointer has its own limit, tested before parsing as for the manifest.
  if (static_cast<int64_t>(bytes.size()) > kMaxPointerBytes)
    return Errorf("{}: channel pointer too large", ErrInvalidManifest());
  json::Value v;
  Error err;
  switch (ParseDocument(bytes, &v, &err)) {
    case ParseOutcome::kTrailing:
      return Errorf("{}: trailing channel pointer JSON", ErrInvalidManifest());
    case ParseOutcome::kDecode:
      return Errorf("{}: decode channel pointer: {}", ErrInvalidManifest(), err);
    case ParseOutcome::kOK:
      break;
  }
  ChannelPointer p;
  // The same decoding rules apply as for the manifest: names match in any case, unknown members
  // are refused and null keeps the default.
  Error e = DecodeFields(
      v, "channel pointer",
      {StringField("schemaVersion", &p.SchemaVersion), StringField("product", &p.Product),
       StringField("channel", &p.Channel), StringField("version", &p.Version),
       StringField("manifestUrl", &p.ManifestURL),
       StringField("manifestSha256", &p.ManifestSHA256), TimeField("createdAt", &p.CreatedAt),
       TimeField("expiresAt", &p.ExpiresAt), SignatureField(&p.Signature)});
  if (e) return Errorf("{}: decode channel pointer: {}", ErrInvalidManifest(), e);
  return p;
}

Result<std::string> ChannelPointer::CanonicalSignaturePayload() const {
  return PointerJSON(*this, false);
}

// As with the manifest, an empty string means that a time could not be formatted.
std::string ChannelPointer::Encode() const {
  auto r = PointerJSON(*this, true);
  return r.ok() ? *r : std::string();
}

Result<ChannelPointer> ChannelPointer::Sign(std::string_view private_key,
                                            std::string_view key_id) const {
  if (private_key.size() != crypto_sign_SECRETKEYBYTES)
    return Errorf("{}: invalid Ed25519 private key", ErrInvalidManifest());
  // The signature fields can be set before the payload is built because the payload leaves them
  // out.
  ChannelPointer out = *this;
  out.Signature.Algorithm = "ed25519";
  out.Signature.KeyID = std::string(key_id);
  ZV_ASSIGN_OR_RETURN(std::string payload, out.CanonicalSignaturePayload());
  ZV_ASSIGN_OR_RETURN(out.Signature.Value, SignPayload(private_key, payload));
  return out;
}

Error ChannelPointer::VerifySignature(const PublicKeys& keys) const {
  return VerifyPayload(Signature, keys, CanonicalSignaturePayload(), "channel pointer ");
}

Error ChannelPointer::Validate() const {
  const Error& bad = ErrInvalidManifest();
  // The schema name differs from the manifest's, so one kind of document cannot stand in for the
  // other although both are verified with the same set of keys.
  if (SchemaVersion != "binary-update-channel.v1")
    return Errorf("{}: unsupported channel pointer schemaVersion {}", bad,
                  strutil::Quote(SchemaVersion));
  if (Product != "zolvane")
    return Errorf("{}: unsupported channel pointer product {}", bad, strutil::Quote(Product));
  if (!ValidDocChannel(Channel))
    return Errorf("{}: invalid channel pointer channel {}", bad, strutil::Quote(Channel));
  if (!versioncmp::IsValid(Version))
    return Errorf("{}: invalid channel pointer version {}", bad, strutil::Quote(Version));
  if (!ValidFetchURL(ManifestURL)) return Errorf("{}: invalid channel pointer manifestUrl", bad);
  // The client compares this digest with the fetched manifest as text, so its form is fixed here
  // to lower-case hex.
  if (!ValidDigest(ManifestSHA256))
    return Errorf("{}: channel pointer manifestSha256 must be 64 lowercase hex chars", bad);
  if (!CreatedAt.set) return Errorf("{}: channel pointer createdAt is required", bad);
  if (!ExpiresAt.set) return Errorf("{}: channel pointer expiresAt is required", bad);
  // The pointer expires independently of the manifest it names, so an outdated pointer is refused
  // even while that manifest is still valid.
  if (Expired(ExpiresAt)) return Errorf("{}: channel pointer expired", bad);
  if (!ValidKeyID(Signature.KeyID))
    return Errorf("{}: invalid channel pointer keyId {}", bad, strutil::Quote(Signature.KeyID));
  return {};
}

// " v1.4.0 " becomes "1.4.0". Blank text or a lone "v" succeeds with an empty string, which
// Client::Resolve takes as no pin at all. The error quotes the text as it was given, before
// trimming.
Result<std::string> NormalizePinnedVersion(std::string_view text) {
  std::string_view v = strutil::TrimSpace(text);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (v.empty()) return std::string();
  if (versioncmp::IsValid(v)) return std::string(v);
  return Error::New(
      fmt::format("binaryupdate: invalid update version {}", strutil::Quote(text)));
}

}  // namespace zv::binaryupdate
