/*
 * Packs environment secrets for one CI profile into a signed, age-encrypted text bundle and opens
 * such a bundle again. GenerateKey makes the two key pairs involved, one for age and one for
 * signing, and KeyText carries the age secret and the public signer to the opening side. Seal
 * validates the payload, encodes it as JSON, encrypts it to the recipient, then signs the header
 * together with the armored text. Open runs the other way: it checks the signature against the
 * signer pinned in the key text, decrypts, decodes, applies the same Validate, and last compares
 * profile and creation time. Both directions share the size limits, so what Seal returns stays
 * within what Open accepts.
 */
#include "secrets/secrets/cibundle/cibundle.h"
#include "base/timefmt/timefmt.h"
#include "secrets/secrets/home.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <set>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "secrets/secrets/age/age.h"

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
                   "ci bundle: the bundle is signed by the pinned signer but not sealed to this decryption key "
                   "(it was made for another key pair)")
ZV_DEFINE_SENTINEL(ErrBundleProfileMismatch, "ci bundle: made for a different environment profile")
ZV_DEFINE_SENTINEL(ErrBundleUnsigned,
                   "ci bundle: this is an unsigned ZV-CI-BUNDLE v1 bundle, which anyone who knows the recipient "
                   "could have made; make a new one with `zv secrets bundle create`")
ZV_DEFINE_SENTINEL(ErrBundleSignature,
                   "ci bundle: the signature does not match the signer pinned beside the decryption key: the bundle "
                   "was not made by `zv secrets bundle create` for this key pair, or it was altered")
ZV_DEFINE_SENTINEL(ErrBundleKeyUnpinned,
                   "ci bundle: the decryption key pins no bundle signer (a key made before bundles were signed, or "
                   "only its first line was copied); make a new key pair with `zv secrets bundle keygen`, load its "
                   "whole key file into CI, and make the bundle again with `zv secrets bundle create`")
ZV_DEFINE_SENTINEL(ErrBundleFromFuture,
                   "ci bundle: the bundle's createdAt is in the future; check the clock of the machine that made it "
                   "and make it again with `zv secrets bundle create`")
ZV_DEFINE_SENTINEL(ErrNoSigningKey,
                   "ci bundle: this machine holds no signing key for the recipient; bundles are signed with the key "
                   "`zv secrets bundle keygen` made with it: make a new key pair with `zv secrets bundle keygen` and "
                   "load its key file into CI")

namespace {

// Works on bytes, so upper case and any non-ASCII letter fail: "prod-eu_1" passes, "Prod" does
// not. Validate applies it to the payload and Open to the profile the caller expects.
bool ValidProfile(std::string_view p) {
  if (p.empty() || p.size() > 64) return false;
  for (char c : p)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// Folds only a-z and ignores the locale, so the duplicate check in Validate gives the same answer
// on each machine.
std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The zeroing has to come before clear(), which only resets the length and leaves the old bytes in
// the buffer. sodium_memzero is used because a plain memset before the string is dropped may be
// optimised away.
void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

std::string ToBase64(std::string_view bin) {
  // The length macro counts the terminating NUL. For a 32-byte public key it gives 45, and the
  // resize below cuts the string to the 44 characters of text.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decodes to exactly `want` bytes or gives nothing. The callers rely on that length, since they
// hand the result to libsodium functions that take a bare pointer and read a fixed number of
// bytes.
std::optional<std::string> FromBase64(std::string_view text, size_t want) {
  std::string out(want, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium reports success even when it stops at a foreign
  // character, so `end` must be compared with the end of the text. Longer data fails inside the
  // call because the buffer holds only `want` bytes; shorter data is caught by `len`.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != want)
    return std::nullopt;
  return out;
}

// The public key of the signer line in a key text.
Result<std::string> PinnedSigner(std::string_view key_text) {
  for (std::string_view line : strutil::Split(key_text, "\n")) {
    line = strutil::TrimSpace(line);
    if (!strutil::HasPrefix(line, kSignerPrefix)) continue;
    auto pk = FromBase64(line.substr(kSignerPrefix.size()), crypto_sign_PUBLICKEYBYTES);
    // A signer line that is present but damaged ends the search. It is reported as a bad key, not
    // as an unpinned one, and later signer lines are not tried.
    if (!pk) return ErrBundleKey();
    return *pk;
  }
  return ErrBundleKeyUnpinned();
}

// The age secret key line of a key text.
std::string AgeKeyLine(std::string_view key_text) {
  for (std::string_view line : strutil::Split(key_text, "\n")) {
    line = strutil::TrimSpace(line);
    // Blank lines and # comments are passed over, and the first other line is taken without
    // checking it. Open leaves that to the identity parser, which also gets the empty string when
    // there is no such line.
    if (line.empty() || line[0] == '#') continue;
    return std::string(line);
  }
  return "";
}

// The trimmed recipient becomes the file name, so a caller that reads the file must first make
// sure it is a real recipient and not a path.
std::string SigningKeyPath(const std::string& dir, std::string_view recipient) {
  return pathx::Join({dir, std::string(strutil::TrimSpace(recipient)) + ".sign"});
}

// Strict about what is there: an unknown member refuses the whole text, at the top level and
// inside an entry. A missing member is not refused here; Validate judges the resulting payload.
Result<Payload> DecodePayload(std::string_view text) {
  json::DecodeOptions opts;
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
      auto t = timefmt::ParseRFC3339(val.as_string());
      if (!t.ok()) return ErrNotBundle();
      p.CreatedAt = *t;
    } else if (m.first == "entries") {
      // A null list leaves Entries empty, which Validate then refuses as ErrBundleEmpty.
      if (val.is_null()) continue;
      if (!val.is_array()) return ErrNotBundle();
      for (const auto& e : val.as_array()) {
        if (!e.is_object()) return ErrNotBundle();
        Entry entry;
        for (const auto& em : e.as_object().members()) {
          if ((em.first != "env" && em.first != "value") || !(em.second.is_string() || em.second.is_null())) {
            // This entry is not in p.Entries yet, so p.Clear() would not reach a value already
            // read into it.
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

// Wipes the secret values only. Variable names, Profile and CreatedAt stay readable, and Open uses
// CreatedAt in an error after clearing.
void Payload::Clear() {
  for (auto& e : Entries) Wipe(e.Value);
}

// The view is captured, not the bytes, so the buffer must outlive the reader. The position sits
// behind a shared pointer: copies of the reader advance together instead of each starting over.
ReadFn BytesReader(std::string_view bytes) {
  auto pos = std::make_shared<size_t>(0);
  return [bytes, pos](char* buf, size_t n) -> Result<size_t> {
    // At the end of the bytes this is 0, which Open takes as end of input.
    size_t k = std::min(n, bytes.size() - *pos);
    std::copy_n(bytes.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

Result<KeyPair> GenerateKey() {
  auto id = age::X25519Identity::Generate();
  if (!id.ok()) return Errorf("ci bundle: generate key: {}", id.error());
  KeyPair pair{id->String(), id->Recipient(), "", ""};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // libsodium writes the secret key through the raw pointer, so the string must have its full size
  // beforehand.
  pair.SigningSecret.assign(crypto_sign_SECRETKEYBYTES, '\0');
  if (crypto_sign_keypair(pk, reinterpret_cast<unsigned char*>(pair.SigningSecret.data())) != 0)
    return Error::New("ci bundle: generate signing key: libsodium failed");
  pair.Signer = "ed25519:" + ToBase64(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
  return pair;
}

// The signing secret is left out: the holder of this text can decrypt and verify but cannot sign.
// The "ed25519:" label is cut off because PinnedSigner expects bare base64 after the prefix.
std::string KeyPair::KeyText() const {
  return SecretKey + "\n" + std::string(kSignerPrefix) + Signer.substr(std::string_view("ed25519:").size()) + "\n";
}

// Trimming keeps a recipient pasted with a stray newline or space pointing at the same stored key.
std::string SigningKeyName(std::string_view recipient) {
  return std::string(secrets::kInternalValuePrefix) + "ci-signing-" + std::string(strutil::TrimSpace(recipient));
}

std::string EncodeSigningKey(const KeyPair& pair) { return ToBase64(pair.SigningSecret); }

// Reverses EncodeSigningKey and tolerates white space around the text. `where` serves only to name
// the key in the error.
Result<std::string> DecodeSigningKey(std::string_view text, std::string_view where) {
  auto sk = FromBase64(strutil::TrimSpace(text), crypto_sign_SECRETKEYBYTES);
  if (!sk) return Errorf("ci bundle: signing key {} is damaged", where);
  return *sk;
}

Result<std::string> LoadLegacySigningKey(const std::string& dir, std::string_view recipient) {
  // The recipient names a file: only a real one does.
  if (!age::ParseX25519Recipient(strutil::TrimSpace(recipient)).ok()) return ErrBundleRecipient();
  std::string path = SigningKeyPath(dir, recipient);
  auto text = fsutil::ReadFileSharingReplace(path);
  if (!text.ok()) {
    // A missing file gets the error that tells the user to make a new key pair; other read
    // failures keep their own cause.
    if (fsutil::IsNotExist(text.error())) return Errorf("{} ({})", ErrNoSigningKey(), path);
    return Errorf("ci bundle: read signing key: {}", text.error());
  }
  auto sk = DecodeSigningKey(*text, path);
  // Wiped after decoding and before the result is looked at, so the encoded key is zeroed for a
  // damaged file too.
  sodium_memzero(text->data(), text->size());
  return sk;
}

Error RemoveLegacySigningKey(const std::string& dir, std::string_view recipient) {
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return root.error();
  // Only the last path component is passed, because the root is already opened on `dir`.
  return root->Remove(pathx::Base(SigningKeyPath(dir, recipient)));
}

// Shared by Seal and Open, so both sides hold a payload to the same limits. The order decides
// which error a payload with several faults reports.
Error Validate(const Payload& p, const NameRule& rule) {
  if (p.Version != 1) return ErrBundleVersion();
  if (!ValidProfile(p.Profile)) return ErrBundleProfile();
  if (p.Entries.empty()) return ErrBundleEmpty();
  if (p.Entries.size() > kMaxEntries) return ErrBundleTooMany();
  std::set<std::string> seen;
  for (const auto& e : p.Entries) {
    if (e.Value.empty() || e.Value.size() > kMaxValue) return ErrBundleEntry();
    // A rule answers with an error for a name it refuses. With no rule set, names are checked for
    // duplicates only.
    if (rule && rule(e.Env)) return ErrBundleEntry();
    // Names that differ only in ASCII case count as the same: after "Token", an entry "TOKEN" is
    // refused. Some platforms, Windows among them, ignore case in variable names.
    if (!seen.insert(UpperASCII(e.Env)).second) return ErrBundleDuplicateName();
  }
  return {};
}

Result<std::string> Seal(Payload payload, std::string_view recipient, std::string_view signing_secret,
                         const NameRule& rule) {
  // Whatever version the caller set is overwritten, so the version test in Validate cannot fail
  // here.
  payload.Version = 1;
  // The payload is taken by value, and this wipes that copy on each way out, early errors
  // included. It stands before the first return for that reason. A copy the caller keeps is the
  // caller's to clear.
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
                   {"createdAt", timefmt::FormatRFC3339Nano(payload.CreatedAt)},
                   {"entries", json::Value(std::move(entries))}};
  auto text = age::SecretBytes::Adopt(json::Encode(json::Value(std::move(doc))));
  // Open passes the same limit to the decryption, so a payload too large to be opened is refused
  // while it is being made.
  if (text.size() > kMaxPayloadJSON) return ErrBundleTooLarge();
  auto sealed = age::Encrypt({age::Recipient::X25519(*pub)}, text.View());
  if (!sealed.ok()) return Errorf("ci bundle: encrypt: {}", sealed.error());
  // crypto_sign_detached takes no key length and reads a fixed number of bytes, so a short or
  // empty secret must be stopped here.
  if (signing_secret.size() != crypto_sign_SECRETKEYBYTES) return Error::New("ci bundle: no signing key");
  std::string armored = age::Armor(*sealed);
  // The signature covers the header and the armored text but not its own line, which goes between
  // the two. Open has to rebuild exactly these bytes, so a change to the layout must be made in
  // both places.
  std::string message = std::string(kHeader) + armored;
  unsigned char sig[crypto_sign_BYTES];
  if (crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           reinterpret_cast<const unsigned char*>(signing_secret.data())) != 0)
    return Error::New("ci bundle: sign: libsodium failed");
  std::string out(kHeader);
  out += kSignaturePrefix;
  out += ToBase64(std::string_view(reinterpret_cast<char*>(sig), sizeof sig));
  out += "\n";
  out += armored;
  if (out.size() > kMaxBundle) return ErrBundleTooLarge();
  return out;
}

Result<Payload> Open(const ReadFn& in, std::string_view key, std::string_view expected_profile,
                     const NameRule& rule, secrets::Time now) {
  if (!ValidProfile(expected_profile)) return ErrBundleProfile();
  auto id = age::X25519Identity::Parse(AgeKeyLine(key));
  if (!id.ok()) return ErrBundleKey();

  // One byte past the limit tells a bundle of exactly the limit from a
  // larger one without holding more.
  std::string data;
  data.resize(kMaxBundle + 1);
  size_t have = 0;
  // A reader may return fewer bytes than asked for, so reading goes on until it returns 0 or the
  // buffer is full.
  while (have < data.size()) {
    auto n = in(data.data() + have, data.size() - have);
    if (!n.ok()) return Errorf("ci bundle: read: {}", n.error());
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  if (have > kMaxBundle) return ErrBundleTooLarge();
  std::string_view view(data);
  if (view.substr(0, kHeader.size()) != kHeader) {
    // Tested before the general prefix below, so that an unsigned bundle gets its own advice and
    // not just "unsupported version".
    if (view.substr(0, kUnsignedHeader.size()) == kUnsignedHeader) return ErrBundleUnsigned();
    // 13 is the length of "ZV-CI-BUNDLE " with its trailing space. Text that starts this way but
    // matches neither header is taken for another version; anything else is no bundle.
    if (data.size() >= 13 && data.compare(0, 13, "ZV-CI-BUNDLE ") == 0) return ErrBundleVersion();
    return ErrNotBundle();
  }
  // Returns from Open when the key text has no usable signer line. Coming after the header tests,
  // it lets a wrong kind of input be reported first.
  ZV_ASSIGN_OR_RETURN(std::string signer, PinnedSigner(key));
  // The signature is checked before a byte is decrypted: what the age
  // layer would accept from anyone who knows the recipient is refused here.
  std::string_view rest = view.substr(kHeader.size());
  size_t eol = rest.find('\n');
  if (eol == std::string_view::npos || !strutil::HasPrefix(rest, kSignaturePrefix)) return ErrBundleSignature();
  // The text between prefix and newline must be pure base64 of the full signature length; even a
  // trailing carriage return is refused.
  auto sig = FromBase64(rest.substr(kSignaturePrefix.size(), eol - kSignaturePrefix.size()), crypto_sign_BYTES);
  if (!sig) return ErrBundleSignature();
  std::string_view body = rest.substr(eol + 1);
  // Header and body are joined again with the signature line cut out, which gives the message Seal
  // signed. The body runs to the end of the data, so a byte appended to the bundle breaks the
  // signature.
  std::string message = std::string(kHeader) + std::string(body);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  reinterpret_cast<const unsigned char*>(signer.data())) != 0)
    return ErrBundleSignature();
  auto binary = age::Dearmor(body);
  if (!binary.ok()) return ErrNotBundle();
  auto plain = age::Decrypt({age::Identity::X25519(*id)}, *binary, kMaxPayloadJSON);
  if (!plain.ok()) {
    if (errors::Is(plain.error(), age::ErrTooLarge())) return ErrBundleTooLarge();
    // The signature has matched by now, which is why this error can say that the signer is right
    // and the decryption key is the wrong one.
    return ErrBundleUndecryptable();
  }
  auto p = DecodePayload(plain->View());
  if (!p.ok()) return p.error();
  if (Error err = Validate(*p, rule)) {
    p->Clear();
    return err;
  }
  // The profile is stored only inside the encrypted payload, so it cannot be compared any earlier.
  if (p->Profile != expected_profile) {
    p->Clear();
    return ErrBundleProfileMismatch();
  }
  // A creation time exactly at now + kClockSkew still passes. The allowance is for clocks that
  // differ slightly between the making and the opening machine.
  if (p->CreatedAt > now + kClockSkew) {
    p->Clear();
    return Errorf("{} (createdAt {})", ErrBundleFromFuture(), timefmt::FormatRFC3339Nano(p->CreatedAt));
  }
  return p;
}

}  // namespace zv::cibundle
