/*
 * Covers what a client is built from and how it is built: host normalisation, credential
 * fingerprints, token redaction, token sources, environment switches, stored revocations and
 * version rules. The first tests call free functions directly. The RegistryTest ones construct
 * clients through New or the fixture's NewClient, which read the environment and the cache
 * directory, so a test must set those up before it builds its client. A bad setting makes New
 * return an error, whereas an unreadable revocation file only leaves a warning on the client.
 */
#include "core/vendrasource/client.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strutil/strutil.h"
#include "core/vendrasource/registry_fixture.h"
#include "core/vendrasource/revoked.h"
#include "secrets/secrets/errors.h"

namespace zv::vendrasource {
namespace {

using fixture::RegistryTest;
using fixture::StandinRequest;
using fixture::StandinResponse;

TEST(NormalizeHostTest, KeepsBareHostsAndRefusesTheRest) {
  struct Case {
    std::string in, want, err;
  };
  const std::string bare = "is not a bare host or host:port";
  // Letters are lowered and the default port 443 is dropped, so that different spellings of one
  // host give one string. Ports run from 1 to 65535: 0 and 65536 are numbers out of range and get
  // the port error, while a missing or non-numeric port means the text is no host:port at all.
  const std::vector<Case> cases = {
      {"LOCALHOST:443", "localhost", ""},
      {"localhost:8443", "localhost:8443", ""},
      {"Registry.Example.COM", "registry.example.com", ""},
      {"[::1]:8080", "[::1]:8080", ""},
      {"10.0.0.1:443", "10.0.0.1", ""},
      {"host:0", "", "has an invalid port"},
      {"host:65536", "", "has an invalid port"},
      {"host:", "", bare},
      {"", "", bare},
      {"user@host", "", bare},
      {"host/path", "", bare},
      {"host?q", "", bare},
      {"host#f", "", bare},
      {"host%20", "", bare},
      {"back\\slash", "", bare},
      {"white space", "", bare},
      {"tab\there", "", bare},
      {"line\nbreak", "", bare},
      {":8080", "", bare},
      {"a:b:c", "", bare},
      {"host:12ab", "", bare},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizeHost(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
      // The message must also quote the rejected input, so a user can see which value was refused.
      EXPECT_NE(got.error().Message().find(strutil::Quote(c.in)), std::string::npos) << got.error().Message();
    }
  }
}

TEST(CredentialFingerprintTest, PartitionsByHostAndToken) {
  // Without a token there is no credential to tell apart, so both hosts share one label.
  EXPECT_EQ(CredentialFingerprint("a.example", ""), "anonymous");
  EXPECT_EQ(CredentialFingerprint("b.example", ""), "anonymous");
  const std::string a = CredentialFingerprint("a.example", "tok");
  EXPECT_EQ(a.rfind("sha256:", 0), 0u);
  // The prefix "sha256:" has 7 characters, and a 32-byte digest takes 64 hexadecimal digits.
  EXPECT_EQ(a.size(), 7u + 64u);
  EXPECT_NE(a, CredentialFingerprint("b.example", "tok"));
  EXPECT_NE(a, CredentialFingerprint("a.example", "tok2"));
  // The separators keep host and token apart.
  EXPECT_NE(CredentialFingerprint("ab", "c"), CredentialFingerprint("a", "bc"));
}

TEST(RedactTest, ReplacesEveryOccurrence) {
  EXPECT_EQ(Redact("tok and tok again", "tok"), "[REDACTED] and [REDACTED] again");
  // An empty token needs its own handling, because an empty search string matches at every
  // position.
  EXPECT_EQ(Redact("nothing here", ""), "nothing here");
  // A replacement that itself holds the token is not scanned again.
  EXPECT_EQ(Redact("RED", "RED"), "[REDACTED]");
  EXPECT_EQ(OrDefault("", "b"), "b");
  EXPECT_EQ(OrDefault("a", "b"), "a");
}

// An in-memory secrets store that logs each reference it is asked for. A set failure wins over any
// stored value, which lets a test imitate a store that is broken rather than one that lacks the
// secret.
class MemorySecrets : public SecretGetter {
 public:
  std::map<std::string, std::string> values;
  Error failure;
  std::vector<std::string> asked;
  Result<std::string> Get(const ctx::Context&, const std::string& ref) override {
    asked.push_back(ref);
    if (failure) return failure;
    auto it = values.find(ref);
    // The not-found error sits inside a longer message, and the token source has to recognise it
    // there to treat a missing secret as having no token.
    if (it == values.end()) return errors::Errorf("get {}: {}", ref, secrets::ErrRefNotFound());
    return it->second;
  }
};

TEST(SecretsTokenSourceTest, ReadsTheSecretOrGoesAnonymous) {
  const ctx::Context bg = ctx::Context::Background();
  // With no store set, the result is an empty token and not an error.
  SecretsTokenSource none;
  EXPECT_EQ(*none.Token(bg), "");

  auto mem = std::make_shared<MemorySecrets>();
  SecretsTokenSource src;
  src.Store = mem;
  Result<std::string> missing = src.Token(bg);
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(*missing, "");
  // Ref was left unset, so this is the default reference.
  EXPECT_EQ(mem->asked, std::vector<std::string>{"VENDRA_TOKEN"});

  mem->values["VENDRA_TOKEN"] = "vt_abc";
  EXPECT_EQ(*src.Token(bg), "vt_abc");
  src.Ref = "OTHER";
  mem->values["OTHER"] = "other";
  EXPECT_EQ(*src.Token(bg), "other");

  // Only a missing secret means anonymous access. A locked keyring has to surface as an error, or
  // the client would silently drop its credentials.
  mem->failure = Error::New("keyring is locked");
  Result<std::string> failed = src.Token(bg);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "read the Vendra token \"OTHER\" from the secrets store: keyring is locked");
}

TEST_F(RegistryTest, FeatureSwitchOnlyOnWithExactlyOne) {
  // The value "true" turns the feature off: when the variable is set, it takes exactly "1" to keep
  // it on.
  env_.Set("ZOLVANE_VENDRA", "true");
  Result<std::unique_ptr<Client>> off = New(host(), nullptr, cacheDir(), 0, {}, {}, {}, Options());
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(errors::Is(off.error(), ErrDisabled()));
  EXPECT_EQ(DisabledHint(), "unset ZOLVANE_VENDRA (or set it to 1) to turn Vendra on");
  env_.Set("ZOLVANE_VENDRA", "1");
  EXPECT_TRUE(New(host(), nullptr, cacheDir(), 0, {}, {}, {}, Options()).ok());
}

TEST_F(RegistryTest, ClientDescribesItself) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host(), host());
  EXPECT_EQ(c->BaseURL(), "https://" + host());
  const skillsource::Capabilities caps = c->Capabilities();
  EXPECT_EQ(caps.Provider, "vendra");
  EXPECT_TRUE(caps.RemoteFetch);
  EXPECT_TRUE(caps.VerifiesProvenance);
  // An invalid host fails construction.
  EXPECT_FALSE(New("bad host", nullptr, cacheDir(), 0, {}, {}, {}, Options()).ok());
}

TEST_F(RegistryTest, DevelopmentHostFromTheEnvironment) {
  struct Case {
    std::string value, host, base;  // host empty: refused
  };
  // A value without a scheme gets http, an explicit scheme is lowered and kept, and a single
  // trailing slash is dropped. The port is mandatory. Writing localhost:443 fails just as
  // localhost does; NormalizeHost above reduces both to the same string.
  const std::vector<Case> cases = {
      {"localhost:8080/", "localhost:8080", "http://localhost:8080"},
      {"HTTPS://127.0.0.1:9000", "127.0.0.1:9000", "https://127.0.0.1:9000"},
      {"http://[::1]:7000", "[::1]:7000", "http://[::1]:7000"},
      {"localhost", "", ""},
      {"localhost:443", "", ""},
      {"registry.test:8080", "", ""},
      {"ftp://localhost:21", "", ""},
      {"localhost:8080//", "", ""},
  };
  for (const Case& c : cases) {
    env_.Set("ZOLVANE_VENDRA_HOST", c.value);
    ::testing::internal::CaptureStderr();
    // The empty first argument leaves the choice of host to the environment. Standard error is
    // captured around the call because an accepted development host may print a warning.
    Result<std::unique_ptr<Client>> got = New("", nullptr, cacheDir(), 0, {}, {}, {}, Options());
    (void)::testing::internal::GetCapturedStderr();
    if (c.host.empty()) {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().Message(),
                "vendrasource: ZOLVANE_VENDRA_HOST must name localhost, 127.0.0.1 or [::1] with a port, got " +
                    strutil::Quote(c.value));
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
    EXPECT_EQ((*got)->Host(), c.host);
    EXPECT_EQ((*got)->BaseURL(), c.base);
  }
}

TEST_F(RegistryTest, DevelopmentTokenNeedsTheHostAndPrintableBytes) {
  env_.Set("ZOLVANE_VENDRA_DEV_TOKEN", "devtoken");
  // An explicit host is given but no development host is set. Accepting the token here would send
  // a development credential to the regular registry.
  Result<std::unique_ptr<Client>> lone = New(host(), nullptr, cacheDir(), 0, {}, {}, {}, Options());
  ASSERT_FALSE(lone.ok());
  EXPECT_EQ(lone.error().Message(),
            "vendrasource: ZOLVANE_VENDRA_DEV_TOKEN is honored only with ZOLVANE_VENDRA_HOST");
  env_.Set("ZOLVANE_VENDRA_HOST", "localhost:8080");
  // One token for each rule: no spaces, a limit on length that 4097 bytes exceeds, and no control
  // characters, of which 7F is one.
  for (const std::string& bad : std::vector<std::string>{"has space", std::string(4097, 'a'), "del\x7f"}) {
    env_.Set("ZOLVANE_VENDRA_DEV_TOKEN", bad);
    Result<std::unique_ptr<Client>> c = New("", nullptr, cacheDir(), 0, {}, {}, {}, Options());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "vendrasource: ZOLVANE_VENDRA_DEV_TOKEN is not a valid token");
  }
}

// The development host is dialled on loopback only; its token replaces the
// given source, and the warning line is printed once per process.
TEST_F(RegistryTest, DevelopmentHostSendsItsTokenAndWarnsOnce) {
  zv::testing::RegistryStandin plain([](const StandinRequest&) { return StandinResponse{200, "application/json", "{}"}; });
  env_.Set("ZOLVANE_VENDRA_HOST", "127.0.0.1:" + std::to_string(plain.port()));
  env_.Set("ZOLVANE_VENDRA_DEV_TOKEN", "dev-token-1");
  auto given = std::make_shared<StaticToken>("given-token");
  ::testing::internal::CaptureStderr();
  Result<std::unique_ptr<Client>> a = New("", given, cacheDir(), 0, {}, {}, {}, Options());
  Result<std::unique_ptr<Client>> b = New("", given, cacheDir(), 0, {}, {}, {}, Options());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // Another test of this process may have printed it already.
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1);
  // Empty output means the line was printed earlier in the process, which leaves nothing to
  // compare.
  if (!err.empty()) {
    EXPECT_EQ(err, "warning: ZOLVANE_VENDRA_HOST=http://127.0.0.1:" + std::to_string(plain.port()) +
                       ": using a local development Vendra, not " + DefaultHost() + "\n");
  }
  Result<std::string> tok = (*a)->token(ctx::Context::Background());
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok, "dev-token-1");
  Result<response> r = (*a)->get(ctx::Context::Background(), *tok, "/api/v1/ping", 1024, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].Header("authorization"), "Bearer dev-token-1");

  // With the development token cleared, the given source is used again, although the development
  // host is still set.
  env_.Set("ZOLVANE_VENDRA_DEV_TOKEN", "");
  Result<std::unique_ptr<Client>> c = New("", given, cacheDir(), 0, {}, {}, {}, Options());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*(*c)->token(ctx::Context::Background()), "given-token");
}

TEST_F(RegistryTest, RevocationsAreLoadedAtStart) {
  std::unique_ptr<Client> first = NewClient();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->RevokedIDs().empty());
  EXPECT_EQ(first->RevocationLoadWarning(), "");
  // Stored after the first client was built, so only a client built later on the same cache
  // directory sees these identifiers.
  ASSERT_FALSE(PersistRevoked(ctx::Context::Background(), cacheDir(), {"old-key-1", "old-key-2"}));
  std::unique_ptr<Client> second = NewClient();
  EXPECT_EQ(second->RevokedIDs(), (std::vector<std::string>{"old-key-1", "old-key-2"}));
  // An unreadable file does not stop the client; it leaves a warning.
  zv::testing::WriteFile(cacheDir() + "/revoked-keys.json", "not json");
  std::unique_ptr<Client> third = NewClient();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->RevocationLoadWarning(), "revocations_unreadable");
}

TEST(VersionTest, SemVerWithoutBuildAndCoreOrder) {
  for (const std::string v : {"1.2.3", "0.0.0", "1.0.0-rc.1", "1.0.0-alpha-1.x", "10.20.30"}) EXPECT_TRUE(ValidVersion(v)) << v;
  // Refused here are a missing part, leading zeros (also in a numeric pre-release part such as
  // 01), build metadata, a "v" prefix and an empty pre-release.
  for (const std::string v : {"1.2", "01.2.3", "1.2.3+build", "v1.2.3", "1.2.3-", "1.2.3-01", ""})
    EXPECT_FALSE(ValidVersion(v)) << v;
  // The prefix "1.2.3-" takes 6 bytes, so 122 letters reach the limit of 128 exactly and one more
  // goes over it.
  EXPECT_FALSE(ValidVersion("1.2.3-" + std::string(123, 'a')));  // 129 bytes
  EXPECT_TRUE(ValidVersion("1.2.3-" + std::string(122, 'a')));   // 128 bytes
  // Parts compare as numbers: 10 is above 9, although as text "1.10.0" would sort before "1.9.0".
  EXPECT_GT(CompareCoreVersions("1.10.0", "1.9.0"), 0);
  EXPECT_LT(CompareCoreVersions("1.9.9", "2.0.0"), 0);
  EXPECT_EQ(CompareCoreVersions("1.2.3", "1.2.3"), 0);
  // Warnings come back sorted, without duplicates and without empty entries.
  EXPECT_EQ(CompactWarnings({"b", "a", "b", ""}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zv::vendrasource
