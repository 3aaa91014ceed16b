/*
 * Exercises how a reference becomes a verified release. A reference without a version goes through
 * the release list to pick one, a versioned one goes straight to its manifest, and one with a
 * digest uses the digest's own route; the manifest is then checked against the signature, the
 * revoked keys, the request and the response headers. Tests change the routes and move the clock
 * to see what is cached, what is fetched again and what survives losing the registry. Many steps
 * are 61 seconds because lists, manifests and keys count as fresh for a minute.
 */
#include <gtest/gtest.h>

#include "core/vendrasource/client.h"
#include "core/vendrasource/registry_fixture.h"
#include "core/vendrasource/revoked.h"

namespace zv::vendrasource {
namespace {

using fixture::RegistryTest;
using fixture::StandinRequest;
using fixture::StandinResponse;
using skillsource::Reference;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// Serves as the list's path and also as the cache group it is stored under; a version appended to
// it gives the path of that version's manifest.
const std::string kList = "/api/v1/packages/@acme/tool/releases";
const std::string kKeys = "/api/v1/keys";

// Builds the JSON by joining text without escaping, so the arguments must not contain quotes or
// backslashes.
std::string Entry(const std::string& v, const std::string& channel, const std::string& state = "published") {
  return R"({"version":")" + v + R"(","channel":")" + channel + R"(","state":")" + state + R"("})";
}

// Puts a comma before each entry but the first. No entries gives a valid empty array, which the
// client treats differently from null.
std::string List(const std::vector<std::string>& entries) {
  std::string out = R"({"releases":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

class ResolveTest : public RegistryTest {
 protected:
  // Without this route the keys request would get a 404 and resolutions would carry a warning.
  // Tests about revocation replace it.
  ResolveTest() { Route(kKeys, {200, "application/json", R"({"revoked":[]})"}); }
  // The route always uses version; servedVersion, when given, makes the signed body name another
  // one.
  void ServeManifest(const std::string& version, std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& servedVersion = "") {
    StandinResponse r{200, "application/json", Manifest("@acme/tool", servedVersion.empty() ? version : servedVersion)};
    r.headers = std::move(headers);
    Route(kList + "/" + version, r);
  }
  // An empty version asks for the newest stable release.
  Reference Ref(const std::string& version = "") const {
    Reference r;
    r.Identity = "@acme/tool";
    r.Version = version;
    return r;
  }
};

TEST_F(ResolveTest, ResolvesTheNewestStableRelease) {
  // 1.10.0 wins because versions compare by number; as text, 1.9.0 would come out higher. The
  // larger ones drop out: 2.0.0-rc.1 is a prerelease despite its stable channel, one 3.0.0 is
  // yanked and the other is on the beta channel. The repeated 1.10.0 does no harm.
  Route(kList, {200, "application/json",
                List({Entry("1.9.0", "stable"), Entry("1.10.0", "stable"), Entry("2.0.0-rc.1", "stable"),
                      Entry("3.0.0", "stable", "yanked"), Entry("3.0.0", "beta"), Entry("1.10.0", "stable")})});
  // These headers repeat what the signed manifest says, so they pass the comparison and leave no
  // warning.
  ServeManifest("1.10.0", {{"X-Vendra-Version", "1.10.0"}, {"X-Vendra-Identity", "@acme/tool"},
                           {"X-Vendra-Release-Digest", ReleaseDigest()}});
  std::unique_ptr<Client> c = NewClient();
  Result<skillsource::Resolution> r = c->Resolve(Bg(), Ref());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Provider, "vendra");
  EXPECT_EQ(r->Identity, "@acme/tool");
  EXPECT_EQ(r->Version, "1.10.0");
  EXPECT_EQ(r->TreeDigest, ReleaseDigest());
  EXPECT_EQ(r->Trust, "local-unverified");
  EXPECT_EQ(r->Source.Host, host());
  EXPECT_EQ(r->Source.KeyID, std::string(fixture::kKeyID));
  // A search limited to position 0 tests whether the text starts with the prefix.
  EXPECT_EQ(r->Source.ManifestDigest.rfind("sha256:", 0), 0u);
  EXPECT_EQ(r->Warnings, std::vector<std::string>{});

  // The answers are cached: a second resolution within the minute sends nothing.
  const size_t before = requests().size();
  ASSERT_TRUE(c->Resolve(Bg(), Ref()).ok());
  EXPECT_EQ(requests().size(), before);
}

TEST_F(ResolveTest, ExplainsWhyNoStableReleaseWasChosen) {
  struct Case {
    std::string list;
    std::string code, message;
  };
  // The message names the highest version of each channel, so nightly shows 0.9.0 and not 0.8.0.
  // Yanked and draft entries do not count as published, which gives not_found. "Bad Channel" does
  // count, but its name is left out of the message. An empty array is a valid answer, while a null
  // or absent list is malformed and so untrusted.
  const std::vector<Case> cases = {
      {List({Entry("1.0.0-beta.1", "beta"), Entry("0.9.0", "nightly"), Entry("0.8.0", "nightly")}),
       "source.no_stable_release",
       "@acme/tool has no published stable release; latest per channel: beta 1.0.0-beta.1, nightly 0.9.0; a version "
       "must be named to select one, for example: zv skills install @acme/tool@1.0.0-beta.1 --source vendra"},
      {List({Entry("1.0.0", "stable", "yanked"), Entry("1.1.0", "stable", "draft")}), "source.not_found",
       "@acme/tool has no published release"},
      {List({}), "source.not_found", "@acme/tool has no published release"},
      {List({Entry("1.0.0", "Bad Channel")}), "source.no_stable_release",
       "@acme/tool has no published stable release; name a version to select a prerelease or another channel"},
      {R"({"releases":null})", "source.untrusted", "the release list of @acme/tool is malformed"},
      {R"({"other":[]})", "source.untrusted", "the release list of @acme/tool is malformed"},
      {"not json", "source.untrusted", "the release list of @acme/tool is malformed"},
  };
  for (const Case& k : cases) {
    Route(kList, {200, "application/json", k.list});
    std::unique_ptr<Client> c = NewClient();
    Result<skillsource::Resolution> r = c->Resolve(Bg(), Ref());
    ASSERT_FALSE(r.ok()) << k.list;
    EXPECT_EQ(skillsource::CodeOf(r.error()), k.code) << k.list;
    EXPECT_EQ(r.error().Message(), k.code + ": " + k.message);
    Advance(61);  // past the list's freshness
  }
}

TEST_F(ResolveTest, RefusesBadReferencesBeforeSendingAnything) {
  struct Case {
    Reference ref;
    std::string message;
  };
  // Starts from an empty reference and fills in each field that a case may break; the last two
  // arguments are needed by the kit base and reserved publisher cases.
  auto ref = [&](std::string version, std::string digest, bool locked, std::string lockHost, bool kitBase = false,
                 std::string identity = "@acme/tool") {
    Reference r;
    r.Identity = std::move(identity);
    r.Version = std::move(version);
    r.Digest = std::move(digest);
    r.Locked = locked;
    r.LockHost = std::move(lockHost);
    r.KitBase = kitBase;
    return r;
  };
  // Well formed, with 64 lower-case hex digits, so the cases using it fail for their intended
  // reason and not for the digest's shape.
  const std::string digest = "sha256:" + std::string(64, 'a');
  // A recorded host is compared whether or not the reference is locked. Build metadata is legal
  // SemVer but refused here. The long version is also legal in form, 6 + 123 = 129 characters, so
  // it is refused for its length.
  const std::vector<Case> cases = {
      {ref("1.2.3", "", true, host()),
       "source.untrusted: a locked Vendra reference must pin its release digest; nothing was sent"},
      {ref("1.2.3", digest, true, "other.test"),
       "source.untrusted: the lock records host \"other.test\", not the configured host \"" + host() +
           "\"; nothing was sent"},
      {ref("1.2.3", digest, false, "bad host"),
       "source.untrusted: the lock records host \"bad host\", not the configured host \"" + host() +
           "\"; nothing was sent"},
      {ref("", digest, false, ""), "source.unsupported: a Vendra digest reference needs its version"},
      {ref("1.2.3", "sha256:ABC", false, ""), "source.not_found: digest \"sha256:ABC\" is not a sha256 tree digest"},
      {ref("1.2.3+build", "", false, ""), "source.not_found: version \"1.2.3+build\" is not a SemVer version"},
      {ref("1.2.3-" + std::string(123, 'a'), "", false, ""),
       "source.not_found: version \"1.2.3-" + std::string(123, 'a') + "\" is not a SemVer version"},
      {ref("1.2.3", digest, false, "", true, "@zolvane/base"),
       "source.untrusted: a kit base lookup of @zolvane/base must come from a lock; nothing was sent"},
  };
  // One client serves all the cases, so the checks at the end of the test cover them together.
  std::unique_ptr<Client> c = NewClient();
  for (const Case& k : cases) {
    Result<skillsource::Resolution> r = c->Resolve(Bg(), k.ref);
    ASSERT_FALSE(r.ok()) << k.message;
    EXPECT_EQ(r.error().Message(), k.message);
  }
  // The product's reserved publisher is not a registry identity.
  Result<skillsource::Resolution> reserved = c->Resolve(Bg(), ref("1.2.3", "", false, "", false, "@zolvane/x"));
  ASSERT_FALSE(reserved.ok());
  // Checks just the start of the code: the refusal must be about the identity, whichever identity
  // rule reports it.
  EXPECT_EQ(skillsource::CodeOf(reserved.error()).rfind("identity.", 0), 0u) << reserved.error().Message();
  EXPECT_TRUE(requests().empty());
  // Stronger than having no requests: the registry's name was not even looked up.
  EXPECT_EQ(resolver_->lookups(), 0);
}

TEST_F(ResolveTest, ALockedReferenceResolvesByDigest) {
  const std::string digest = ReleaseDigest();
  // Only the digest route is served. Had the client asked for the version under the package path,
  // it would have got a 404.
  Route("/api/v1/releases/" + digest + "/manifest", {200, "application/json", Manifest("@acme/tool", "1.2.3")});
  Reference r = Ref("1.2.3");
  r.Digest = digest;
  r.Locked = true;
  // The lock's host is compared after normalisation.
  r.LockHost = host();
  // Upper-cases the name and leaves the port as it is. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  for (char& ch : r.LockHost) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::unique_ptr<Client> c = NewClient();
  Result<skillsource::Resolution> got = c->Resolve(Bg(), r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Locked);
  EXPECT_EQ(requestsTo("/api/v1/releases/" + digest + "/manifest"), 1u);
  // The version is sent as a query parameter next to the digest. Looking at the last request works
  // because the revoked keys are fetched before the manifest.
  EXPECT_EQ(requests().back().Param("version"), "1.2.3");
  // A served manifest of another release digest is refused.
  r.Digest = "sha256:" + std::string(64, 'e');
  Route("/api/v1/releases/" + r.Digest + "/manifest", {200, "application/json", Manifest("@acme/tool", "1.2.3")});
  Result<skillsource::Resolution> other = c->Resolve(Bg(), r);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().Message().find("does not match the request @acme/tool@1.2.3"), std::string::npos);
}

TEST_F(ResolveTest, ServedManifestMustMatchAndItsHeadersAgree) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string served;  // version in the manifest
    bool locked;
    std::string code, message;  // code empty: resolves
    std::vector<std::string> warnings;
  };
  // A repeated header is refused even when both values are right. Yanked passes with a warning
  // under a lock and is refused without one; quarantined is refused even under a lock. An unknown
  // state is refused instead of ignored, and "published" changes nothing.
  const std::vector<Case> cases = {
      {{}, "1.2.4", false, "source.untrusted",
       "served manifest @acme/tool@1.2.4 " + ReleaseDigest() + " does not match the request @acme/tool@1.2.3", {}},
      {{{"X-Vendra-Version", "1.2.3"}, {"X-Vendra-Version", "1.2.3"}}, "", false, "source.untrusted",
       "header X-Vendra-Version disagrees with the verified manifest", {}},
      {{{"X-Vendra-Artifact-Digest", "sha256:" + std::string(64, '0')}}, "", false, "source.untrusted",
       "header X-Vendra-Artifact-Digest disagrees with the verified manifest", {}},
      {{{"X-Vendra-Release-State", "yanked"}}, "", true, "", "", {"yanked"}},
      {{{"X-Vendra-Release-State", "yanked"}}, "", false, "source.revoked",
       "@acme/tool@1.2.3 is yanked; only a lock that already pins it may use it", {}},
      {{{"X-Vendra-Release-State", "quarantined"}}, "", true, "source.revoked", "@acme/tool@1.2.3 is quarantined", {}},
      {{{"X-Vendra-Release-State", "frozen"}}, "", false, "source.untrusted",
       "header X-Vendra-Release-State names an unknown state", {}},
      {{{"X-Vendra-Release-State", "published"}}, "", false, "", "", {}},
  };
  for (const Case& k : cases) {
    std::unique_ptr<Client> c = NewClient();
    const std::string path = kList + "/1.2.3";
    StandinResponse resp{200, "application/json", Manifest("@acme/tool", k.served.empty() ? "1.2.3" : k.served)};
    resp.headers = k.headers;
    Route(path, resp);
    // Calls FetchManifest directly, so that the locked flag can vary without the digest and host a
    // locked reference would need.
    Result<std::pair<Release, std::vector<std::string>>> got =
        c->FetchManifest(Bg(), "", "@acme/tool", "1.2.3", "", k.locked);
    if (k.code.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->second, k.warnings);
    } else {
      ASSERT_FALSE(got.ok()) << k.message;
      EXPECT_EQ(got.error().Message(), k.code + ": " + k.message);
      // Nothing that failed a check is cached.
      EXPECT_FALSE(c->MetaGet(ReleaseGroup("@acme/tool", "1.2.3"), path, "anonymous", true)) << k.message;
    }
    // The cases share one path, so a manifest cached by a case that resolved must go stale before
    // the next case, or the new headers would not be fetched.
    Advance(61);
  }
}

TEST_F(ResolveTest, VerificationFailuresCarryTheirReason) {
  // With no trusted keys the signature cannot be tied to a known signer. The error names the key
  // id from the manifest, which tells the reader which key is missing.
  std::unique_ptr<Client> noKeys = NewClient(nullptr, [](ClientOptions& o) { o.Keys.clear(); });
  ServeManifest("1.2.3");
  Result<skillsource::Resolution> r = noKeys->Resolve(Bg(), Ref("1.2.3"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "source.untrusted: manifest verification failed: signature.unknown_key at keyId: key \"" +
                                     std::string(fixture::kKeyID) + "\" is not trusted");
  // A tree reason keeps its own code.
  Route(kList + "/1.2.4", {200, "application/json", Manifest("@acme/tool", "1.2.4", [](json::Object& m) {
                             // A path inside a .git directory is refused. The count of 1 and the
                             // size of 10 match this single file, and the script list is emptied
                             // because no script is listed any more, so that those fields are not
                             // what fails.
                             m.Set("files", json::Array{fixture::File("x/.git/config", "100644", 10)});
                             m.Set("fileCount", 1);
                             m.Set("treeSize", 10);
                             m.Set("declaredScripts", json::Array{});
                           })});
  Result<skillsource::Resolution> tree = NewClient()->Resolve(Bg(), Ref("1.2.4"));
  ASSERT_FALSE(tree.ok());
  // Unlike the signature failure above, which is reported as source.untrusted, a tree failure
  // passes its own code through to the caller.
  EXPECT_EQ(skillsource::CodeOf(tree.error()), "tree.unsafe_path") << tree.error().Message();
}

TEST_F(ResolveTest, OfflineServesTheCachedManifestAsStale) {
  ServeManifest("1.2.3");
  Route(kList, {200, "application/json", List({Entry("1.2.3", "stable")})});
  std::unique_ptr<Client> c = NewClient();
  // Resolving without a version fills the cache with both the list and the manifest, and the two
  // behave differently once the registry is gone.
  ASSERT_TRUE(c->Resolve(Bg(), Ref()).ok());
  // Ten minutes later the registry is gone.
  Advance(600);
  resolver_->Remove("registry.test");
  Result<skillsource::Resolution> stale = c->Resolve(Bg(), Ref("1.2.3"));
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  // Two separate failures are reported: the keys could not be refreshed, and the manifest came
  // from a stale cache entry. The comparison fixes their order too.
  EXPECT_EQ(stale->Warnings, (std::vector<std::string>{"keys_unavailable", "offline_stale"}));
  // The release list has no stale fallback.
  Result<skillsource::Resolution> latest = c->Resolve(Bg(), Ref());
  ASSERT_FALSE(latest.ok());
  // Without a usable list no version can be chosen, even though the manifest of 1.2.3 is still in
  // the cache.
  EXPECT_EQ(skillsource::CodeOf(latest.error()), "source.offline");
}

TEST_F(ResolveTest, ARevokedAnswerDropsTheCachedCopies) {
  ServeManifest("1.2.3");
  Route(kList, {200, "application/json", List({Entry("1.2.3", "stable")})});
  std::unique_ptr<Client> c = NewClient();
  ASSERT_TRUE(c->Resolve(Bg(), Ref()).ok());
  const std::string path = kList + "/1.2.3";
  // These clients have no token source, and their cache entries are kept under "anonymous".
  // Checking that both entries exist first gives meaning to their absence later.
  ASSERT_TRUE(c->MetaGet(ReleaseGroup("@acme/tool", "1.2.3"), path, "anonymous", true));
  ASSERT_TRUE(c->MetaGet(kList, kList, "anonymous", true));
  // While the manifest is fresh the client would answer from its cache and not see the 410.
  Advance(61);
  Route(path, {410, "application/json", R"({"error":{"code":"gone"}})"});
  Result<skillsource::Resolution> gone = c->Resolve(Bg(), Ref("1.2.3"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "source.revoked: Vendra answered 410 gone");
  EXPECT_FALSE(c->MetaGet(ReleaseGroup("@acme/tool", "1.2.3"), path, "anonymous", true));
  // The list goes too, since it still offers the withdrawn version as the newest stable one.
  EXPECT_FALSE(c->MetaGet(kList, kList, "anonymous", true));
  // Offline afterwards, no stale copy of the revoked release is served.
  resolver_->Remove("registry.test");
  // The same steps without the 410 would resolve with a stale warning, as the offline test shows,
  // so the failure here comes from the dropped copy.
  EXPECT_FALSE(c->Resolve(Bg(), Ref("1.2.3")).ok());
}

TEST_F(ResolveTest, RevocationsRefreshAtMostOnceAMinuteAndPersist) {
  ServeManifest("1.2.3");
  std::unique_ptr<Client> c = NewClient();
  ASSERT_TRUE(c->Resolve(Bg(), Ref("1.2.3")).ok());
  ASSERT_TRUE(c->Resolve(Bg(), Ref("1.2.3")).ok());
  // Two resolutions at the same instant share one refresh of the keys.
  EXPECT_EQ(requestsTo(kKeys), 1u);

  // The registry revokes the signing key: the next refresh brings it.
  Route(kKeys, {200, "application/json",
                R"({"revoked":[")" + std::string(fixture::kKeyID) + R"(","UPPER","x"]})"});
  // Moves past the minute, so the next resolution asks for the keys again and then verifies the
  // manifest against the new list.
  Advance(61);
  Result<skillsource::Resolution> revoked = c->Resolve(Bg(), Ref("1.2.3"));
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().Message(), "source.untrusted: manifest verification failed: signature.revoked_key at keyId: key \"" +
                                           std::string(fixture::kKeyID) + "\" is revoked");
  // "UPPER" and "x" were listed as well but are dropped as unacceptable ids, without spoiling the
  // valid one next to them.
  EXPECT_EQ(c->RevokedIDs(), std::vector<std::string>{std::string(fixture::kKeyID)});
  // Reads the saved file directly, apart from the client's memory, to show that the revocation was
  // written out.
  Result<std::vector<std::string>> file = LoadRevoked(cacheDir());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, std::vector<std::string>{std::string(fixture::kKeyID)});

  // The registry stops listing it: it stays revoked, in memory and on disk.
  Route(kKeys, {200, "application/json", R"({"revoked":[]})"});
  // The set of revoked keys only grows: a refresh adds ids and does not take away those the
  // registry has stopped listing.
  Advance(61);
  EXPECT_FALSE(c->Resolve(Bg(), Ref("1.2.3")).ok());
  EXPECT_EQ(*LoadRevoked(cacheDir()), std::vector<std::string>{std::string(fixture::kKeyID)});

  // A new run with the registry's keys route failing still refuses the key.
  Route(kKeys, {500, "application/json", ""});
  Advance(61);
  // Shares just the cache directory with the first client, and the keys route now fails, so it can
  // know of the revocation only from the saved file.
  std::unique_ptr<Client> restarted = NewClient();
  Result<skillsource::Resolution> again = restarted->Resolve(Bg(), Ref("1.2.3"));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Message().find("signature.revoked_key"), std::string::npos);
}

TEST_F(ResolveTest, AFailedKeysRefreshWarnsAndWaitsAMinute) {
  ServeManifest("1.2.3");
  // A null list is malformed, so the refresh counts as failed even though the status is 200. The
  // resolution still succeeds, with a warning.
  Route(kKeys, {200, "application/json", R"({"revoked":null})"});
  std::unique_ptr<Client> c = NewClient();
  Result<skillsource::Resolution> first = c->Resolve(Bg(), Ref("1.2.3"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Warnings, std::vector<std::string>{"keys_unavailable"});
  // Half a minute after the failure the client does not try again. It repeats the warning, and the
  // count of keys requests stays at one.
  Advance(30);
  Result<skillsource::Resolution> second = c->Resolve(Bg(), Ref("1.2.3"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Warnings, std::vector<std::string>{"keys_unavailable"});
  EXPECT_EQ(requestsTo(kKeys), 1u);
  // 30 + 31 = 61 seconds since the failed attempt, so the next resolution makes the second request
  // and the warning goes away.
  Advance(31);
  Route(kKeys, {200, "application/json", R"({"revoked":[]})"});
  Result<skillsource::Resolution> third = c->Resolve(Bg(), Ref("1.2.3"));
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->Warnings.empty());
  EXPECT_EQ(requestsTo(kKeys), 2u);

  // An unreadable revocation file warns on every load, and the first new id
  // replaces it with a valid file.
  zv::testing::WriteFile(cacheDir() + "/revoked-keys.json", "garbage");
  // Created after the file was overwritten, so this client is the one that loads the damaged
  // content.
  std::unique_ptr<Client> damaged = NewClient();
  Advance(61);
  Result<skillsource::Resolution> w = damaged->Resolve(Bg(), Ref("1.2.3"));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // The keys route answers correctly again, so the unreadable file is the sole cause of a warning.
  EXPECT_EQ(w->Warnings, std::vector<std::string>{"revocations_unreadable"});
  // This id is not the one that signed the manifest, so the release still verifies while the new
  // id gives the client something to save.
  Route(kKeys, {200, "application/json", R"({"revoked":["old-key"]})"});
  Advance(61);
  ASSERT_TRUE(damaged->Resolve(Bg(), Ref("1.2.3")).ok());
  // Loading works again and returns just the new id, so the file was rewritten as a whole and not
  // appended to.
  EXPECT_EQ(*LoadRevoked(cacheDir()), std::vector<std::string>{"old-key"});
}

}  // namespace
}  // namespace zv::vendrasource
