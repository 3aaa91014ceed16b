#include <gtest/gtest.h>

#include "core/vendrasource/link_fixture.h"
#include "secrets/secrets/store.h"
#include "support/child.h"

namespace zv::vendrasource {
namespace {

using linkfixture::AccessFor;
using linkfixture::Bg;
using linkfixture::JSON;
using linkfixture::LinkTest;
using linkfixture::Param;

// The extra text is spliced in just before the closing brace, so it must be empty or start with a
// comma for the result to stay valid JSON.
std::string RecordJSON(const std::string& extra) {
  return R"({"schema":"zolvane.vendra-link/v1","state":"linked","issuer":"https://a.example",)"
         R"("clientId":"https://a.example/oauth/clients/zv-cli.json","resource":"https://r/api",)"
         R"("subject":"s","scope":"x","linkedAt":"2026-05-01T10:00:00Z")" +
         extra + "}";
}

// The reader is strict: an unknown member, an empty clientId, another schema version or a state
// that should not be on disk each make the whole record an error, not a partly filled status.
TEST_F(LinkTest, TheRecordReaderRefusesWhatIsNotALinkRecord) {
  const std::string path = home + "/" + std::string(kLinkRecordPath);
  struct Case {
    std::string name, text;
    bool ok;
  };
  // The last two cases pad a valid record with trailing spaces, which JSON ignores, so only the
  // size can decide. A record of n bytes gets 65536 - n spaces and is accepted; one space more is
  // refused.
  const Case cases[] = {
      {"a record", RecordJSON(""), true},
      {"an extra member", RecordJSON(R"(,"token":"t")"), false},
      {"state not_linked", R"({"schema":"zolvane.vendra-link/v1","state":"not_linked","issuer":"i","clientId":"c","resource":"r"})", false},
      {"empty clientId", R"({"schema":"zolvane.vendra-link/v1","state":"linked","issuer":"i","clientId":"","resource":"r"})", false},
      {"another schema", R"({"schema":"zolvane.vendra-link/v2","state":"linked","issuer":"i","clientId":"c","resource":"r"})", false},
      {"a list", "[]", false},
      {"65,536 bytes", RecordJSON("") + std::string(65536 - RecordJSON("").size(), ' '), true},
      {"65,537 bytes", RecordJSON("") + std::string(65537 - RecordJSON("").size(), ' '), false},
  };
  auto linker = NewLinked();
  for (const Case& c : cases) {
    // One linker serves all the cases, so each status has to come from the file as just rewritten
    // and not from something remembered from the case before.
    testing::WriteFile(path, c.text);
    Result<LinkStatus> st = linker->CurrentStatus();
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << (st.ok() ? "" : st.error().Message());
    // An oversized file fails while being read, before its content is judged, so it carries the
    // read error checked below and not the "is not a record" message.
    if (!st.ok() && c.name != "65,537 bytes") {
      EXPECT_EQ(st.error().Message(),
                "vendra link: ZOLVANE_HOME/state/vendra-link.json is not a zolvane.vendra-link/v1 record; run `zv "
                "skills unlink` to clear it");
    }
    if (c.name == "65,537 bytes") {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().Message().find("vendra link: read ZOLVANE_HOME/state/vendra-link.json: "), std::string::npos);
    }
    // Reads as "a refused record must not yield a token". Accepted records are left open here,
    // because no credential has been seeded for them.
    EXPECT_FALSE(linker->AccessToken(Bg()).ok() && !c.ok) << c.name;
  }
}

TEST_F(LinkTest, StatusNamesTheRepairOnlyWhenOneIsNeeded) {
  // Having no record is a normal answer, not an error: the status is not_linked and names the
  // command to run. Once linked, "next" disappears from the JSON.
  Result<LinkStatus> none = ReadStatus(home);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::Compact(none->JSON()), R"({"state":"not_linked","next":"zv skills link"})");
  EXPECT_FALSE(*NewLinked()->Linked());
  Seed("rt-a", NowUnix() + 3600);
  Result<LinkStatus> linked = ReadStatus(home);
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(json::Compact(linked->JSON()),
            R"({"state":"linked","issuer":")" + oauth.issuer + R"(","resource":")" + RegistryResource() +
                R"(","subject":"acct-1","scope":"vendra-kits:read","linkedAt":"2026-05-01T10:00:00Z"})");
  EXPECT_TRUE(*NewLinked()->Linked());
  // An empty home path is an error, so it can't be mistaken for a home without a link.
  EXPECT_FALSE(ReadStatus("").ok());
}

// Pins the boundary from both sides. With 11 seconds left the stored token comes back and the
// server sees no request; with 10 left it is already too old and one refresh is made.
TEST_F(LinkTest, TheStoredTokenIsReusedOnlyWithMoreThanTenSecondsLeft) {
  Seed("rt-a", NowUnix() + 11, AccessFor(oauth.issuer, "acct-1", "stored"));
  Result<std::string> tok = NewLinked()->AccessToken(Bg());
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(*tok, AccessFor(oauth.issuer, "acct-1", "stored"));
  EXPECT_EQ(oauth.requests().size(), 0u);

  Seed("rt-b", NowUnix() + 10, AccessFor(oauth.issuer, "acct-1", "stored"));
  tok = NewLinked()->AccessToken(Bg());
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_NE(*tok, AccessFor(oauth.issuer, "acct-1", "stored"));
  ASSERT_EQ(oauth.count("/oauth/token", "refresh_token"), 1);
  const linkfixture::StandinRequest r = oauth.requests().back();
  EXPECT_EQ(Param(r.body, "refresh_token"), "rt-b");
  EXPECT_EQ(Param(r.body, "client_id"), ClientId(oauth.issuer));
  EXPECT_EQ(Param(r.body, "resource"), RegistryResource());
  // The server rotates refresh tokens, so the vault must now hold the new pair. Keeping rt-b would
  // leave a spent token for the next refresh.
  Result<json::Value> cred = json::Decode(*vault->Value("VENDRA_LINK"));
  EXPECT_NE(cred->GetString("refreshToken"), "rt-b") << "the rotated refresh token is stored";
  EXPECT_EQ(cred->GetString("accessToken"), *tok);
}

// OAuth lets a refresh answer omit refresh_token, and the client then goes on using the one it
// has. Storing the missing value as empty would break the link at the next expiry.
TEST_F(LinkTest, ARefreshWithoutANewRefreshTokenKeepsTheOldOne) {
  oauth.Set([&](linkfixture::OAuthStandin& o) { o.keepRefresh = true; });
  Seed("rt-keep", NowUnix() - 1);
  ASSERT_TRUE(NewLinked()->AccessToken(Bg()).ok());
  EXPECT_EQ(json::Decode(*vault->Value("VENDRA_LINK"))->GetString("refreshToken"), "rt-keep");
}

TEST_F(LinkTest, ARefusedRefreshRevokesTheLinkForGood) {
  Seed("rt-spent", NowUnix() - 1);
  {
    // Emptying the live set after seeding leaves the server with no refresh token it honours, so
    // the expired access token leads to a refusal and not to a new pair.
    oauth.Set([](linkfixture::OAuthStandin& o) { o.live.clear(); });
  }
  auto linker = NewLinked();
  Result<std::string> tok = linker->AccessToken(Bg());
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(errors::Is(tok.error(), ErrLinkRevoked())) << tok.error().Message();
  EXPECT_NE(tok.error().Message().find("run `zv skills link` to link again"), std::string::npos);
  EXPECT_FALSE(vault->Value("VENDRA_LINK")) << "the secret is gone";
  Result<LinkStatus> st = ReadStatus(home);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->State, "revoked");
  EXPECT_EQ(st->Reason, "refresh_refused");
  EXPECT_FALSE(st->RevokedAt.empty());
  EXPECT_EQ(st->Next, "zv skills link");

  const size_t asked = oauth.requests().size();
  // The first linker saw the refusal itself; the second is new and can know of it only from what
  // was stored. Both must fail without sending a request.
  for (auto l : {linker, NewLinked()}) {
    tok = l->AccessToken(Bg());
    ASSERT_FALSE(tok.ok());
    EXPECT_TRUE(errors::Is(tok.error(), ErrLinkRevoked()));
  }
  EXPECT_EQ(oauth.requests().size(), asked) << "a revoked link asks nobody";
}

// A 500 says nothing about whether the refresh token is still good, unlike a refusal. The record
// and credential must therefore stay identical, so that a later attempt can succeed.
TEST_F(LinkTest, AFailedRefreshLeavesTheLinkAsItWas) {
  Seed("rt-a", NowUnix() - 1);
  const std::string record = RecordText();
  const std::string cred = *vault->Value("VENDRA_LINK");
  oauth.OnToken([](const linkfixture::StandinRequest&) {
    return JSON(500, json::Object{{"error", "server_error"}});
  });
  Result<std::string> tok = NewLinked()->AccessToken(Bg());
  ASSERT_FALSE(tok.ok());
  EXPECT_NE(tok.error().Message().find("vendra link: refresh the Vendra access token: the " + AccountHost() +
                                       " authorization server answered 500 server_error"),
            std::string::npos)
      << tok.error().Message();
  EXPECT_EQ(RecordText(), record);
  EXPECT_EQ(*vault->Value("VENDRA_LINK"), cred);

  // The network gone: the same.
  LinkConfig cfg;
  cfg.Home = home;
  cfg.Vault = vault;
  cfg.Now = [this] { return now; };
  cfg.HTTP = [](const ctx::Context&, const httpx::Request&) -> Result<httpx::Response> {
    return Error::Wrapping("connect: connection refused", {httpx::ErrNetwork()});
  };
  tok = NewLinker(cfg)->AccessToken(Bg());
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(RecordText(), record);
  EXPECT_EQ(*vault->Value("VENDRA_LINK"), cred);
}

TEST_F(LinkTest, AnUnreadableCredentialRevokesTheLinkButAStoreFailureDoesNot) {
  Seed("rt-a", NowUnix() + 3600);
  // A locked store doesn't show that the credential is lost, so the state stays linked and the
  // call can be repeated once the store opens.
  vault->getFails = true;
  Result<std::string> tok = NewLinked()->AccessToken(Bg());
  ASSERT_FALSE(tok.ok());
  EXPECT_NE(tok.error().Message().find("vendra link: read VENDRA_LINK from the secrets store: keychain is locked"),
            std::string::npos);
  EXPECT_EQ(ReadStatus(home)->State, "linked");
  vault->getFails = false;

  // Here the read succeeds but the content is unusable, and without a refresh token there is
  // nothing to recover with. The link is revoked as credential_missing, without asking the server.
  vault->Put("VENDRA_LINK", "not json");
  tok = NewLinked()->AccessToken(Bg());
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(errors::Is(tok.error(), ErrLinkRevoked()));
  EXPECT_EQ(ReadStatus(home)->Reason, "credential_missing");
  EXPECT_EQ(oauth.requests().size(), 0u);
}

// With 3600 seconds left the token would normally be reused. Invalidate is given the token that
// was refused, and the next AccessToken call must then refresh despite the remaining time.
TEST_F(LinkTest, AnInvalidatedTokenIsRefreshedThoughItHasTimeLeft) {
  Seed("rt-a", NowUnix() + 3600, AccessFor(oauth.issuer, "acct-1", "stored"));
  auto linker = NewLinked();
  const std::string first = *linker->AccessToken(Bg());
  linker->Invalidate(first);
  Result<std::string> again = linker->AccessToken(Bg());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_NE(*again, first);
  EXPECT_EQ(oauth.count("/oauth/token", "refresh_token"), 1);
}

TEST_F(LinkTest, ARotatedCredentialTheVaultRefusesIsKeptInTheProcess) {
  Seed("rt-a", NowUnix() - 1);
  auto linker = NewLinked();
  // The server has already spent rt-a when the vault refuses the new pair. The caller still gets
  // its token, the failed write becomes one warning, and the link stays linked.
  vault->setFails = true;
  Result<std::string> tok = linker->AccessToken(Bg());
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("vendra link: write VENDRA_LINK to the secrets store"), std::string::npos);
  EXPECT_EQ(ReadStatus(home)->State, "linked");

  // Once the access token has run out, the next refresh uses the new
  // refresh token (the stored one is spent), and stores the result.
  now += std::chrono::hours(2);
  vault->setFails = false;
  // Must be the same linker: only its memory holds the new refresh token, while the vault still
  // has the spent rt-a, which a new linker would present and be refused.
  Result<std::string> later = linker->AccessToken(Bg());
  ASSERT_TRUE(later.ok()) << later.error().Message();
  EXPECT_EQ(ReadStatus(home)->State, "linked");
  EXPECT_EQ(json::Decode(*vault->Value("VENDRA_LINK"))->GetString("accessToken"), *later);
  EXPECT_EQ(oauth.count("/oauth/token", "refresh_token"), 2);
}

// Both processes find the same expired credential. Were they to refresh independently, the second
// would present rt-a after it was spent and get invalid_grant, which revokes the link. The second
// must instead wait, reread the vault and reuse the first one's token.
TEST_F(LinkTest, TwoProcessesRefreshOneAfterTheOther) {
  // Two vault objects over one directory, so the processes share the credential through files and
  // not through memory.
  auto vaultA = std::make_shared<linkfixture::FileVault>(tmp.Join("vault"));
  auto vaultB = std::make_shared<linkfixture::FileVault>(tmp.Join("vault"));
  vault = nullptr;
  // The credential is written directly below, so rt-a has to be made known to the server
  // separately.
  oauth.Issue("rt-a");
  {
    auto l = NewLinked(vaultA);
    ASSERT_FALSE(l->WriteLinkRecord({std::string(kLinkLinked), oauth.issuer, ClientId(oauth.issuer), RegistryResource(),
                                 "acct-1", "s", "2026-05-01T10:00:00Z", "", ""}));
    ASSERT_FALSE(l->WriteCredential(Bg(), {"rt-a", AccessFor(oauth.issuer, "acct-1", "old"), NowUnix() - 5}));
  }
  // The pipes must exist before the fork so that both processes hold their ends.
  testing::ReadyPipe go, ready;
  const std::string childOut = tmp.Join("child-token");
  std::atomic<int> refreshes{0};
  linkfixture::OAuthStandin* server = &oauth;
  // The child reports through its exit code, 3 for no start signal and 1 for no token, and passes
  // the token through a file because its memory is separate from the parent's.
  pid_t pid = testing::ForkChild([&] {
    if (!go.Wait(30000)) return 3;
    auto linker = NewLinked(vaultB);
    ready.Signal();
    Result<std::string> tok = linker->AccessToken(Bg());
    if (!tok.ok()) {
      testing::WriteFile(childOut, "error: " + tok.error().Message());
      return 1;
    }
    testing::WriteFile(childOut, *tok);
    return 0;
  });
  std::function<linkfixture::StandinResponse(const linkfixture::StandinRequest&)> gate =
      [&](const linkfixture::StandinRequest& r) {
        // The first refresh waits until the other process has found the
        // token expired too and is on its way to the lock.
        if (refreshes++ == 0) {
          go.Signal();
          EXPECT_TRUE(ready.Wait(30000));
          ::usleep(200000);  // lets the other process reach the lock; the outcome never depends on it
        }
        // The server's own rotating answer.
        std::lock_guard<std::mutex> g(server->mu);
        const std::string presented = Param(r.body, "refresh_token");
        if (server->live.count(presented) == 0) return JSON(400, json::Object{{"error", "invalid_grant"}});
        server->live.erase(presented);
        server->live.insert("rt-b");
        return JSON(200, json::Object{{"access_token", AccessFor(server->issuer, "acct-1", "fresh")},
                                      {"token_type", "Bearer"},
                                      {"expires_in", 3600},
                                      {"refresh_token", "rt-b"}});
      };
  oauth.OnToken(gate);
  Result<std::string> mine = NewLinked(vaultA)->AccessToken(Bg());
  // The child is reaped before any assertion on the parent's token, so a failure there can't
  // return early and leave it behind.
  testing::ChildStatus st = testing::WaitChild(pid);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  EXPECT_EQ(*mine, AccessFor(oauth.issuer, "acct-1", "fresh"));
  ASSERT_TRUE(st.exited);
  EXPECT_EQ(st.exit_code, 0) << testing::ReadFile(childOut);
  EXPECT_EQ(testing::ReadFile(childOut), *mine) << "the second process used the first one's token";
  // A count of 2 would mean the child had refreshed again with rt-b instead of using the stored
  // token.
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(ReadStatus(home)->State, "linked");
}

// ---- the token source ----

class StaticSource : public TokenSource {
 public:
  explicit StaticSource(Result<std::string> v) : v_(std::move(v)) {}
  Result<std::string> Token(const ctx::Context&) override {
    ++calls;
    return v_;
  }
  int calls = 0;

 private:
  Result<std::string> v_;
};

// Token and OwnerToken use opposite orders: Token prefers the link, OwnerToken the key. The link
// takes part only while the source is unbound or bound to the default host.
TEST_F(LinkTest, TheTokenSourcePrefersTheLinkForTheDefaultHostOnly) {
  auto apiKey = std::make_shared<StaticSource>(std::string("vk_" + std::string(64, 'a')));
  LinkedTokenSource none(NewLinked(), apiKey);
  EXPECT_EQ(*none.Token(Bg()), apiKey->Token(Bg()).value()) << "no link: the stored key";

  Seed("rt-a", NowUnix() + 3600, AccessFor(oauth.issuer, "acct-1", "linked"));
  LinkedTokenSource src(NewLinked(), apiKey);
  EXPECT_EQ(*src.Token(Bg()), AccessFor(oauth.issuer, "acct-1", "linked"));
  EXPECT_EQ(*src.OwnerToken(Bg()), apiKey->Token(Bg()).value()) << "owner calls prefer VENDRA_TOKEN";
  src.BindHost(DefaultHost());
  EXPECT_EQ(*src.Token(Bg()), AccessFor(oauth.issuer, "acct-1", "linked"));
  src.BindHost("other-registry.example");
  EXPECT_EQ(*src.Token(Bg()), apiKey->Token(Bg()).value()) << "another registry never gets the link";

  // The owner token falls back to the link when the key cannot be read or
  // is not there.
  LinkedTokenSource broken(NewLinked(), std::make_shared<StaticSource>(Error::New("store locked")));
  EXPECT_EQ(*broken.OwnerToken(Bg()), AccessFor(oauth.issuer, "acct-1", "linked"));
  LinkedTokenSource empty(NewLinked(), std::make_shared<StaticSource>(std::string()));
  EXPECT_EQ(*empty.OwnerToken(Bg()), AccessFor(oauth.issuer, "acct-1", "linked"));
  // Bound to another host, the link can't serve as the fallback, so the key source's error reaches
  // the caller.
  LinkedTokenSource brokenElsewhere(NewLinked(), std::make_shared<StaticSource>(Error::New("store locked")));
  brokenElsewhere.BindHost("other-registry.example");
  EXPECT_FALSE(brokenElsewhere.OwnerToken(Bg()).ok());

  // A revoked link fails; it is never replaced by the key.
  ASSERT_FALSE(NewLinked()->WriteLinkRecord({std::string(kLinkRevoked), oauth.issuer, ClientId(oauth.issuer),
                                         RegistryResource(), "acct-1", "s", "2026-05-01T10:00:00Z",
                                         "2026-05-02T10:00:00Z", "refresh_refused"}));
  LinkedTokenSource revoked(NewLinked(), apiKey);
  Result<std::string> tok = revoked.Token(Bg());
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(errors::Is(tok.error(), ErrLinkRevoked()));
}

TEST_F(LinkTest, TheRegistryClientRenewsARefusedLinkToken) {
  Seed("rt-a", NowUnix() + 3600, AccessFor(oauth.issuer, "acct-1", "stored"));
  // The key source may be null here, since the link supplies each token this test asks for.
  auto src = std::make_shared<LinkedTokenSource>(NewLinked(), nullptr);
  TokenSource* plain = src.get();
  // The cast starts from the TokenSource base, as for a caller that knows only that interface, and
  // is non-null only if the object also implements TokenInvalidator.
  auto* inv = dynamic_cast<TokenInvalidator*>(plain);
  ASSERT_NE(inv, nullptr) << "the client recognises a link-backed source by its Invalidate";
  const std::string first = *src->Token(Bg());
  inv->Invalidate(first);
  Result<std::string> fresh = src->Token(Bg());
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_NE(*fresh, first);
}

TEST(LinkVault, TheSecretsStoreHoldsTheCredential) {
  testing::ScopedHome home;
  testing::TempDir tmp;
  secrets::Config cfg;
  cfg.Backend = "memory";
  cfg.IndexPath = tmp.Join("secrets/index.json");
  cfg.ManifestsDir = tmp.Join("manifests");
  auto store = secrets::Store::Open(cfg);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // The adapter gets a raw pointer, so the store must outlive it; declaring it after the store
  // ensures that.
  StoreVault v(store->get());
  // A missing secret has its own error kind, which lets a caller tell "not there" from a store
  // that failed. The same kind must come back after the delete at the end.
  EXPECT_TRUE(errors::Is(v.Get(Bg(), "VENDRA_LINK").error(), secrets::ErrRefNotFound()));
  EXPECT_FALSE(v.Delete(Bg(), "VENDRA_LINK")) << "deleting a missing secret succeeds";
  // Set and Delete return an error that tests true on failure, so ASSERT_FALSE here means the
  // write succeeded.
  ASSERT_FALSE(v.Set(Bg(), "VENDRA_LINK", R"({"refreshToken":"rt"})"));
  EXPECT_EQ(*v.Get(Bg(), "VENDRA_LINK"), R"({"refreshToken":"rt"})");
  Result<secrets::Metadata> meta = (*store)->Describe(Bg(), "VENDRA_LINK");
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Creator, "zv skills link");
  ASSERT_FALSE(v.Delete(Bg(), "VENDRA_LINK"));
  EXPECT_TRUE(errors::Is(v.Get(Bg(), "VENDRA_LINK").error(), secrets::ErrRefNotFound()));
}

}  // namespace
}  // namespace zv::vendrasource
