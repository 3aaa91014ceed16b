/*
 * Runs remote kit installs against a fake registry and looks at what comes back: the cache root,
 * provenance, notices, errors and the requests the registry recorded. Order matters in the setup:
 * a FakeRegistry puts its public key in the environment as it is built, releases are added to it,
 * a session is stored for its address, and then Materialize resolves, checks, downloads and
 * unpacks. Tests on MaterializeTest cover whole installs and lookups in the cache. Those on
 * ClientTest mostly drive a Client directly, to see retries, time limits and refusals one step at
 * a time. Offline cases are made by stopping the registry partway through a test.
 */
#include "core/remote_registry/materialize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/pathx/pathx.h"
#include "core/remote_registry/cache.h"
#include "core/remote_registry/client.h"
#include "core/remote_registry/registry_fixture.h"
#include "secrets/auth/store.h"
#include "platform/httpx/httpx.h"
#include "support/testenv.h"

namespace zv::remote_registry {
namespace {

using zv::testing::FakeRegistry;
using zv::testing::Release;
using zv::testing::ScopedHome;

// Uses lstat, so a symlink counts as present even when its target is gone. Any lstat failure reads
// as absent.
bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Asked for on every call instead of being kept in a constant, because the home directory changes
// between tests and between the cases of the refusal test.
std::string CacheRoot() { return CacheBaseDir().value(); }

// Stores a command-line session made for registry.
void SignIn(const std::string& registry, const std::string& token = zv::testing::kTestToken) {
  auth::Session s;
  s.Token = token;
  s.AuthMethod = "api_key";
  s.RegistryURL = registry;
  // Save returns an error that tests false on success. ASSERT_FALSE leaves this helper only, so
  // after a failed save the test is marked failed but its body still runs on.
  ASSERT_FALSE(auth::DefaultStore().value().Save(s));
}

// The plain request that tests then adjust. Kit and target match the defaults of Release, so
// Release{} satisfies it. Version and InstalledVersion stay unset, which asks for the newest
// release and compares it with no installed one. CurrentVersion is what a release's required
// version is held against, so one that needs 9.0.0 is refused.
MaterializeParams Params(const FakeRegistry& reg) {
  MaterializeParams p;
  p.KitName = "torvik";
  p.Targets = {"claude-code"};
  p.RegistryURL = reg.url();
  p.CurrentVersion = "1.5.0";
  return p;
}

class MaterializeTest : public ::testing::Test {
 protected:
  // Key warnings go to warnings_ so that a test can read them. TearDown has to point the writer
  // elsewhere again, since warnings_ is destroyed with the fixture and the writer is held by
  // pointer.
  void SetUp() override { SetKeyWarningWriter(&warnings_); }
  void TearDown() override { SetKeyWarningWriter(&io::Stderr()); }

  // GoogleTest builds a new fixture object for each test, so a test starts with no stored session
  // and no cached kits. The login tests rely on that.
  ScopedHome home_;
  io::StringWriter warnings_;
};

// Calls Materialize three times for one release: into an empty cache, with the release already
// cached, and with the registry stopped. The three must agree on the root.
TEST_F(MaterializeTest, InstallsIntoTheCacheReusesItAndFallsBackWhenTheRegistryIsGone) {
  FakeRegistry reg;
  reg.Add(Release{});
  reg.notices = {"torvik 1.0.0 is the current stable release"};
  SignIn(reg.url());
  const ctx::Context ctx = ctx::Context::Background();

  auto first = Materialize(ctx, Params(reg));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // A cache entry lives at kit, then runtime, then version. The archive's own paths begin with the
  // kit name as well, which is why the skill file below is under want_root + "/torvik".
  const std::string want_root = pathx::Join({CacheRoot(), "torvik", "claude-code", "1.0.0"});
  EXPECT_EQ(first.value().Root, want_root);
  EXPECT_EQ(zv::testing::ReadFile(want_root + "/torvik/skills/hello.md"), "hello from 1.0.0\n");
  EXPECT_TRUE(Exists(want_root + "/.zv-registry/manifest.json"));
  EXPECT_TRUE(Exists(want_root + "/.zv-registry/artifact.tar.gz"));
  const Provenance& pv = first.value().provenance;
  EXPECT_EQ(pv.Origin, "remote");
  EXPECT_EQ(pv.RegistryVersion, "1.0.0");
  EXPECT_EQ(pv.Channel, "stable");
  EXPECT_EQ(pv.Runtime, "claude-code");
  EXPECT_EQ(pv.SourceCommit, "0123abc");
  // Building the archive a second time gives a usable digest only because the same kit and version
  // produce the same bytes. Anything that varies inside KitArchive, such as a timestamp, would
  // break this check.
  EXPECT_EQ(pv.ArtifactSHA256, zv::testing::Sha256Hex(zv::testing::KitArchive("torvik", "1.0.0")));
  EXPECT_EQ(first.value().Notices, reg.notices);
  EXPECT_EQ(reg.Count("/artifacts/"), 1);
  // The token goes to the registry only, never to the artifact host.
  for (const auto& req : reg.requests()) {
    // rfind with position 0 is a "starts with" test: it can match at the front of the path and
    // nowhere else.
    const bool artifact = req.path.rfind("/artifacts/", 0) == 0;
    EXPECT_EQ(req.Header("authorization"),
              artifact ? "" : std::string("Bearer ") + zv::testing::kTestToken)
        << req.path;
  }
  // The environment key is trusted only with a warning that names it.
  EXPECT_NE(warnings_.str().find(reg.key().id), std::string::npos) << warnings_.str();

  // The same signed release is already cached: no second download.
  auto second = Materialize(ctx, Params(reg));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second.value().Root, want_root);
  EXPECT_EQ(reg.Count("/artifacts/"), 1);

  reg.Stop();
  // url() still gives the old address after Stop, so the stored session matches the registry and
  // the call fails on the network, not on a registry mismatch.
  auto offline = Materialize(ctx, Params(reg));
  ASSERT_TRUE(offline.ok()) << offline.error().Message();
  EXPECT_EQ(offline.value().Root, want_root);
  EXPECT_EQ(offline.value().provenance.RegistryVersion, "1.0.0");
  // The registry's own notice is not repeated from the cache. The single notice here tells the
  // user that a cached copy was used.
  ASSERT_EQ(offline.value().Notices.size(), 1u);
  EXPECT_NE(offline.value().Notices[0].find("verified cached torvik 1.0.0"), std::string::npos);
}

TEST_F(MaterializeTest, UnreachableRegistryWithoutACacheIsANetworkError) {
  FakeRegistry reg;
  reg.Add(Release{});
  SignIn(reg.url());
  reg.Stop();
  auto r = Materialize(ctx::Context::Background(), Params(reg));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), httpx::ErrNetwork())) << r.error().Message();
  // The predicate judges the kind of error, not whether a cached copy exists. It is true here even
  // though there is nothing to fall back to.
  EXPECT_TRUE(AllowsOfflineCacheFallback(r.error()));
  EXPECT_FALSE(Exists(CacheRoot() + "/torvik"));
}

TEST_F(MaterializeTest, OfflineFallbackNeverTakesAReleaseOlderThanTheInstalledOne) {
  FakeRegistry reg;
  reg.Add(Release{});
  SignIn(reg.url());
  ASSERT_TRUE(Materialize(ctx::Context::Background(), Params(reg)).ok());
  reg.Stop();
  MaterializeParams p = Params(reg);
  // The cache holds 1.0.0, which is older than 1.2.0, so the entry is passed over and the caller
  // gets the network error that started the fallback.
  p.InstalledVersion = "1.2.0";
  auto r = Materialize(ctx::Context::Background(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), httpx::ErrNetwork())) << r.error().Message();
}

// One way a release can be refused. The identity is a function and not an Error value, so the
// table holds plain pointers and the error is fetched when the case is checked.
struct RefusalCase {
  const char* name;
  // Runs before the release is added and before Materialize is called, so a case may change the
  // registry's knobs, the release or the request.
  std::function<void(FakeRegistry&, Release&, MaterializeParams&)> setup;
  const Error& (*identity)();  // nullptr: checked by the case's message
  const char* message_part;
};

// A static, because sign_with keeps a bare pointer to it. Its id is not put in the environment, so
// a manifest signed with it names a key the client does not know.
const zv::testing::SigningKey& OtherKey() {
  static const zv::testing::SigningKey k("test-key-other");
  return k;
}

// Each case breaks one thing and leaves the rest valid, so the expected message shows which check
// refused it. A new case should keep to that, or an earlier check may answer first.
TEST_F(MaterializeTest, RefusedReleasesLeaveNothingCachedOrExtracted) {
  const std::vector<RefusalCase> cases = {
      {"tampered signature",
       [](FakeRegistry& reg, Release&, MaterializeParams&) {
         // The new value still has the shape of a commit id, so the manifest stays well formed and
         // the signature is what fails.
         reg.after_sign = [](json::Object& m) { m.Set("sourceCommit", "fedcba9"); };
       },
       ErrInvalidManifest, "signature does not verify"},
      {"unknown key",
       [](FakeRegistry& reg, Release&, MaterializeParams&) { reg.sign_with = &OtherKey(); },
       ErrInvalidManifest, "unknown signing key"},
      {"kit differs",
       [](FakeRegistry& reg, Release&, MaterializeParams&) {
         // Changed before signing, so the signature verifies. The refusal has to come from
         // comparing the manifest with what was asked for, as in the next two cases.
         reg.before_sign = [](json::Object& m) { m.Set("kitId", "velcana"); };
       },
       ErrInvalidManifest, "manifest is for kit \"velcana\""},
      {"runtime differs",
       [](FakeRegistry& reg, Release&, MaterializeParams&) {
         reg.before_sign = [](json::Object& m) { m.Set("runtime", "codex"); };
       },
       ErrInvalidManifest, "manifest is for runtime \"codex\""},
      {"channel differs",
       [](FakeRegistry& reg, Release&, MaterializeParams&) {
         reg.before_sign = [](json::Object& m) { m.Set("channel", "beta"); };
       },
       ErrInvalidManifest, "manifest is for channel \"beta\""},
      {"artifact digest differs",
       [](FakeRegistry& reg, Release&, MaterializeParams&) {
         // 64 lowercase hex digits form a valid digest, so the manifest is accepted and the
         // mismatch shows up against the downloaded bytes.
         reg.before_sign = [](json::Object& m) { m.Set("artifactSha256", std::string(64, 'a')); };
       },
       ErrInvalidArtifact, "does not match the manifest"},
      {"artifact size differs",
       [](FakeRegistry& reg, Release&, MaterializeParams&) {
         // The digest still matches the archive, which leaves the size comparison to catch this.
         // For an archive of n bytes the manifest says n + 1.
         reg.before_sign = [](json::Object& m) {
           int64_t n = 0;
           m.Find("artifactSize")->GetInt64(&n);
           m.Set("artifactSize", n + 1);
         };
       },
       ErrInvalidArtifact, "the manifest says"},
      {"unsafe archive",
       [](FakeRegistry&, Release& rel, MaterializeParams&) {
         namespace tc = zv::testing::tarcraft;
         // The bad path begins with the kit's own directory, so looking at its first part alone
         // would let it through. Digest and size are computed from this very archive and therefore
         // match, which takes the install as far as unpacking.
         rel.archive = tc::Gzip(tc::Entry("torvik/", '5', 0755) +
                                tc::Entry("torvik/kit.yaml", '0', 0644, "name: torvik\n") +
                                tc::Entry("torvik/../../escape.txt", '0', 0644, "x") + tc::End());
       },
       ErrUnsafeArchive, "climbs out of the destination"},
      {"archive without the kit directory",
       [](FakeRegistry&, Release& rel, MaterializeParams&) {
         namespace tc = zv::testing::tarcraft;
         // A well-formed archive with a matching digest and size, but its top directory is not the
         // kit that was requested.
         rel.archive =
             tc::Gzip(tc::Entry("other/", '5', 0755) +
                      tc::Entry("other/kit.yaml", '0', 0644, "name: other\n") + tc::End());
       },
       ErrInvalidArtifact, "only the kit directory"},
      {"needs a newer zv",
       [](FakeRegistry&, Release& rel, MaterializeParams&) { rel.required_cli = "9.0.0"; },
       ErrManifestRequiresNewer, "needs zv 9.0.0 or newer"},
      {"older than the installed version",
       [](FakeRegistry&, Release&, MaterializeParams& p) { p.InstalledVersion = "2.0.0"; }, nullptr,
       "torvik 2.0.0 is installed and the registry offered the older 1.0.0, so the installed "
       "version is kept and nothing changed; pass --version 1.0.0 to downgrade on purpose"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's home for one case, so that no session or cache entry carries over
    // from the case before. It has to come before SignIn and CacheRoot.
    ScopedHome home;
    FakeRegistry reg;
    Release rel;
    MaterializeParams p = Params(reg);
    // Setup must come before Add, because Add stores its own copy of the release and later changes
    // to rel would not reach the registry.
    c.setup(reg, rel, p);
    reg.Add(rel);
    SignIn(reg.url());
    auto r = Materialize(ctx::Context::Background(), p);
    ASSERT_FALSE(r.ok());
    if (c.identity != nullptr) {
      EXPECT_TRUE(errors::Is(r.error(), c.identity())) << r.error().Message();
    } else {
      const auto* newer = errors::As<InstalledVersionNewerError>(r.error());
      ASSERT_NE(newer, nullptr);
      EXPECT_EQ(newer->ResolvedVersion, "1.0.0");
    }
    EXPECT_NE(r.error().Message().find(c.message_part), std::string::npos) << r.error().Message();
    // A refusal must not be covered up by an older cached copy; that is kept for a registry or
    // host that cannot answer.
    EXPECT_FALSE(AllowsOfflineCacheFallback(r.error()));
    // Nothing cached, nothing extracted, no staging left over.
    const std::string runtime_dir = CacheRoot() + "/torvik/claude-code";
    // How far a case gets decides whether this directory exists. If it does, the lock file may
    // stay behind, so it is taken out of the list before the list is required to be empty.
    if (Exists(runtime_dir)) {
      auto names = backups::SortedDirNames(runtime_dir);
      ASSERT_TRUE(names.ok());
      std::erase(names.value(), ".cache.lock");
      // The streamed names.value()[0] is evaluated only when the expectation fails, and then the
      // list has at least one name.
      EXPECT_TRUE(names.value().empty()) << names.value()[0];
    }
    EXPECT_FALSE(Exists(home.home() + "/escape.txt"));
  }
}

TEST_F(MaterializeTest, PinnedOlderVersionIsADeliberateDowngrade) {
  FakeRegistry reg;
  reg.Add(Release{});
  reg.Add(Release{.version = "2.0.0"});
  SignIn(reg.url());
  MaterializeParams p = Params(reg);
  p.InstalledVersion = "2.0.0";
  // The registry also has 2.0.0, so without this pin the newest release would be chosen. Naming a
  // version is what permits going below the installed one; the refusal case for an older release
  // sets no Version and is turned down.
  p.Version = "1.0.0";
  auto r = Materialize(ctx::Context::Background(), p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r.value().provenance.RegistryVersion, "1.0.0");
}

TEST_F(MaterializeTest, WithoutASessionLoginIsRequired) {
  FakeRegistry reg;
  reg.Add(Release{});
  auto r = Materialize(ctx::Context::Background(), Params(reg));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "remote install requires login");
  EXPECT_TRUE(errors::Is(r.error(), ErrRemoteLoginRequired()));
  EXPECT_TRUE(errors::LoginRequired(r.error()));
  // An empty request list shows that the session is checked before the registry is contacted.
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(MaterializeTest, ASessionOfAnotherRegistrySendsNoToken) {
  FakeRegistry reg;
  reg.Add(Release{});
  // Saved with a trailing slash but reported without one below, so the address is normalised
  // before it appears in the message.
  SignIn("https://registry.example.org/");
  auto r = Materialize(ctx::Context::Background(), Params(reg));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "registry mismatch: session was created for https://registry.example.org but current "
            "registry is " +
                reg.url() +
                "; sign in again with the current registry or switch ZOLVANE_REGISTRY_URL");
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(MaterializeTest, ASessionThatRecordsNoRegistryIsNotUsed) {
  FakeRegistry reg;
  reg.Add(Release{});
  // A session with no registry counts as not being logged in, rather than as a mismatch, and its
  // token is not sent anywhere.
  SignIn("");
  auto r = Materialize(ctx::Context::Background(), Params(reg));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::LoginRequired(r.error())) << r.error().Message();
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(MaterializeTest, GivenSessionWithAnEmptyTokenIsRefused) {
  FakeRegistry reg;
  auth::Session s;
  s.RegistryURL = reg.url();
  // The session comes from the caller here, not from the store. Its registry address matches, so
  // the empty token is the one thing left to refuse.
  auto r = MaterializeWithSession(ctx::Context::Background(), Params(reg), s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "auth: session token is empty");
}

TEST_F(MaterializeTest, RequiredCLIVersionIsTheResolvedManifests) {
  FakeRegistry reg;
  reg.Add(Release{.required_cli = "1.4.0"});
  SignIn(reg.url());
  // No second argument is given, yet the fake registry answers 401 without the token, so the
  // session stored by SignIn must have been used.
  auto v = RequiredCLIVersion(ctx::Context::Background(), nullptr, Params(reg));
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v.value(), "1.4.0");
}

TEST_F(MaterializeTest, CacheTreeThatDriftedIsRebuiltFromItsArchive) {
  FakeRegistry reg;
  reg.Add(Release{});
  SignIn(reg.url());
  auto first = Materialize(ctx::Context::Background(), Params(reg));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string skill = first.value().Root + "/torvik/skills/hello.md";
  // Two kinds of drift: a file with changed contents and a file that does not belong there.
  // Writing the archive over the tree would mend the first but leave the second.
  zv::testing::WriteFile(skill, "changed behind our back\n");
  zv::testing::WriteFile(first.value().Root + "/torvik/extra.md", "planted\n");

  // An empty version asks for the newest usable entry. The call takes no registry address and no
  // session, so the original contents have to come from the archive kept inside the entry.
  auto found = VerifiedCachedKitRuntimeVersionRoot("torvik", "claude-code", "", "stable",
                                                   PublicKeysFromEnv(), kMaxArtifactBytes);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_TRUE(found.value().Found);
  EXPECT_EQ(zv::testing::ReadFile(skill), "hello from 1.0.0\n");
  EXPECT_FALSE(Exists(first.value().Root + "/torvik/extra.md"));
}

TEST_F(MaterializeTest, CacheEntryWhoseManifestNoLongerVerifiesIsNotUsed) {
  FakeRegistry reg;
  reg.Add(Release{});
  SignIn(reg.url());
  auto first = Materialize(ctx::Context::Background(), Params(reg));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string mf = first.value().Root + "/.zv-registry/manifest.json";
  std::string text = zv::testing::ReadFile(mf);
  size_t at = text.find("0123abc");
  ASSERT_NE(at, std::string::npos);
  // Both strings have seven characters and the JSON stays valid, so the signature is the part that
  // no longer fits.
  text.replace(at, 7, "fedcba9");
  zv::testing::WriteFile(mf, text);

  // The two lookups treat the same bad entry differently. Asking for exactly 1.0.0 reports why it
  // cannot be used, while asking for the newest skips it and succeeds with Found false.
  auto exact = VerifiedCachedKitRuntimeVersionRoot("torvik", "claude-code", "1.0.0", "stable",
                                                   PublicKeysFromEnv(), kMaxArtifactBytes);
  ASSERT_FALSE(exact.ok());
  EXPECT_TRUE(errors::Is(exact.error(), ErrInvalidManifest()));
  auto newest = VerifiedCachedKitRuntimeVersionRoot("torvik", "claude-code", "", "stable",
                                                    PublicKeysFromEnv(), kMaxArtifactBytes);
  ASSERT_TRUE(newest.ok());
  EXPECT_FALSE(newest.value().Found);
  // Another channel's entry is passed over too.
  reg.Stop();
}

TEST_F(MaterializeTest, CachedEntriesOfAnotherChannelArePassedOver) {
  FakeRegistry reg;
  reg.Add(Release{});
  SignIn(reg.url());
  ASSERT_TRUE(Materialize(ctx::Context::Background(), Params(reg)).ok());
  // The cached entry was signed for stable. A beta lookup treats it as no match, which is a
  // successful result with Found false and not an error.
  auto beta = VerifiedCachedKitRuntimeVersionRoot("torvik", "claude-code", "", "beta",
                                                  PublicKeysFromEnv(), kMaxArtifactBytes);
  ASSERT_TRUE(beta.ok());
  EXPECT_FALSE(beta.value().Found);
}

class ClientTest : public MaterializeTest {
 protected:
  // Passes the token straight to the client, so these tests need no stored session. The short
  // backoff keeps the retry tests fast.
  Client NewTestClient(const FakeRegistry& reg) {
    Client c = NewClient(reg.url(), zv::testing::kTestToken);
    c.CurrentCLIVersion = "1.5.0";
    c.RetryBackoff = std::chrono::milliseconds(10);
    return c;
  }
};

TEST_F(ClientTest, BusyHostOnEveryAttemptGivesTheBusyHostError) {
  FakeRegistry reg;
  reg.Add(Release{});
  // artifact_failures keeps its default of -1, so every artifact request gets the 503. Resolving
  // the manifest is not affected by this knob and still succeeds.
  reg.artifact_status = 503;
  Client c = NewTestClient(reg);
  auto m = c.ResolveRuntime(ctx::Context::Background(), "torvik", "claude-code", "stable", "");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto bytes = c.Download(ctx::Context::Background(), kMaxArtifactBytes, m.value());
  ASSERT_FALSE(bytes.ok());
  EXPECT_TRUE(errors::Is(bytes.error(), ErrKitHostBusy()));
  EXPECT_EQ(bytes.error().Message(),
            "kit package host is temporarily unavailable: 127.0.0.1 answered 503 Service "
            "Unavailable (3 attempts); the host is reachable but busy or briefly down, so re-run "
            "the command in a few minutes");
  // The limit counts requests in total, the first one included: three requests, not one plus three
  // retries.
  EXPECT_EQ(reg.Count("/artifacts/"), 3);
  EXPECT_TRUE(AllowsOfflineCacheFallback(bytes.error()));
}

TEST_F(ClientTest, BriefBusySpellIsRetriedAway) {
  FakeRegistry reg;
  reg.Add(Release{});
  reg.artifact_status = 429;
  // Two 429 answers and then the archive, so the download succeeds on the third request, the last
  // one the client would make.
  reg.artifact_failures = 2;
  Client c = NewTestClient(reg);
  auto m = c.ResolveRuntime(ctx::Context::Background(), "torvik", "claude-code", "stable", "");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto bytes = c.Download(ctx::Context::Background(), kMaxArtifactBytes, m.value());
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(reg.Count("/artifacts/"), 3);
}

TEST_F(ClientTest, ExpiredArtifactAddressIsResolvedAgain) {
  FakeRegistry reg;
  reg.Add(Release{});
  reg.artifact_status = 410;
  reg.artifact_failures = 1;
  Client c = NewTestClient(reg);
  int reresolved = 0;
  // Asks for the version named in the manifest, not the newest, so the second address belongs to
  // the same release. The lambda refers to c itself, so c must stay in place while the download
  // runs.
  c.Reresolve = [&](const Manifest& m) {
    ++reresolved;
    return c.ResolveRuntime(ctx::Context::Background(), m.KitID, m.Runtime, m.Channel, m.Version);
  };
  auto m = c.ResolveRuntime(ctx::Context::Background(), "torvik", "claude-code", "stable", "");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto bytes = c.Download(ctx::Context::Background(), kMaxArtifactBytes, m.value());
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The single 410 uses up artifact_failures, so the request after the new resolve gets the
  // archive.
  EXPECT_EQ(reresolved, 1);
}

TEST_F(ClientTest, StalledDownloadFailsWithinTheIdleLimit) {
  FakeRegistry reg;
  reg.Add(Release{});
  reg.artifact_stall = true;
  Client c = NewTestClient(reg);
  c.IdleTimeout = std::chrono::milliseconds(300);
  auto m = c.ResolveRuntime(ctx::Context::Background(), "torvik", "claude-code", "stable", "");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto bytes = c.Download(ctx::Context::Background(), kMaxArtifactBytes, m.value());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(bytes.ok());
  EXPECT_TRUE(errors::Is(bytes.error(), ErrNoProgress()));
  EXPECT_NE(bytes.error().Message().find("download made no progress"), std::string::npos);
  // Far above the 300 ms idle limit so that a slow machine does not fail the test, but low enough
  // to show that the stall was cut short.
  EXPECT_LT(took, std::chrono::seconds(5));
  reg.Stop();
}

TEST_F(ClientTest, RegistryRefusalCarriesItsStatusAndCode) {
  FakeRegistry reg;
  reg.Add(Release{});
  Client c = NewTestClient(reg);
  // No 3.0.0 was added, so the registry answers 404 with a code in the body. That is a definite
  // answer, so it must not lead to the offline fallback checked below.
  auto m = c.ResolveRuntime(ctx::Context::Background(), "torvik", "claude-code", "stable", "3.0.0");
  ASSERT_FALSE(m.ok());
  const RegistryError* re = errors::As<RegistryError>(m.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 404);
  EXPECT_EQ(re->Code, "version_not_available");
  EXPECT_FALSE(AllowsOfflineCacheFallback(m.error()));
}

TEST_F(ClientTest, UnknownRuntimeIsRefusedBeforeAnyRequest) {
  FakeRegistry reg;
  Client c = NewTestClient(reg);
  auto m = c.ResolveRuntimeManifest(ctx::Context::Background(), "torvik", "emacs", "stable");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Message().find("invalid runtime \"emacs\""), std::string::npos);
  // The runtime name is checked locally, so a bad one does not get as far as the registry.
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(ClientTest, PlainHttpToAnotherHostIsRefused) {
  Client c = NewClient("http://registry.example.org", zv::testing::kTestToken);
  auto m = c.ResolveRuntime(ctx::Context::Background(), "torvik", "claude-code", "stable", "");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Message().find("must use https (plain http only on a loopback host)"),
            std::string::npos)
      << m.error().Message();
}

}  // namespace
}  // namespace zv::remote_registry

namespace zv::remote_registry {
namespace {

TEST_F(ClientTest, StoringAReleaseAlreadyCachedKeepsTheEntryInUse) {
  FakeRegistry reg;
  reg.Add(Release{});
  Client c = NewTestClient(reg);
  auto m = c.ResolveRuntime(ctx::Context::Background(), "torvik", "claude-code", "stable", "");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto bytes = c.Download(ctx::Context::Background(), kMaxArtifactBytes, m.value());
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  auto root = MaterializeArchiveToCache(bytes.value(), kMaxArtifactBytes, m.value());
  ASSERT_TRUE(root.ok()) << root.error().Message();
  struct stat before {};
  ASSERT_EQ(lstat((root.value() + "/torvik").c_str(), &before), 0);
  auto again = MaterializeArchiveToCache(bytes.value(), kMaxArtifactBytes, m.value());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  struct stat after {};
  ASSERT_EQ(lstat((again.value() + "/torvik").c_str(), &after), 0);
  // Extracting again into a new directory would normally give a different inode. The same number
  // shows that the tree was left in place for anyone already reading from it.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The same bytes are already cached, but 16 is less than their length. The limit holds even when
  // the entry exists.
  auto over = MaterializeArchiveToCache(bytes.value(), 16, m.value());
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(errors::Is(over.error(), ErrInvalidArtifact()));
  EXPECT_NE(over.error().Message().find("cached archive exceeds limit"), std::string::npos);
}

}  // namespace
}  // namespace zv::remote_registry
