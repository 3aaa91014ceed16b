/*
 * Drives the window's account calls and the Vendra link against local HTTP servers and a temporary
 * home, checking both the reply and what is left in storage. Sign-in tests set the server's answer
 * first, make the call, then read the recorded requests and the command line's session store. Link
 * tests share one home and one in-memory vault between linkers, so a record written through one
 * linker is seen by another. Redirect tests add a second server whose hit count must stay at zero.
 */
#include "gui/api/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/vendrasource/link_fixture.h"
#include "secrets/auth/store.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;
namespace lf = zv::vendrasource::linkfixture;

// Whatever reaches it is a redirect that was followed.
struct Elsewhere {
  // Declared before the server so that it exists before the handler can run and outlives it on
  // destruction. Atomic, since a request may be answered while the test reads the count.
  std::atomic<int> hits{0};
  RegistryStandin server{[this](const StandinRequest&) {
    ++hits;
    return StandinResponse{200, "application/json", "{}"};
  }};
};

StandinResponse Redirect(const std::string& to) {
  StandinResponse r{302, "text/plain", ""};
  r.headers = {{"Location", to}};
  return r;
}

// Requests and the canned answer are shared with the server's handler, so both are touched only
// under the mutex.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<RegistryStandin>([this](const StandinRequest& r) {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
      return answer_;
    });
    // Calls that pass an empty registry resolve to this address, which is how they reach the
    // server above.
    env_.Set("ZOLVANE_REGISTRY_URL", service_->url());
    std::filesystem::create_directories(home_.zolvane_home());
  }
  // The answer stays in force for every later request until it is replaced, so a test with two
  // steps must set it again between them.
  void Answer(StandinResponse r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }
  // Returns a copy taken under the lock, so callers can index it without holding the mutex. Each
  // call takes a new snapshot.
  std::vector<StandinRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Opens the store anew on each call, so it reports what was actually saved and not what a reply
  // claimed.
  bool CLISignedIn() { return auth::DefaultStore().value().LoadCLI().ok(); }

  ScopedHome home_;
  ScopedEnv env_;
  std::unique_ptr<RegistryStandin> service_;
  std::mutex mu_;
  StandinResponse answer_;
  std::vector<StandinRequest> seen_;
  AccountAPI api_;
};

TEST_F(AccountTest, AnAPIKeySignInIsTheCommandLinesSession) {
  Answer({200, "application/json",
          R"({"accessToken":"tok-1","user":{"email":" ada@example.test "},"authMethod":"api_key"})"});
  Result<AuthStatusDTO> st = api_.LoginWithAPIKey("zk_live_1", "");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(st->Authenticated);
  // The server sent the address with a space on each side; the reply carries it trimmed.
  EXPECT_EQ(st->Email, "ada@example.test");
  EXPECT_EQ(st->AuthMethod, "api_key");
  // Twenty characters is a UTC time in whole seconds, as in 2026-05-01T10:00:00Z; a fraction or a
  // numeric offset would change the length or the last character.
  ASSERT_EQ(st->CreatedAt.size(), 20u);
  EXPECT_EQ(st->CreatedAt.back(), 'Z');

  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].path, "/api/zolvane/auth/api-key");
  EXPECT_EQ(Seen()[0].body, R"({"apiKey":"zk_live_1"})");
  // The command line reads the same sign-in; the window's own slot stays empty.
  Result<auth::Session> cli = auth::DefaultStore().value().LoadCLI();
  ASSERT_TRUE(cli.ok()) << cli.error().Message();
  EXPECT_EQ(cli->Token, "tok-1");
  EXPECT_EQ(cli->RegistryURL, service_->url());
  EXPECT_FALSE(auth::DefaultAppStore().value().Load().ok());
}

TEST_F(AccountTest, AnExplicitRegistryIsUsedAsResolved) {
  RegistryStandin other([](const StandinRequest&) {
    return StandinResponse{200, "application/json", R"({"token":"tok-2","authMethod":"api_key"})"};
  });
  const std::string url = other.url();
  const std::string with_user = "http://someone@" + url.substr(std::string("http://").size()) + "/";
  Result<AuthStatusDTO> st = api_.LoginWithAPIKey("k", "  " + with_user + " ");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // An explicit registry wins over the environment's, whose server must see no request at all.
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(auth::DefaultStore().value().LoadCLI().value().RegistryURL, url);
}

TEST_F(AccountTest, RefusedSignInsStoreNothing) {
  Elsewhere elsewhere;
  struct Case {
    std::string name;
    StandinResponse answer;
    std::string error;
  } cases[] = {
      {"refused", {401, "application/json", R"({"code":"invalid_api_key","message":"bad key"})"},
       "auth: account service answered HTTP 401: bad key (invalid_api_key)"},
      {"no token", {200, "application/json", R"({"authMethod":"api_key"})"},
       "auth: login response did not include an access token"},
      {"redirect", Redirect(elsewhere.server.url() + "/api/zolvane/auth/api-key"),
       "auth: account service answered HTTP 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    Result<AuthStatusDTO> st = api_.LoginWithAPIKey("k", "");
    ASSERT_FALSE(st.ok());
    // A search from the end limited to position 0 matches only a prefix, so the message may carry
    // more detail after the expected text.
    EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << st.error().Message();
    EXPECT_FALSE(CLISignedIn());
  }
  // Counted after all cases: the 302 was reported as an error and its Location, which would have
  // received the API key, was never requested.
  EXPECT_EQ(elsewhere.hits.load(), 0);
}

TEST_F(AccountTest, AnEmailCodeSignInNeedsARenewableSession) {
  Answer({200, "application/json", "not even json"});
  ASSERT_FALSE(api_.StartOTP("ada@example.test", ""));  // the body is not read
  EXPECT_EQ(Seen().back().path, "/api/zolvane/auth/otp/start");
  EXPECT_EQ(Seen().back().body, R"({"email":"ada@example.test"})");

  Answer({200, "application/json",
          R"({"accessToken":"t","authMethod":"email_otp","user":{"email":"ada@example.test"}})"});
  // The answer has an access token but no refresh token, session id, device id or expiry times. An
  // API key sign-in is accepted with as little; an email one must be refused and leave nothing
  // stored.
  Result<AuthStatusDTO> partial = api_.VerifyOTP("ada@example.test", "123456", "");
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().Message(),
            "auth: email login response did not include a complete renewable session");
  EXPECT_FALSE(CLISignedIn());

  Answer({200, "application/json",
          R"({"accessToken":"t","refreshToken":"r","sessionId":"s","deviceId":"d",)"
          R"("accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
          R"("authMethod":"email_otp","user":{"email":"ada@example.test"}})"});
  Result<AuthStatusDTO> ok = api_.VerifyOTP("ada@example.test", "123456", "");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->AuthMethod, "email_otp");
  EXPECT_EQ(Seen().back().path, "/api/zolvane/auth/otp/verify");
  EXPECT_EQ(Seen().back().body, R"({"email":"ada@example.test","code":"123456"})");
  EXPECT_TRUE(CLISignedIn());
}

class VendraLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLVANE_OAUTH_ISSUER", oauth_.issuer);
    std::filesystem::create_directories(home_.zolvane_home());
  }
  // Each call makes a separate linker over the same home and vault. The callback holds this
  // fixture's pointer, so a linker must not be used after the test ends.
  std::shared_ptr<VendraLinker> Linker() {
    return NewVendraLinker(home_.zolvane_home(), [this]() -> Result<std::shared_ptr<vendrasource::Vault>> {
      return std::shared_ptr<vendrasource::Vault>(vault_);
    });
  }

  ScopedHome home_;
  ScopedEnv env_;
  lf::OAuthStandin oauth_;
  std::shared_ptr<lf::MemoryVault> vault_ = std::make_shared<lf::MemoryVault>();
};

TEST_F(VendraLinkTest, NoRecordIsNotLinked) {
  VendraLinkReply r = Linker()->Status();
  ASSERT_TRUE(r.Err.ok()) << r.Err.Message();
  // Compares the whole JSON text, so a field that is unset must be left out rather than written
  // empty.
  EXPECT_EQ(json::Compact(r.Status.ToJSON()), R"({"state":"not_linked","next":"zv skills link"})");
}

TEST_F(VendraLinkTest, ASecondLinkWhileTheFirstWaitsIsRefusedAtOnce) {
  AccountAPI api;
  api.WithVendraLinker(Linker());
  // The browser hook has to be set on the very linker the API uses; another call to the fixture's
  // Linker() would give a different object.
  std::shared_ptr<VendraLinker> linker = api.Linker().value();
  VendraLinkReply second;
  VendraLinkReply status_meanwhile;
  // Runs while the first link is still in progress. If the nested link blocked instead of failing,
  // the visit below would never happen and the first could not finish.
  linker->SetOpenURL([&](const std::string& url) {
    // The browser is out: another link is refused, the status still answers.
    second = api.LinkVendra();
    status_meanwhile = api.VendraLinkStatus();
    auto q = lf::QueryOf(url);
    // Plays the browser's return: the state from the opened URL is sent back unchanged with the
    // code, which lets the first link complete.
    lf::Visit(q["redirect_uri"] + "?code=good-code&state=" + q["state"]);
  });
  VendraLinkReply first = api.LinkVendra();
  ASSERT_TRUE(first.Err.ok()) << first.Err.Message();
  EXPECT_EQ(first.Status.State, "linked");
  EXPECT_EQ(first.Status.Subject, "acct-1");
  EXPECT_EQ(first.Status.LinkedAt.back(), 'Z');
  EXPECT_EQ(second.Err.Message(), "a Vendra link is already waiting for your browser");
  // The first link has not yet written its record at that moment, so the refused one still reports
  // not linked.
  EXPECT_EQ(second.Status.State, "not_linked");
  EXPECT_TRUE(status_meanwhile.Err.ok());
  EXPECT_TRUE(vault_->Value("VENDRA_LINK").has_value());

  // The flag is down again: a new link may start, and an unlink removes it.
  VendraLinkReply again = api.LinkVendra();
  // This link runs the same hook and overwrites both captured replies, so they are checked before
  // it starts.
  EXPECT_TRUE(again.Err.ok()) << again.Err.Message();
  VendraUnlinkReply gone = api.UnlinkVendra();
  ASSERT_TRUE(gone.Err.ok()) << gone.Err.Message();
  EXPECT_TRUE(gone.Result.Removed);
  EXPECT_TRUE(gone.Result.Revoked);
  EXPECT_EQ(gone.Result.Status.State, "not_linked");
  EXPECT_FALSE(vault_->Value("VENDRA_LINK").has_value());
}

TEST_F(VendraLinkTest, ARedirectOfTheSignInServerIsNotFollowed) {
  Elsewhere elsewhere;
  RegistryStandin redirecting([&](const StandinRequest& r) { return Redirect(elsewhere.server.url() + r.path); });
  env_.Set("ZOLVANE_OAUTH_ISSUER", redirecting.url());
  std::shared_ptr<VendraLinker> linker = Linker();
  bool opened = false;
  linker->SetOpenURL([&](const std::string&) { opened = true; });
  VendraLinkReply link = linker->Link(ctx::Context::Background());
  EXPECT_FALSE(link.Err.ok());
  // The link fails while talking to the sign-in server, before there is any page to show the user.
  EXPECT_FALSE(opened);
  EXPECT_EQ(link.Status.State, "not_linked");

  // A record made with that server: the unlink removes it locally and
  // reports the revocation as not done.
  vendrasource::LinkConfig cfg;
  // Same home and vault as the linker under test, so what is written directly here is what its
  // status and unlink will find.
  cfg.Home = home_.zolvane_home();
  cfg.Vault = vault_;
  auto raw = vendrasource::NewLinker(cfg);
  vendrasource::Linker::record rec{"linked", redirecting.url(), "client", "res", "acct-1",
                                   "vendra-kits:read", "2026-05-01T12:00:00+02:00", "", ""};
  ASSERT_FALSE(raw->WriteLinkRecord(rec));
  ASSERT_FALSE(raw->WriteCredential(ctx::Context::Background(), {"rt-9", "at", 0}));
  VendraLinkReply st = linker->Status();
  // The record says 12:00 at +02:00, which is 10:00 in UTC; the status converts the time and does
  // not echo the stored text.
  EXPECT_EQ(st.Status.LinkedAt, "2026-05-01T10:00:00Z");
  VendraUnlinkReply gone = linker->Unlink(ctx::Context::Background());
  ASSERT_TRUE(gone.Err.ok()) << gone.Err.Message();
  EXPECT_TRUE(gone.Result.Removed);
  EXPECT_FALSE(gone.Result.Revoked);
  // A lower bound, as the earlier link attempt used this server too. The zero below covers both
  // the link and the unlink.
  EXPECT_GE(redirecting.requests().size(), 1u);
  EXPECT_EQ(elsewhere.hits.load(), 0);
}

TEST_F(VendraLinkTest, NoSecretsStoreLinksAndUnlinksNothing) {
  auto linker = NewVendraLinker(home_.zolvane_home(), []() -> Result<std::shared_ptr<vendrasource::Vault>> {
    return Error::New("secrets: the vault is locked");
  });
  bool opened = false;
  linker->SetOpenURL([&](const std::string&) { opened = true; });
  VendraLinkReply link = linker->Link(ctx::Context::Background());
  EXPECT_EQ(link.Err.Message(), "secrets: the vault is locked");
  EXPECT_EQ(link.Status.State, "not_linked");
  // The vault's error ends the link before the browser opens, so the user is not asked to approve
  // a link that could not be saved.
  EXPECT_FALSE(opened);
  VendraUnlinkReply unlink = linker->Unlink(ctx::Context::Background());
  EXPECT_EQ(unlink.Err.Message(), "secrets: the vault is locked");
  // Even on failure the result is filled in completely, with both flags false and a status that
  // names the next command.
  EXPECT_EQ(json::Compact(unlink.Result.ToJSON()),
            R"({"removed":false,"revoked":false,"status":{"state":"not_linked","next":"zv skills link"}})");
  EXPECT_EQ(oauth_.requests().size(), 0u);
}

}  // namespace
}  // namespace zv::api
