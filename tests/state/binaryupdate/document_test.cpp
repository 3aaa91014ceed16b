/*
 * Follows release documents from raw bytes to a verified record. Decoding enforces the size cap
 * and refuses unknown members, validation checks the values, and the signature is verified over a
 * canonical payload and not over the bytes served. The tests start from a valid sample and either
 * change the record before signing, to reach a validation rule, or edit the encoded text
 * afterwards, to reach the decoder or the signature. Times and version rules are tested on their
 * own.
 */
#include "state/binaryupdate/document.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/release_standin.h"

namespace zv::binaryupdate {
namespace {

using zv::testing::ReleaseKey;
using zv::testing::TestArtifact;
using zv::testing::TestManifest;

// Valid but unsigned, and returned by value, so a caller can change a field and then sign the
// result.
Manifest Sample() {
  return TestManifest("3.4.0", "stable",
                      {TestArtifact("https://releases.example/zv", "bytes", "binary", "zv")});
}

// Replaces the value at a member path of a JSON document (".a.b" or
// ".artifacts.0.kind"), or adds it when absent.
std::string Edit(const std::string& doc, const std::function<void(json::Value&)>& change) {
  // Works on the plain JSON tree, so it can produce unknown members and wrong types that the
  // Manifest type cannot hold. The old signature stays in the document.
  json::Value v = json::Decode(doc).value();
  change(v);
  return json::Compact(v);
}

// The three error families a caller can tell apart; InClass maps each to the sentinel error it
// tests for.
enum class Class { kManifest, kArtifact, kSignature };

bool InClass(const Error& e, Class c) {
  switch (c) {
    case Class::kManifest:
      return errors::Is(e, ErrInvalidManifest());
    case Class::kArtifact:
      return errors::Is(e, ErrInvalidArtifact());
    case Class::kSignature:
      return errors::Is(e, ErrSignatureVerification());
  }
  // The switch covers the enumerators; this return serves a value outside them.
  return false;
}

// Every failure a manifest document can have on its way from bytes to a
// verified record, each in its class and with its message.
TEST(ReleaseDocuments, ManifestFailuresByClass) {
  // The case lambdas below capture the key and the good document by reference, so both have to
  // live until the loop has finished.
  ReleaseKey key;
  const std::string good = Sample().Sign(key.sec, key.id).value().Encode();
  // Counts through kind, then system, then architecture, which gives 2 * 3 * 2 = 12 distinct
  // targets before they repeat. For i = 7 that is gui, linux, arm64.
  auto arts = [](int n) {
    std::vector<Artifact> v;
    const char* oses[] = {"linux", "darwin", "windows"};
    const char* archs[] = {"amd64", "arm64"};
    const char* kinds[] = {"cli", "gui"};
    for (int i = 0; i < n; ++i) {
      Artifact a = TestArtifact("https://h/x", "b", "zip", "zv");
      a.Kind = kinds[i % 2];
      a.OS = oses[(i / 2) % 3];
      a.Arch = archs[(i / 6) % 2];
      a.Name = "zv" + std::to_string(i);
      v.push_back(a);
    }
    return v;
  };
  struct Case {
    std::string name;
    // A function and not a string, so the document is made when its case runs.
    std::function<std::string()> doc;
    Class cls;
    std::string message;  // a part of the text
  } cases[] = {
      {"over the size cap", [&] { return good + std::string(131073 - good.size(), ' '); },
       Class::kManifest, "manifest too large"},
      {"trailing object", [&] { return good + "{}"; }, Class::kManifest, "trailing JSON"},
      {"trailing word", [&] { return good + " extra"; }, Class::kManifest, "trailing JSON"},
      {"unknown top-level member",
       [&] { return Edit(good, [](json::Value& v) { v.as_object().Set("extra", 1); }); },
       Class::kManifest, "unknown field \"extra\""},
      {"unknown artifact member",
       [&] {
         // Strict decoding reaches into nested objects too: an unknown member inside an artifact
         // or the signature is refused like one at the top.
         return Edit(good, [](json::Value& v) {
           v.as_object().Find("artifacts")->as_array()[0].as_object().Set("mirror", "x");
         });
       },
       Class::kManifest, "unknown field \"mirror\""},
      {"unknown signature member",
       [&] {
         return Edit(good, [](json::Value& v) {
           v.as_object().Find("signature")->as_object().Set("note", "x");
         });
       },
       Class::kManifest, "unknown field \"note\""},
      {"wrong type", [&] { return Edit(good, [](json::Value& v) { v.as_object().Set("version", 3); }); },
       Class::kManifest, "decode:"},
      {"expired",
       [&] {
         Manifest m = Sample();
         // One billion nanoseconds back, so it expired a second ago. It is signed after the
         // change, which leaves the expiry as the one thing wrong.
         m.ExpiresAt = TimePoint::FromUnixNanos(TimePoint::Now().UnixNanos() - 1000000000LL);
         return m.Sign(key.sec, key.id).value().Encode();
       },
       Class::kManifest, "manifest expired"},
      {"no artifacts",
       [&] {
         Manifest m = Sample();
         m.Artifacts.clear();
         return m.Sign(key.sec, key.id).value().Encode();
       },
       Class::kManifest, "artifact count must be 1..32"},
      {"33 artifacts",
       [&] {
         Manifest m = Sample();
         // Twelve distinct targets, then copies of the first up to 33. The copies are duplicates
         // as well, so the expected message also shows that the count is checked before the
         // targets.
         m.Artifacts = arts(12);
         while (m.Artifacts.size() < 33) m.Artifacts.push_back(m.Artifacts[0]);
         return m.Sign(key.sec, key.id).value().Encode();
       },
       Class::kManifest, "artifact count must be 1..32"},
      {"duplicate target",
       [&] {
         Manifest m = Sample();
         Artifact a = TestArtifact("https://h/y", "c", "exe", "zv.exe");
         a.OS = "windows";
         a.Arch = "amd64";
         // Kind, system and architecture together identify a target, so listing the same artifact
         // twice collides.
         m.Artifacts = {a, a};
         return m.Sign(key.sec, key.id).value().Encode();
       },
       Class::kManifest, "duplicate artifact cli/windows/amd64"},
      {"upper-case artifact digest",
       [&] {
         Manifest m = Sample();
         // The same digest value in another spelling. Only the lowercase form is accepted, and the
         // signature, made afterwards, is not at fault.
         m.Artifacts[0].SHA256 = strutil::ToUpper(m.Artifacts[0].SHA256);
         return m.Sign(key.sec, key.id).value().Encode();
       },
       Class::kArtifact, "sha256 must be 64 lowercase hex chars"},
      {"architecture x86_64",
       [&] {
         Manifest m = Sample();
         m.Artifacts[0].Arch = "x86_64";
         return m.Sign(key.sec, key.id).value().Encode();
       },
       Class::kArtifact, "invalid target"},
      {"short source commit",
       [&] {
         Manifest m = Sample();
         m.SourceCommit = "abcdef";
         return m.Sign(key.sec, key.id).value().Encode();
       },
       Class::kManifest, "invalid sourceCommit"},
      {"changed value",
       [&] { return Edit(good, [](json::Value& v) { v.as_object().Set("version", "3.4.1"); }); },
       Class::kSignature, "signature verification failed"},
      {"unknown key",
       [&] {
         // The keyId selects the key to verify with, so an id that is not in the list fails by
         // name before a signature can be compared.
         return Edit(good, [](json::Value& v) {
           v.as_object().Find("signature")->as_object().Set("keyId", "other-key");
         });
       },
       Class::kSignature, "unknown keyId \"other-key\""},
      {"algorithm in capitals",
       [&] {
         // The algorithm name is matched exactly, and a wrong one counts as a malformed manifest
         // and not as a failed signature.
         return Edit(good, [](json::Value& v) {
           v.as_object().Find("signature")->as_object().Set("algorithm", "Ed25519");
         });
       },
       Class::kManifest, "unsupported signature algorithm"},
  };
  for (const Case& c : cases) {
    auto m = DecodeManifest(c.doc());
    // The stages run in order and the first error is kept. A case for the signature class
    // therefore has to decode and validate without fault first.
    Error err = m.ok() ? m->Validate() : m.error();
    if (!err && m.ok()) err = m->VerifySignature(key.Keys());
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(InClass(err, c.cls)) << c.name << ": " << err.Message();
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.name << ": " << err.Message();
  }
}

TEST(ReleaseDocuments, SizeCapsAcceptExactlyTheCap) {
  ReleaseKey key;
  const std::string good = Sample().Sign(key.sec, key.id).value().Encode();
  // Whitespace after the object is allowed, so padding changes the size alone. The cap of 131072
  // is inclusive; the table above pads to 131073 and is refused.
  std::string at_cap = good + std::string(131072 - good.size(), '\n');
  ASSERT_EQ(at_cap.size(), 131072u);
  EXPECT_TRUE(DecodeManifest(at_cap).ok());

  ChannelPointer p;
  p.SchemaVersion = "binary-update-channel.v1";
  p.Product = "zolvane";
  p.Channel = "stable";
  p.Version = "3.4.0";
  p.ManifestURL = "https://h/m.json";
  p.ManifestSHA256 = std::string(64, 'a');
  // 1000000000000 nanoseconds put both times 1000 seconds ahead.
  p.CreatedAt = p.ExpiresAt = TimePoint::FromUnixNanos(TimePoint::Now().UnixNanos() + 1000000000000LL);
  const std::string pointer = p.Sign(key.sec, key.id).value().Encode();
  // The pointer has its own cap, half the manifest's: 65536 bytes pass and 65537 do not.
  EXPECT_TRUE(DecodeChannelPointer(pointer + std::string(65536 - pointer.size(), ' ')).ok());
  auto over = DecodeChannelPointer(pointer + std::string(65537 - pointer.size(), ' '));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "invalid binary update manifest: channel pointer too large");
}

// The signature covers the decoded members: re-indented, reordered and
// re-escaped documents verify; member names match in any case.
TEST(ReleaseDocuments, ReformattedManifestStillVerifies) {
  ReleaseKey key;
  Manifest m = Sample();
  // The ampersand and angle brackets are characters that the encoder can write raw or escaped, so
  // the two spellings of one document differ here.
  m.Artifacts[0].URL = "https://releases.example/zv?a=1&b=<2>";
  const std::string served = m.Sign(key.sec, key.id).value().Encode();
  json::Value v = json::Decode(served).value();
  v.as_object().SortKeys();
  json::EncodeOptions indented;
  indented.indent = "    ";
  indented.escape_html = false;
  std::string reformatted = json::Encode(v, indented);
  // Changed in the encoded text, after the sorting, to test that the decoder ignores the case of
  // member names.
  reformatted = strutil::ReplaceAll(reformatted, "\"schemaVersion\"", "\"SchemaVersion\"");
  auto back = DecodeManifest(reformatted);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_FALSE(back->Validate());
  EXPECT_FALSE(back->VerifySignature(key.Keys()));
  // Proves that the bytes really differ. Otherwise the test could pass because the reformatting
  // did nothing.
  EXPECT_NE(Sha256Hex(reformatted), Sha256Hex(served));
  // The payload writes the ampersand and angle brackets as escapes.
  EXPECT_NE(back->CanonicalSignaturePayload().value().find("\\u0026b=\\u003c2\\u003e"),
            std::string::npos);
}

TEST(ReleaseDocuments, TimesKeepTheirOffsetAndDropTrailingZeros) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2027-01-02T03:04:05Z", "2027-01-02T03:04:05Z"},
      {"2027-01-02T03:04:05.500000000Z", "2027-01-02T03:04:05.5Z"},
      {"2027-01-02T03:04:05.000Z", "2027-01-02T03:04:05Z"},
      {"2027-01-02T03:04:05+02:00", "2027-01-02T03:04:05+02:00"},
      {"2027-01-02T03:04:05-05:30", "2027-01-02T03:04:05-05:30"},
  };
  for (const Case& c : cases) {
    auto t = TimePoint::Parse(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(t->Format().value(), c.out);
  }
  // The offset affects the text and not the instant: 03:04:05 at +02:00 is 01:04:05 UTC.
  EXPECT_EQ(TimePoint::Parse("2027-01-02T03:04:05+02:00")->UnixNanos(),
            TimePoint::Parse("2027-01-02T01:04:05Z")->UnixNanos());
  // A day that does not exist is refused and not rolled over into March, and so is a space in
  // place of the T.
  EXPECT_FALSE(TimePoint::Parse("2027-02-30T00:00:00Z").ok());
  EXPECT_FALSE(TimePoint::Parse("2027-01-02 03:04:05Z").ok());
}

TEST(ReleaseDocuments, RequiredCLIVersionAndPinnedVersion) {
  Manifest m = Sample();
  m.RequiredCLIVersion = "3.4.0";
  // A dev build or an empty version has no release to compare, so the requirement lets it through.
  EXPECT_FALSE(m.CheckRequiredCLIVersion("dev"));
  EXPECT_FALSE(m.CheckRequiredCLIVersion(""));
  EXPECT_FALSE(m.CheckRequiredCLIVersion("v3.5.0"));
  // A prerelease sorts before its release, so 3.4.0-beta.1 does not meet 3.4.0.
  Error older = m.CheckRequiredCLIVersion("3.4.0-beta.1");
  ASSERT_TRUE(older);
  EXPECT_EQ(older.Message(), "invalid binary update manifest: manifest requires zv >= 3.4.0");
  // Other text that is no version is refused, unlike dev.
  EXPECT_TRUE(errors::Is(m.CheckRequiredCLIVersion("banana"), ErrInvalidManifest()));

  EXPECT_EQ(NormalizePinnedVersion("  v3.4.0 ").value(), "3.4.0");
  // A bare v or blanks leave nothing to pin and give an empty string, not an error.
  EXPECT_EQ(NormalizePinnedVersion("v").value(), "");
  EXPECT_EQ(NormalizePinnedVersion("   ").value(), "");
  auto bad = NormalizePinnedVersion("latest");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "binaryupdate: invalid update version \"latest\"");
}

TEST(ReleaseDocuments, EmptyRequiredVersionIsLeftOutOfThePayload) {
  Manifest a = Sample();
  // Copied, so that the two manifests differ in this one member.
  Manifest b = a;
  b.RequiredCLIVersion = "";
  EXPECT_EQ(a.CanonicalSignaturePayload().value(), b.CanonicalSignaturePayload().value());
  EXPECT_EQ(a.CanonicalSignaturePayload().value().find("requiredCliVersion"), std::string::npos);
  // Once set, the member is part of the signed payload, so changing it later breaks the signature.
  b.RequiredCLIVersion = "3.0.0";
  EXPECT_NE(b.CanonicalSignaturePayload().value().find("\"requiredCliVersion\":\"3.0.0\""),
            std::string::npos);
}

}  // namespace
}  // namespace zv::binaryupdate
