/*
 * Seals a payload of named values to an age public key and opens it again with the secret key.
 * Seal validates, encodes as JSON, encrypts, armors and puts a plain header in front; Open undoes
 * these steps in reverse and validates again. Both ends use the same size limits and the same
 * Validate. Plaintext values are overwritten when a payload is dropped after validation fails, and
 * Seal clears its own copy on every return.
 */
#include "runtime/secrets/cibundle/cibundle.h"

#include <sodium.h>

#include <set>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "runtime/backups/store.h"
#include "runtime/secrets/age/age.h"

namespace zv::cibundle {

ZV_DEFINE_SENTINEL(ErrBundleVersion, "ci bundle: unsupported bundle version")
ZV_DEFINE_SENTINEL(ErrBundleProfile,
                   "ci bundle: profile must be 1-64 characters of a-z, 0-9, '-' or '_'")
ZV_DEFINE_SENTINEL(ErrBundleEmpty, "ci bundle: select at least one secret")
ZV_DEFINE_SENTINEL(ErrBundleTooMany, "ci bundle: too many secrets for one bundle")
ZV_DEFINE_SENTINEL(ErrBundleEntry,
                   "ci bundle: an entry is empty, oversized or has an invalid variable name")
ZV_DEFINE_SENTINEL(ErrBundleDuplicateName, "ci bundle: environment variable named twice")
ZV_DEFINE_SENTINEL(ErrBundleRecipient, "ci bundle: recipient is not an age public key (age1...)")
ZV_DEFINE_SENTINEL(ErrBundleTooLarge, "ci bundle: larger than the allowed size")
ZV_DEFINE_SENTINEL(ErrBundleKey, "ci bundle: decryption key is not an age secret key")
ZV_DEFINE_SENTINEL(ErrNotBundle, "ci bundle: not a valid bundle")
ZV_DEFINE_SENTINEL(ErrBundleUndecryptable,
                   "ci bundle: cannot be decrypted with this key, or was altered")
ZV_DEFINE_SENTINEL(ErrBundleProfileMismatch, "ci bundle: made for a different environment profile")

namespace {

// Tests bytes, not letters of a locale: "prod-1" passes, while "Prod" and any non-ASCII name fail.
bool ValidProfile(std::string_view p) {
  if (p.empty() || p.size() > 64) return false;
  for (char c : p)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// Touches only a to z, so the result does not depend on the process locale. Validate uses it to
// compare names without regard to case.
std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The overwrite has to come before clear, which sets the size to 0 and would leave nothing to
// overwrite. sodium_memzero is used because a plain memset of a dying buffer may be optimised
// away.
void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// Strict about shape: an unknown member or a wrong type is ErrNotBundle. It does not judge the
// content, which Validate does afterwards; an absent or null version simply keeps the default of
// 1.
Result<Payload> DecodePayload(std::string_view text) {
  json::DecodeOptions opts;
  // Each member name is then met at most once, so no later profile can replace an earlier one and
  // the entries come from a single list.
  opts.reject_duplicate_keys = true;
  opts.reject_invalid_utf8 = true;
  // The decoder refuses anything but white space after the object.
  auto v = json::Decode(text, opts);
  if (!v.ok() || !v->is_object()) return ErrNotBundle();
  Payload p;
  for (const auto& m : v->as_object().members()) {
    const json::Value& val = m.second;
    if (m.first == "version") {
      if (!val.is_null() && !val.GetInt64(&p.Version)) return ErrNotBundle();
    } else if (m.first == "profile") {
      if (!val.is_null() && !val.is_string()) return ErrNotBundle();
      p.Profile = val.as_string();
    } else if (m.first == "createdAt") {
      if (val.is_null()) continue;
      if (!val.is_string()) return ErrNotBundle();
      auto t = backups::ParseRFC3339(val.as_string());
      if (!t.ok()) return ErrNotBundle();
      p.CreatedAt = *t;
    } else if (m.first == "entries") {
      if (val.is_null()) continue;
      if (!val.is_array()) return ErrNotBundle();
      for (const auto& e : val.as_array()) {
        if (!e.is_object()) return ErrNotBundle();
        Entry entry;
        for (const auto& em : e.as_object().members()) {
          // The entry being read is not yet in p.Entries, so Clear would not reach its value; it
          // is wiped separately.
          if ((em.first != "env" && em.first != "value") || !(em.second.is_string() || em.second.is_null())) {
            Wipe(entry.Value);
            p.Clear();
            return ErrNotBundle();
          }
          (em.first == "env" ? entry.Env : entry.Value) = em.second.as_string();
        }
        p.Entries.push_back(std::move(entry));
      }
    } else {
      p.Clear();
      return ErrNotBundle();
    }
  }
  return p;
}

}  // namespace

// The entries stay in the list with empty values, so a cleared payload no longer passes Validate.
void Payload::Clear() {
  for (auto& e : Entries) Wipe(e.Value);
}

// Keeps a view, so the bytes must outlive the reader. The position is shared: copies of the
// function go on where the last call stopped. At the end k is 0, which Open takes as end of input.
ReadFn BytesReader(std::string_view bytes) {
  auto pos = std::make_shared<size_t>(0);
  return [bytes, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, bytes.size() - *pos);
    std::copy_n(bytes.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

Result<KeyPair> GenerateKey() {
  auto id = age::X25519Identity::Generate();
  if (!id.ok()) return Errorf("ci bundle: generate key: {}", id.error());
  return KeyPair{id->String(), id->Recipient()};
}

// The first broken rule decides the error: 65 entries, one of them badly named, report
// ErrBundleTooMany. An empty rule accepts any name, and a non-empty error from the rule means
// refusal.
Error Validate(const Payload& p, const NameRule& rule) {
  if (p.Version != 1) return ErrBundleVersion();
  if (!ValidProfile(p.Profile)) return ErrBundleProfile();
  if (p.Entries.empty()) return ErrBundleEmpty();
  if (p.Entries.size() > kMaxEntries) return ErrBundleTooMany();
  std::set<std::string> seen;
  for (const auto& e : p.Entries) {
    if (e.Value.empty() || e.Value.size() > kMaxValue) return ErrBundleEntry();
    if (rule && rule(e.Env)) return ErrBundleEntry();
    // Names differing only in case count as the same variable: "Token" after "TOKEN" is refused.
    if (!seen.insert(UpperASCII(e.Env)).second) return ErrBundleDuplicateName();
  }
  return {};
}

// Works on its own copy of the payload, so the caller's values are untouched and remain the
// caller's to clear. Any version passed in is overwritten with 1.
Result<std::string> Seal(Payload payload, std::string_view recipient, const NameRule& rule) {
  payload.Version = 1;
  // A destructor does the wiping, so early error returns are covered as well as success.
  struct Clearer {
    Payload& p;
    ~Clearer() { p.Clear(); }
  } clear_copy{payload};
  if (Error err = Validate(payload, rule)) return err;
  auto pub = age::ParseX25519Recipient(strutil::TrimSpace(recipient));
  if (!pub.ok()) return ErrBundleRecipient();

  json::Array entries;
  for (const auto& e : payload.Entries)
    entries.push_back(json::Value(json::Object{{"env", e.Env}, {"value", e.Value}}));
  json::Object doc{{"version", 1},
                   {"profile", payload.Profile},
                   {"createdAt", backups::FormatRFC3339Nano(payload.CreatedAt)},
                   {"entries", json::Value(std::move(entries))}};
  auto text = age::SecretBytes::Adopt(json::Encode(json::Value(std::move(doc))));
  // This is the limit Open passes to Decrypt, so a payload accepted here is not refused there for
  // its size.
  if (text.size() > kMaxPayloadJSON) return ErrBundleTooLarge();
  auto sealed = age::Encrypt({age::Recipient::X25519(*pub)}, text.view());
  if (!sealed.ok()) return Errorf("ci bundle: encrypt: {}", sealed.error());
  // The header stays outside the encryption, which lets Open tell an unsupported version without
  // decrypting.
  std::string out(kHeader);
  out += age::Armor(*sealed);
  if (out.size() > kMaxBundle) return ErrBundleTooLarge();
  return out;
}

// The arguments are checked before any input is read, so a bad key or profile leaves the reader
// untouched. The bundle's own profile is compared last, because it is inside the encrypted part.
Result<Payload> Open(const ReadFn& in, std::string_view key, std::string_view expected_profile,
                     const NameRule& rule) {
  if (!ValidProfile(expected_profile)) return ErrBundleProfile();
  auto id = age::X25519Identity::Parse(strutil::TrimSpace(key));
  if (!id.ok()) return ErrBundleKey();

  // One byte past the limit tells a bundle of exactly the limit from a
  // larger one without holding more.
  std::string data;
  data.resize(kMaxBundle + 1);
  size_t have = 0;
  while (have < data.size()) {
    // A reader may deliver less than asked for; the loop goes on until it returns 0 or the buffer
    // is full.
    auto n = in(data.data() + have, data.size() - have);
    if (!n.ok()) return Errorf("ci bundle: read: {}", n.error());
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  if (have > kMaxBundle) return ErrBundleTooLarge();
  if (std::string_view(data).substr(0, kHeader.size()) != kHeader) {
    // The 13 bytes are the header up to its version: "ZV-CI-BUNDLE v2" is an unsupported version,
    // other text is no bundle at all.
    if (data.size() >= 13 && data.compare(0, 13, "ZV-CI-BUNDLE ") == 0) return ErrBundleVersion();
    return ErrNotBundle();
  }
  auto binary = age::Dearmor(std::string_view(data).substr(kHeader.size()));
  if (!binary.ok()) return ErrBundleUndecryptable();
  auto plain = age::Decrypt({age::Identity::X25519(*id)}, *binary, kMaxPayloadJSON);
  if (!plain.ok()) {
    if (errors::Is(plain.error(), age::ErrTooLarge())) return ErrBundleTooLarge();
    return ErrBundleUndecryptable();
  }
  auto p = DecodePayload(plain->view());
  if (!p.ok()) return p.error();
  // The opener's name rule may differ from the one used for sealing, so the decrypted entries are
  // checked again.
  if (Error err = Validate(*p, rule)) {
    p->Clear();
    return err;
  }
  if (p->Profile != expected_profile) {
    p->Clear();
    return ErrBundleProfileMismatch();
  }
  return p;
}

}  // namespace zv::cibundle
