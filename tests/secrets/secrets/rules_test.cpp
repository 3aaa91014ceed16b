/*
 * Pins the text rules for refs, value hints, allowed hosts and profile metadata, mostly as tables
 * of input and expected result. The functions under test take plain values and need no store, so
 * the tests share no state and can run in any order. Exact messages are compared in many places,
 * so rewording an error means changing its row here as well.
 */
#include <gtest/gtest.h>

#include "base/errors/error.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/profile.h"

namespace zv::secrets {
namespace {

// ValidateRef trims and accepts names with invisible or control characters, while ValidateNewRef
// refuses them. The second check is the stricter one, meant for names that are about to be
// created.
TEST(SecretRefs, BasicAndNewRules) {
  EXPECT_TRUE(errors::Is(ValidateRef("   ").error(), ErrInvalidRef()));
  EXPECT_EQ(ValidateRef("   ").error().Message(), "secrets: invalid ref: empty");
  EXPECT_EQ(ValidateRef("a/b").error().Message(), "secrets: invalid ref: contains \"/\"");
  EXPECT_EQ(ValidateRef("  my key ").value(), "my key");
  for (std::string bad : {"a\u200Bb", "a\u202Eb", "a\tb"}) {
    EXPECT_TRUE(ValidateRef(bad).ok()) << bad;
    EXPECT_TRUE(errors::Is(ValidateNewRef(bad).error(), ErrInvalidRef())) << bad;
  }
  // The literal is split because a hex escape takes in as many hex digits as follow, and b would
  // otherwise become part of it.
  EXPECT_TRUE(ValidateNewRef("a\xff" "b").ok());  // a malformed byte is not unsafe
}

// Hint and reason exclude each other. Sixteen characters are too short and twenty are enough,
// after one trailing line ending is dropped; the double ending leaves a \r\n behind and counts as
// unprintable. A hint is a known prefix, if there is one, then an ellipsis and the last four
// characters, which must not begin with a combining mark.
TEST(SecretHints, Cases) {
  struct Case {
    std::string value, hint, reason;
  } cases[] = {
      {"ghp_abcdefghijkl", "", "short value"},
      {"ghp_abcdefghijklmnop\n", "ghp_\u2026mnop", ""},
      {"abcdefghijklmnop\r\n\r\n", "", "unprintable value"},
      {"abcdefghijklmnopq\u0301xyz", "", "unprintable value"},  // fourth-last is combining
      {"abcdefghijklmnopqr\u0301s", "\u2026qr\u0301s", ""},                 // allowed in the last three
      {std::string("\xff", 1) + std::string(19, 'a'), "", "unprintable value"},
      {"github_pat_0123456789abcdefWXYZ", "github_pat_\u2026WXYZ", ""},
  };
  for (const Case& c : cases) {
    ValueHint h = ComputeValueHint(c.value);
    if (c.reason.empty()) {
      EXPECT_TRUE(h.reason.empty()) << c.value;
      EXPECT_EQ(h.hint, c.hint) << c.value;
    } else {
      EXPECT_EQ(h.reason, c.reason) << c.value;
      EXPECT_TRUE(h.hint.empty());
    }
  }
  std::string emoji;
  for (int i = 0; i < 20; ++i) emoji += "\U0001F600";
  // Twenty emoji are eighty bytes, yet four whole ones are shown, so the tail is counted in code
  // points and not in bytes.
  EXPECT_EQ(ComputeValueHint(emoji).hint, "\u2026\U0001F600\U0001F600\U0001F600\U0001F600");
}

TEST(AllowedHosts, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"Svc.Lan", "svc.lan"},
      {"svc.lan.", "svc.lan"},
      {"svc.lan:443", "svc.lan"},
      {"svc.lan:80", "svc.lan"},
      {"svc.lan:08443", "svc.lan:8443"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]"},
      {"2001:db8::1", nullptr},
      {"[2001:db8:0:1:0:0:1:0]", "[2001:db8:0:1::1:0]"},
      {"[::ffff:192.0.2.1]", "[::ffff:c000:201]"},
      {"[192.0.2.1]", "192.0.2.1"},
      {"[fe80::1%eth0]", nullptr},
      {"192.0.2.1:0", nullptr},
      {"svc.lan:65536", nullptr},
      {"svc.lan:+80", nullptr},
      {"https://svc.lan", nullptr},
      {"user@svc.lan", nullptr},
      {" svc.lan", nullptr},
      {"a..b", nullptr},
      {"a_b.com", nullptr},
      {"\uFF41\uFF3F\uFF42.com", nullptr},  // fullwidth a_b
      {"a*b.com", nullptr},
      {"b\u00FCcher.example", "xn--bcher-kva.example"},
      {"\uFF41\uFF42.com", "ab.com"},  // fullwidth letters map to letters
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto r = NormalizeAllowedHost(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r.value(), c.out) << c.in;
      EXPECT_EQ(NormalizeAllowedHost(r.value()).value(), r.value()) << "canonical form is stable";
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " gave " << r.value();
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidAllowedHost()));
    }
  }
  // The variant for matching trims spaces, whereas the table above refuses " svc.lan".
  EXPECT_EQ(NormalizeAllowedHostForMatch("  SVC.lan:443 "), "svc.lan");
}

TEST(Profiles, NormalisationCases) {
  using M = ProfileMember;
  ProfilePatch p;
  p.SetList(M::kTags, {"Beta", "alpha", "beta"});
  p.SetText(M::kKind, "  API_KEY ");
  p.SetText(M::kExpiresAt, "2026-03-01T10:00:00.5+02:00");
  p.SetText(M::kRotateURL, "HTTPS://Example.COM:443/rotate");
  p.SetList(M::kUsageHosts, {"API.example.com:443", "api.example.com"});
  auto n = NormalizeProfilePatch(p);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // Tags are compared and sorted without regard to case, and the first spelling wins: beta is
  // dropped in favour of Beta, and alpha comes first although a byte sort would put the capital B
  // ahead.
  EXPECT_EQ(n.value()[M::kTags].items, (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_EQ(n.value()[M::kKind].text, "api_key");
  // The time is moved to UTC, 10:00 at +02:00 being 08:00, and the half second is cut off.
  EXPECT_EQ(n.value()[M::kExpiresAt].text, "2026-03-01T08:00:00Z");
  EXPECT_EQ(n.value()[M::kRotateURL].text, "https://example.com/rotate");
  EXPECT_EQ(n.value()[M::kUsageHosts].items, (std::vector<std::string>{"api.example.com"}));

  struct Bad {
    M member;
    std::string text;
    const char* message;
  } bads[] = {
      {M::kDescription, "a\tb", "secrets: invalid metadata: description contains invalid UTF-8 or a control, bidi or line-separator character"},
      {M::kDescription, std::string(1025, 'x'), "secrets: invalid metadata: description is 1025 characters, over the 1024 limit"},
      {M::kKind, "apikey", "secrets: invalid metadata: kind must be one of api_key, token, password, private_key, certificate, connection_string, webhook_secret, client_secret, other"},
      {M::kExpiresAt, "03/01/2026", "secrets: invalid metadata: expiresAt must be an RFC 3339 time or a YYYY-MM-DD date"},
      {M::kRotateURL, "http://example.com/", "secrets: invalid metadata: rotateUrl must be an https URL with no user info, query or fragment"},
      {M::kRotateURL, "https://example.com/?", "secrets: invalid metadata: rotateUrl must be an https URL with no user info, query or fragment"},
  };
  for (const Bad& b : bads) {
    ProfilePatch bp;
    bp.SetText(b.member, b.text);
    auto r = NormalizeProfilePatch(bp);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().Message(), b.message);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidMetadata()));
  }
  std::vector<std::string> tags;
  for (int i = 0; i < 33; ++i) tags.push_back("t" + std::to_string(i));
  ProfilePatch many;
  many.SetList(M::kTags, tags);
  EXPECT_EQ(NormalizeProfilePatch(many).error().Message(),
            "secrets: invalid metadata: tags has 33 items, over the 32 limit");
  // T0 equals t0 when case is ignored, so 33 entries shrink to 32. The limit therefore applies
  // after duplicates are removed.
  tags.back() = "T0";
  many.SetList(M::kTags, tags);
  EXPECT_TRUE(NormalizeProfilePatch(many).ok());
  EXPECT_EQ(NormalizeProfilePatch(ProfilePatch().SetText(M::kExpiresAt, "2026-03-01")).value()[M::kExpiresAt].text,
            "2026-03-01T00:00:00Z");
}

// Applying the same text from the same source keeps the old time stamp, even when the fourth
// argument changes from cli to other. A new source, import, stamps the member again, but the
// fingerprint doesn't move because it leaves source and time out.
TEST(Profiles, ApplyKeepsProvenanceAndFingerprintIgnoresIt) {
  using M = ProfileMember;
  ProfilePatch p;
  p.SetText(M::kDescription, "db password");
  Time t1 = Time(std::chrono::seconds(100)), t2 = Time(std::chrono::seconds(200));
  Profile a = ApplyPatch(p, Profile{}, "local", "cli", t1);
  Profile b = ApplyPatch(p, a, "local", "other", t2);
  EXPECT_EQ(b[M::kDescription]->at, t1);
  Profile c = ApplyPatch(p, a, "import", "other", t2);
  EXPECT_EQ(c[M::kDescription]->at, t2);
  EXPECT_EQ(a.SyncFingerprint(), c.SyncFingerprint());
  EXPECT_EQ(Profile{}.SyncFingerprint(), "{}");
  EXPECT_EQ(UntrustedProfileFields(c), (std::vector<std::string>{"description"}));
  EXPECT_TRUE(UntrustedProfileFields(a).empty());
  // Setting an empty text removes the member, and a profile without members counts as zero.
  EXPECT_TRUE(ApplyPatch(ProfilePatch().SetText(M::kDescription, ""), a, "local", "", t2).IsZero());
}

TEST(Profiles, OwnValueCheck) {
  using M = ProfileMember;
  Profile p = ApplyPatch(ProfilePatch().SetText(M::kDescription, "key is abcdefgh here"), Profile{}, "local", "", Time{});
  // The description does contain these seven characters, yet the check passes; with eight it
  // reports the field. Very short values would match ordinary words too easily.
  EXPECT_FALSE(CheckMetadataOmitsValue(Source{}, "abcdefg", p));
  Error e = CheckMetadataOmitsValue(Source{}, "abcdefgh", p);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("description contains the secret value"), std::string::npos);
  // The profile is empty here, so the match comes from the directory name in the source path.
  EXPECT_TRUE(CheckMetadataOmitsValue(Source{"dotenv", "/x/abcdefgh/.env"}, "abcdefgh", Profile{}));
}

}  // namespace
}  // namespace zv::secrets
