/*
 * Exercises CI bundles from end to end: making a key pair, sealing a payload to a recipient,
 * signing the result and opening it again with the key text. The fixture supplies a fresh key
 * pair, a helper that opens text with it, and a helper that builds a signed bundle around
 * arbitrary plaintext. Limits are tested through Seal, while refusals by Open are provoked by
 * altering sealed text or by wrapping hand-written JSON. Refusals are matched by error identity,
 * by message or by both, so which check reports first is part of what is pinned. The last test
 * covers how signing keys are named, encoded and read from a folder.
 */
#include "secrets/secrets/cibundle/cibundle.h"
#include "base/timefmt/timefmt.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sodium.h>

#include "base/errors/error.h"
#include "secrets/secrets/age/age.h"
#include "support/testenv.h"

namespace zv::cibundle {
namespace {

// The shape of the exec environment names: a letter or underscore, then
// letters, digits and underscores.
Error Names(std::string_view n) {
  // The emptiness test comes first so that n[0] is read only when there is a first character.
  // "1BAD" is refused here for its leading digit, although the loop accepts each of its
  // characters.
  bool ok = !n.empty() && !(n[0] >= '0' && n[0] <= '9');
  for (char c : n) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  return ok ? Error() : Error::New("bad name");
}

// Builds a payload that Seal accepts with the default count, so a test can change one thing and
// put the refusal down to that change. Entry i is VAR_i with the value "value-i". The half second
// in CreatedAt lets the round trip show that fractions survive.
Payload Sample(size_t entries = 2) {
  Payload p;
  p.Profile = "prod";
  p.CreatedAt = *timefmt::ParseRFC3339("2026-12-29T10:11:12.5Z");
  for (size_t i = 0; i < entries; ++i) p.Entries.push_back({"VAR_" + std::to_string(i), "value-" + std::to_string(i)});
  return p;
}

// googletest constructs a new fixture object for each TEST_F, so every test here works with its
// own key pair and shares no state with the others.
struct CiBundle : ::testing::Test {
  KeyPair key = *GenerateKey();
  // Returns the result unchecked, so callers can assert success or a particular error. The default
  // profile matches Sample and the JSON texts written out in the tests.
  Result<Payload> OpenText(std::string_view bundle, std::string_view profile = "prod") {
    return Open(BytesReader(bundle), key.KeyText(), profile, Names);
  }
  // A bundle around any plaintext, sealed to our recipient and signed with
  // `signing` (our signing key when empty), as a forger with that key would.
  std::string BundleOf(std::string_view json, std::string signing = "") {
    // The secret is handed to libsodium as raw bytes, so a caller's `signing` must be a complete
    // signing secret such as KeyPair::SigningSecret, not its encoded text.
    if (signing.empty()) signing = key.SigningSecret;
    auto pub = *age::ParseX25519Recipient(key.Recipient);
    std::string armored = age::Armor(*age::Encrypt({age::Recipient::X25519(pub)}, json));
    // The signature covers the header line followed by the armoured text. The signature line
    // itself sits between the two in the result and is not part of the signed message, so Open has
    // to leave it out when it verifies.
    std::string message = std::string(kHeader) + armored;
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(signing.data()));
    // The macro's length includes the terminating NUL: 64 signature bytes become 88 base64
    // characters in a buffer of 89. That NUL is what allows b64 to be appended as a C string in
    // the return value.
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    return std::string(kHeader) + std::string(kSignaturePrefix) + b64 + "\n" + armored;
  }
};

TEST_F(CiBundle, SealsAndOpensInOrder) {
  EXPECT_EQ(key.SecretKey.substr(0, 16), "AGE-SECRET-KEY-1");
  EXPECT_EQ(key.Recipient.substr(0, 4), "age1");
  Payload p = Sample(3);
  p.Version = 0;  // sealed as version 1 whatever the caller gave
  // The blanks and newline around the recipient must be trimmed by Seal, as they would come with a
  // key read from a file.
  auto sealed = Seal(p, "  " + key.Recipient + "\n", key.SigningSecret, Names);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  EXPECT_EQ(sealed->substr(0, 16), "ZV-CI-BUNDLE v2\n");
  EXPECT_EQ(sealed->substr(16, 11), "signature: ");
  // The header is 16 bytes including its newline at index 15. Searching from 16 therefore finds
  // the end of the signature line, and the armour starts one byte later.
  size_t body = sealed->find('\n', 16) + 1;
  EXPECT_EQ(sealed->substr(body, 35), "-----BEGIN AGE ENCRYPTED FILE-----\n");
  // The values never appear in the clear, and the caller's copy keeps them.
  EXPECT_EQ(sealed->find("value-1"), std::string::npos);
  EXPECT_EQ(p.Entries[1].Value, "value-1");
  // The key text is the age key, then the signer as an age comment line.
  EXPECT_EQ(key.KeyText(), key.SecretKey + "\n# ZV-CI-SIGNER " + key.Signer + "\n");

  // The armoured body is an ordinary age file holding the payload's JSON.
  auto bin = age::Dearmor(sealed->substr(body));
  ASSERT_TRUE(bin.ok());
  auto plain = age::Decrypt({age::Identity::X25519(*age::X25519Identity::Parse(key.SecretKey))}, *bin);
  ASSERT_TRUE(plain.ok());
  // The exact text pins the field order, the absence of spaces and the fractional second. It also
  // shows version 1 where the caller had set 0.
  EXPECT_EQ(std::string(plain->View()),
            R"({"version":1,"profile":"prod","createdAt":"2026-12-29T10:11:12.5Z","entries":[{"env":"VAR_0",)"
            R"("value":"value-0"},{"env":"VAR_1","value":"value-1"},{"env":"VAR_2","value":"value-2"}]})");

  auto opened = OpenText(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->Version, 1);
  EXPECT_EQ(opened->Profile, "prod");
  EXPECT_EQ(opened->CreatedAt, p.CreatedAt);
  ASSERT_EQ(opened->Entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(opened->Entries[i].Env, p.Entries[i].Env);
    EXPECT_EQ(opened->Entries[i].Value, p.Entries[i].Value);
  }
  // Clear wipes the values but keeps the names, so the entries can still be listed afterwards.
  opened->Clear();
  EXPECT_EQ(opened->Entries[2].Env, "VAR_2");
  EXPECT_EQ(opened->Entries[2].Value, "");

  // "staging" is a well-formed name that differs from the sealed one, which gives the mismatch
  // error. "Prod" breaks the rule for profile names, so it gets the error for a bad name instead
  // of a mismatch.
  auto other = OpenText(*sealed, "staging");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(errors::Is(other.error(), ErrBundleProfileMismatch()));
  EXPECT_TRUE(errors::Is(OpenText(*sealed, "Prod").error(), ErrBundleProfile()));
}

TEST_F(CiBundle, ValidationLimits) {
  struct Case {
    const char* name;
    std::function<void(Payload&)> change;
    // Points at the shared error object returned by each Err function, so null can stand for a
    // case that must seal and open.
    const Error* want;  // null: accepted
  };
  // Limits are tested on both sides, such as 64 and 65 entries or 16384 and 16385 bytes. The
  // duplicate case uses "var_0", which the name rule accepts but which equals VAR_0 once
  // upper-cased, so names that differ only in case count as one.
  const std::vector<Case> cases = {
      {"64 entries", [](Payload& p) { p = Sample(64); }, nullptr},
      {"65 entries", [](Payload& p) { p = Sample(65); }, &ErrBundleTooMany()},
      {"no entries", [](Payload& p) { p = Sample(0); }, &ErrBundleEmpty()},
      {"16384-byte value", [](Payload& p) { p.Entries[0].Value.assign(16384, 'v'); }, nullptr},
      {"16385-byte value", [](Payload& p) { p.Entries[0].Value.assign(16385, 'v'); }, &ErrBundleEntry()},
      {"empty value", [](Payload& p) { p.Entries[0].Value.clear(); }, &ErrBundleEntry()},
      {"name refused by the rule", [](Payload& p) { p.Entries[0].Env = "1BAD"; }, &ErrBundleEntry()},
      {"names equal in upper case", [](Payload& p) { p.Entries[1].Env = "var_0"; }, &ErrBundleDuplicateName()},
      {"64-character profile", [](Payload& p) { p.Profile.assign(64, 'a'); }, nullptr},
      {"65-character profile", [](Payload& p) { p.Profile.assign(65, 'a'); }, &ErrBundleProfile()},
      {"empty profile", [](Payload& p) { p.Profile.clear(); }, &ErrBundleProfile()},
      {"upper-case profile", [](Payload& p) { p.Profile = "Prod"; }, &ErrBundleProfile()},
      {"profile of every allowed kind", [](Payload& p) { p.Profile = "a-z_0-9"; }, nullptr},
  };
  for (const auto& c : cases) {
    Payload p = Sample();
    c.change(p);
    auto sealed = Seal(p, key.Recipient, key.SigningSecret, Names);
    if (!c.want) {
      ASSERT_TRUE(sealed.ok()) << c.name << ": " << sealed.error().Message();
      // Opens with the profile from the changed payload, because some accepted cases replace
      // "prod" and the default would then fail as a mismatch.
      auto opened = Open(BytesReader(*sealed), key.KeyText(), p.Profile, Names);
      EXPECT_TRUE(opened.ok()) << c.name;
    } else {
      ASSERT_FALSE(sealed.ok()) << c.name;
      EXPECT_TRUE(errors::Is(sealed.error(), *c.want)) << c.name << ": " << sealed.error().Message();
    }
  }
  // 13 entries of 16384 bytes are a JSON text over 196608 bytes: refused
  // before anything is encrypted.
  Payload big = Sample(13);
  // Each value is exactly at its own limit and 13 entries are well under 64, so only the total can
  // be refused: 13 × 16384 is 212992 bytes before any JSON around them.
  for (auto& e : big.Entries) e.Value.assign(16384, 'v');
  EXPECT_TRUE(errors::Is(Seal(big, key.Recipient, key.SigningSecret, Names).error(), ErrBundleTooLarge()));
  EXPECT_TRUE(errors::Is(Seal(Sample(), key.SecretKey, key.SigningSecret, Names).error(), ErrBundleRecipient()));
}

TEST_F(CiBundle, OpenRefusesDamageAndStrangers) {
  auto sealed = Seal(Sample(), key.Recipient, key.SigningSecret, Names);
  ASSERT_TRUE(sealed.ok());
  auto other = *GenerateKey();
  // Another pair's key pins another signer: the signature fails first.
  EXPECT_TRUE(errors::Is(Open(BytesReader(*sealed), other.KeyText(), "prod", Names).error(), ErrBundleSignature()));
  // A recipient is the public half and is refused as key text, before the question of who signed
  // the bundle can matter.
  EXPECT_TRUE(errors::Is(Open(BytesReader(*sealed), other.Recipient, "prod", Names).error(), ErrBundleKey()));
  // Signed by our signer, sealed to another recipient.
  auto elsewhere = Seal(Sample(), other.Recipient, key.SigningSecret, Names);
  ASSERT_TRUE(elsewhere.ok());
  // The signature is good here, so opening gets as far as decryption and fails there. This keeps
  // "not for this key" apart from "not from this signer".
  auto undecryptable = OpenText(*elsewhere);
  EXPECT_TRUE(errors::Is(undecryptable.error(), ErrBundleUndecryptable())) << undecryptable.error().Message();

  // One changed character anywhere after the header.
  for (size_t at = 16; at < sealed->size() - 34; at += 7) {
    std::string s = *sealed;
    if (s[at] == '\n' || s[at] == '=') continue;
    // Replacing 'A' with 'B' and anything else with 'A' guarantees a real change. Damage in the
    // armour must also be reported as a signature failure, which shows the signature is checked
    // before the body is decoded.
    s[at] = s[at] == 'A' ? 'B' : 'A';
    auto r = OpenText(s);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_TRUE(errors::Is(r.error(), ErrBundleSignature())) << at << ": " << r.error().Message();
  }

  std::string crlf;
  for (char c : *sealed) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // With CR LF the first line no longer equals the v2 header, yet it still starts like a bundle,
  // hence a version error. The cases below place the border: "ZV-CI-BUNDLE " with its trailing
  // space counts as a bundle of unknown version, while the same text without the space is no
  // bundle.
  EXPECT_TRUE(errors::Is(OpenText(crlf).error(), ErrBundleVersion()));
  EXPECT_TRUE(errors::Is(OpenText("ZV-CI-BUNDLE v3\n" + sealed->substr(16)).error(), ErrBundleVersion()));
  EXPECT_TRUE(errors::Is(OpenText("ZV-CI-BUNDLE ").error(), ErrBundleVersion()));
  EXPECT_TRUE(errors::Is(OpenText("ZV-CI-BUNDLE").error(), ErrNotBundle()));
  EXPECT_TRUE(errors::Is(OpenText("-----BEGIN AGE").error(), ErrNotBundle()));

  // Adding kMaxBundle spaces puts the text over the limit whatever the sealed length is. Size must
  // be reported, not the trailing blanks or a signature failure.
  std::string huge = *sealed + std::string(kMaxBundle, ' ');
  EXPECT_TRUE(errors::Is(OpenText(huge).error(), ErrBundleTooLarge()));
  auto failing = [](char*, size_t) -> Result<size_t> { return Error::New("disk gone"); };
  // An error from the reader is passed on with its own text behind a prefix that says which step
  // failed.
  EXPECT_NE(Open(failing, key.KeyText(), "prod", Names).error().Message().find("ci bundle: read: disk gone"),
            std::string::npos);
}

// Payloads that decrypt but are not what a bundle holds.
TEST_F(CiBundle, OpenRefusesPayloadsThatAreNotBundles) {
  // These bundles carry a good signature and decrypt with our key, so an error can only come from
  // the size or content of the payload.
  auto bundle_of = [&](std::string_view json) { return BundleOf(json); };
  const std::string good = R"({"version":1,"profile":"prod","createdAt":"2026-12-29T10:11:12Z","entries":[{"env":"A","value":"v"}]})";
  EXPECT_TRUE(OpenText(bundle_of(good)).ok());
  EXPECT_TRUE(OpenText(bundle_of(good + " \n\t")).ok());
  struct Case {
    std::string json;
    const Error* want;
  };
  // Trailing text, unknown fields at either level and wrong JSON types all count as "not a
  // bundle". A version of the right type but the wrong number gets its own error, as do broken
  // entry rules. Several cases omit createdAt, so its absence must not be reported ahead of the
  // error they want.
  const std::vector<Case> cases = {
      {good + "]", &ErrNotBundle()},
      {good + "}", &ErrNotBundle()},
      {good + "{}", &ErrNotBundle()},
      {R"({"version":1,"profile":"prod","extra":true,"entries":[{"env":"A","value":"v"}]})", &ErrNotBundle()},
      {R"({"version":1,"profile":"prod","entries":[{"env":"A","value":"v","note":"x"}]})", &ErrNotBundle()},
      {R"({"version":"1","profile":"prod","entries":[{"env":"A","value":"v"}]})", &ErrNotBundle()},
      {R"([1,2])", &ErrNotBundle()},
      {R"({"version":2,"profile":"prod","entries":[{"env":"A","value":"v"}]})", &ErrBundleVersion()},
      {R"({"version":1,"profile":"prod","entries":[{"env":"A","value":"v"},{"env":"a","value":"w"}]})",
       &ErrBundleDuplicateName()},
      {R"({"version":1,"profile":"prod","entries":[]})", &ErrBundleEmpty()},
  };
  for (const auto& c : cases) {
    auto r = OpenText(bundle_of(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.json << ": " << r.error().Message();
  }
  // A plaintext over the JSON limit is refused as too large while it is read.
  std::string padded = good;
  // The spaces go in before the final brace, so the text stays valid JSON and its size is the only
  // thing left to refuse.
  padded.insert(padded.size() - 1, std::string(kMaxPayloadJSON, ' '));
  EXPECT_TRUE(errors::Is(OpenText(bundle_of(padded)).error(), ErrBundleTooLarge()));
}

// What a forger holding only the public recipient can make, and keys that
// pin no signer.
TEST_F(CiBundle, OnlyBundlesSignedByThePinnedSignerOpen) {
  const std::string good =
      R"({"version":1,"profile":"prod","createdAt":"2026-12-29T10:11:12Z","entries":[{"env":"A","value":"v"}]})";
  // This armour is made with nothing but the public recipient. The first two cases put a header on
  // it without a signature, so Open must refuse content it could decrypt.
  auto pub = *age::ParseX25519Recipient(key.Recipient);
  std::string armored = age::Armor(*age::Encrypt({age::Recipient::X25519(pub)}, good));
  auto forger = *GenerateKey();
  struct Case {
    std::string name, bundle, key_text;
    const Error* want;
    // Text the message must contain. An empty needle is found at position 0 of any string, so
    // those cases check only the error's identity.
    std::string needle;
  } cases[] = {
      {"unsigned v1 made with age", std::string(kUnsignedHeader) + armored, key.KeyText(), &ErrBundleUnsigned(),
       "make a new one with `zv secrets bundle create`"},
      {"v2 without a signature line", std::string(kHeader) + armored, key.KeyText(), &ErrBundleSignature(), ""},
      {"v2 signed by the forger's own key", BundleOf(good, forger.SigningSecret), key.KeyText(),
       &ErrBundleSignature(), "was not made by `zv secrets bundle create` for this key pair"},
      {"a key without its signer line", BundleOf(good), key.SecretKey + "\n", &ErrBundleKeyUnpinned(),
       "make a new key pair with `zv secrets bundle keygen`"},
      {"a signer line that is not a key", BundleOf(good), key.SecretKey + "\n# ZV-CI-SIGNER ed25519:AAAA\n",
       &ErrBundleKey(), ""},
  };
  for (const Case& c : cases) {
    auto r = Open(BytesReader(c.bundle), c.key_text, "prod", Names);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.needle), std::string::npos) << c.name << ": " << r.error().Message();
  }
  std::string crlf_key = "\r\n  " + key.SecretKey + "\r\n# ZV-CI-SIGNER " + key.Signer + " \r\n";
  EXPECT_TRUE(Open(BytesReader(BundleOf(good)), crlf_key, "prod", Names).ok()) << "CR LF and blanks are fine";

  // A createdAt ahead of the opening clock by more than the skew.
  secrets::Time made = *timefmt::ParseRFC3339("2026-12-29T10:11:12Z");
  // The opening time is set back from createdAt: 4 minutes gives 10:07:12 and is accepted, 6
  // minutes gives 10:05:12 and is refused. The allowed skew must therefore lie between the two.
  for (auto [ahead, ok] : {std::pair{std::chrono::minutes(0), true}, std::pair{std::chrono::minutes(4), true},
                           std::pair{std::chrono::minutes(6), false}}) {
    auto r = Open(BytesReader(BundleOf(good)), key.KeyText(), "prod", Names, made - ahead);
    EXPECT_EQ(r.ok(), ok) << ahead.count();
    if (!ok) {
      EXPECT_TRUE(errors::Is(r.error(), ErrBundleFromFuture())) << r.error().Message();
    }
  }
  const std::string future =
      R"({"version":1,"profile":"prod","createdAt":"2030-01-01T00:00:00Z","entries":[{"env":"A","value":"v"}]})";
  auto r = OpenText(BundleOf(future));
  ASSERT_FALSE(r.ok());
  // The message quotes createdAt from the payload, so the reader can compare it with their own
  // clock.
  EXPECT_NE(r.error().Message().find("(createdAt 2030-01-01T00:00:00Z)"), std::string::npos) << r.error().Message();
}

// The keyring holds the signing key under a name no secret's ref may take;
// a file an earlier build wrote is still read, once, to move it there.
TEST_F(CiBundle, SigningKeysAreNamedPerRecipientAndEarlierFilesStillRead) {
  // Blanks around the recipient are trimmed before the name is built; otherwise one recipient
  // could lead to two different keyring names.
  std::string name = SigningKeyName(" " + key.Recipient + "\n");
  EXPECT_EQ(name, std::string(secrets::kInternalValuePrefix) + "ci-signing-" + key.Recipient);
  EXPECT_TRUE(errors::Is(secrets::ValidateNewRef(name).error(), secrets::ErrInvalidRef()));
  auto decoded = DecodeSigningKey(EncodeSigningKey(key), "test");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(*decoded, key.SigningSecret);
  // The second argument says where the key text was found and appears only as wording in the
  // error.
  EXPECT_NE(DecodeSigningKey("not base64", "in the keyring").error().Message().find("in the keyring is damaged"),
            std::string::npos);

  testing::TempDir dir;
  std::string folder = dir.Join("bundle-signing");
  // Nothing has been written under this folder yet, and that is reported as having no signing key,
  // not as a read failure.
  EXPECT_TRUE(errors::Is(LoadLegacySigningKey(folder, key.Recipient).error(), ErrNoSigningKey()));
  // The file is named after the recipient with ".sign" added, and the newline at its end must be
  // tolerated when it is read.
  testing::WriteFile(folder + "/" + key.Recipient + ".sign", EncodeSigningKey(key) + "\n");
  auto loaded = LoadLegacySigningKey(folder, " " + key.Recipient + "\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(*loaded, key.SigningSecret);
  // The recipient becomes part of a file name, so text with "../" in front must fail as a bad
  // recipient and not be looked up as a path.
  EXPECT_TRUE(errors::Is(LoadLegacySigningKey(folder, "../" + key.Recipient).error(), ErrBundleRecipient()));
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the removal worked. The
  // load after it confirms that the key is gone.
  ASSERT_FALSE(RemoveLegacySigningKey(folder, key.Recipient));
  EXPECT_TRUE(errors::Is(LoadLegacySigningKey(folder, key.Recipient).error(), ErrNoSigningKey()));
}

}  // namespace
}  // namespace zv::cibundle
