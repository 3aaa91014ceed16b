#include "gui/dashboardroutes/accountroutes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/vendrasource/link_fixture.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "secrets/auth/store.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

using testing::Req;
using testing::Serve;
using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;
namespace ds = dashboardserver;
namespace lf = zv::vendrasource::linkfixture;

// The default answer of the account service. Its accessToken must turn up as the stored session's
// token, and its email and authMethod in the route's reply. It holds no createdAt, so the time in
// that reply has another source.
const char kSignedIn[] =
    R"({"accessToken":"tok-1","user":{"email":"ada@example.test"},"authMethod":"api_key"})";

// The routes over an account service stand-in that answers what the test
// sets, and a linker whose credential stays in memory.
struct AccountRoutes {
  // Declared first because the constructor builds its paths from it, and so destroyed last, after
  // the linker and the mux that were given those paths.
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  lf::OAuthStandin oauth;
  std::shared_ptr<lf::MemoryVault> vault = std::make_shared<lf::MemoryVault>();
  // Held by the service callback and by Answer, so an answer is not swapped while it is being
  // copied out.
  std::mutex mu;
  StandinResponse answer{200, "application/json", kSignedIn};
  std::vector<StandinRequest> seen;
  // Must stay below mu, answer and seen: the callback uses them, so they have to be built before
  // the service starts and destroyed after it has gone.
  RegistryStandin service{[this](const StandinRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return answer;
  }};
  std::shared_ptr<api::VendraLinker> linker;
  ds::Mux mux;

  AccountRoutes() {
    env.Set("ZOLVANE_REGISTRY_URL", service.url());
    env.Set("ZOLVANE_OAUTH_ISSUER", oauth.issuer);
    std::filesystem::create_directories(home.zolvane_home());
    // The callback hands out the fixture's own vault, so a test can look into the same object the
    // linker writes to.
    linker = api::NewVendraLinker(home.zolvane_home(),
                                  [this]() -> Result<std::shared_ptr<vendrasource::Vault>> {
                                    return std::shared_ptr<vendrasource::Vault>(vault);
                                  });
    ds::Config cfg;
    cfg.ZolvaneHome = home.zolvane_home();
    RegisterAccountRoutes(mux, cfg, linker);
  }
  void Answer(StandinResponse r) {
    std::lock_guard lock(mu);
    answer = std::move(r);
  }
  // Both slots live in the same session.json, so a store for one slot rewrites a file that also
  // carries the other.
  auth::Store Slot(auth::Slot slot) const {
    return auth::Store{home.zolvane_home() + "/auth/session.json", slot, false};
  }
  // A missing file reads as empty text, so callers can compare before and after without first
  // asking whether anything was stored.
  std::string SessionDocument() const {
    const std::string p = home.zolvane_home() + "/auth/session.json";
    return std::filesystem::exists(p) ? zv::testing::ReadFile(p) : "";
  }
};

TEST(AccountRoutes, AnAPIKeySignInIsStoredInTheCommandLinesSlot) {
  AccountRoutes f;
  // The spaces around the key and the unknown field are deliberate: the spaces must survive to the
  // service, while extra must be dropped, which the exact body below checks.
  auto w = Serve(f.mux, Req("POST", "/api/account/login/api-key", R"({"apiKey":" zk_1 ","extra":1})"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const json::Value d = w.JSON();
  EXPECT_TRUE(d.Get("authenticated")->as_bool());
  EXPECT_EQ(d.GetString("email"), "ada@example.test");
  EXPECT_EQ(d.GetString("authMethod"), "api_key");
  // Twenty characters is a UTC time in whole seconds, such as 2026-01-02T03:04:05Z: ten for the
  // date, T, eight for the time, Z.
  ASSERT_EQ(d.GetString("createdAt").size(), 20u);
  EXPECT_EQ(d.GetString("createdAt").back(), 'Z');
  // The key goes as sent and is not kept; the session is.
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].body, R"({"apiKey":" zk_1 "})");
  Result<auth::Session> cli = f.Slot(auth::Slot::kCLI).Load();
  ASSERT_TRUE(cli.ok()) << cli.error().Message();
  EXPECT_EQ(cli->Token, "tok-1");
  EXPECT_EQ(cli->RegistryURL, f.service.url());
  // Searched without the surrounding spaces, so a trimmed copy of the key would be found as well
  // as an untouched one.
  EXPECT_EQ(f.SessionDocument().find("zk_1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(f.Slot(auth::Slot::kCLI).APIKeyPath()));
}

TEST(AccountRoutes, RefusedSignInsLeaveTheSessionAsItWas) {
  AccountRoutes f;
  // A real sign-in comes first, so that the refusals below have a session they could damage.
  ASSERT_EQ(Serve(f.mux, Req("POST", "/api/account/login/api-key", R"({"apiKey":"k"})")).Status(), 200);
  const std::string before = f.SessionDocument();
  ds::Request cross = Req("POST", "/api/account/login/api-key", R"({"apiKey":"k"})");
  cross.Header.Set("Sec-Fetch-Site", "cross-site");
  struct Case {
    std::string name;
    ds::Request request;
    StandinResponse answer;
    int status;
    std::string error;  // prefix
  };
  // The padding alone is 4 << 20 = 4194304 bytes, and the JSON around it adds 23, so that body is
  // valid JSON just past 4 MiB. A 401 from the account service comes out as 502 with the service's
  // message kept, while a 200 without a token is a 500.
  const std::vector<Case> cases = {
      {"not json", Req("POST", "/api/account/login/api-key", "{"), {}, 400, "invalid JSON body"},
      {"key not text", Req("POST", "/api/account/login/api-key", R"({"apiKey":5})"), {}, 400,
       "invalid JSON body"},
      {"over 4 MiB", Req("POST", "/api/account/login/api-key",
                         R"({"apiKey":"k","pad":")" + std::string(4 << 20, 'p') + R"("})"),
       {}, 400, "invalid JSON body"},
      {"no key", Req("POST", "/api/account/login/api-key", "{}"), {}, 400, "apiKey is required"},
      {"empty key", Req("POST", "/api/account/login/api-key", R"({"apiKey":""})"), {}, 400,
       "apiKey is required"},
      {"cross site", cross, {}, 403, ""},
      {"refused", Req("POST", "/api/account/login/api-key", R"({"apiKey":"bad"})"),
       {401, "application/json", R"({"code":"invalid_api_key","message":"bad key"})"}, 502,
       "auth: account service answered HTTP 401: bad key"},
      // The reply holds no session to store.
      {"no token", Req("POST", "/api/account/login/api-key", R"({"apiKey":"k2"})"),
       {200, "application/json", R"({"authMethod":"api_key"})"}, 500,
       "auth: login response did not include an access token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.Answer(c.answer);
    auto w = Serve(f.mux, c.request);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    // rfind with position 0 is a starts-with test. The cross-site case has an empty prefix, which
    // matches anything, so the next check asks for some text at least.
    EXPECT_EQ(w.Error().rfind(c.error, 0), 0u) << w.Error();
    EXPECT_FALSE(w.Error().empty());
    // Compared after each case, so a refusal that cleared or partly rewrote the file fails under
    // its own trace name.
    EXPECT_EQ(f.SessionDocument(), before);
  }
}

TEST(AccountRoutes, SignOutEmptiesOnlyTheCommandLinesSlot) {
  AccountRoutes f;
  // Signing out with no session stored is not an error; it answers 200 like a real sign-out.
  auto nobody = Serve(f.mux, Req("POST", "/api/account/logout", "{}"));
  EXPECT_EQ(nobody.Status(), 200);
  EXPECT_EQ(nobody.Body().find(R"({"authenticated":false})"), 0u) << nobody.Body();

  // The app slot is filled directly through the store, the command line's through the route, so
  // the sign-out meets a file with both sessions in it.
  auth::Session window;
  window.Token = "app-tok";
  window.RegistryURL = f.service.url();
  ASSERT_TRUE(f.Slot(auth::Slot::kApp).Save(window).ok());
  ASSERT_EQ(Serve(f.mux, Req("POST", "/api/account/login/api-key", R"({"apiKey":"k"})")).Status(), 200);
  auto out = Serve(f.mux, Req("POST", "/api/account/logout", "{}"));
  EXPECT_EQ(out.Status(), 200);
  EXPECT_FALSE(out.JSON().Get("authenticated")->as_bool());
  // An emptied slot shows as a failed Load, not as a session with an empty token.
  EXPECT_FALSE(f.Slot(auth::Slot::kCLI).Load().ok());
  EXPECT_EQ(f.Slot(auth::Slot::kApp).Load().value().Token, "app-tok");
}

TEST(AccountRoutes, WrongMethodsGetTheTextForm) {
  AccountRoutes f;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/account/login/api-key"},
           {"GET", "/api/account/logout"},
           {"POST", "/api/account/vendra-link"},
           {"GET", "/api/account/vendra-link/link"},
           {"DELETE", "/api/account/vendra-link/unlink"}}) {
    auto w = Serve(f.mux, Req(method, path));
    EXPECT_EQ(w.Status(), 405) << method << " " << path;
    EXPECT_EQ(w.Error(), "method not allowed") << w.Body();
    EXPECT_EQ(w.Header().Get("Content-Type").rfind("text/plain", 0), 0u);
  }
  // None of the wrong methods got as far as the account service.
  EXPECT_TRUE(f.seen.empty());
}

TEST(AccountRoutes, ASecondLinkWhileTheFirstWaitsIs502AtOnce) {
  AccountRoutes f;
  auto never = Serve(f.mux, Req("GET", "/api/account/vendra-link"));
  EXPECT_EQ(never.Status(), 200);
  EXPECT_EQ(never.JSON().GetString("state"), "not_linked");

  testing::Recorder second, meanwhile;
  // Runs while the first link request is still being served, which is the one moment when a second
  // link can collide with it. It must be set before that request is made.
  f.linker->SetOpenURL([&](const std::string& url) {
    // The browser is out: another link is refused, the status still answers.
    ds::Request again = Req("POST", "/api/account/vendra-link/link", "{}");
    f.mux.Serve(again, second);
    ds::Request status = Req("GET", "/api/account/vendra-link");
    f.mux.Serve(status, meanwhile);
    auto q = lf::QueryOf(url);
    // Plays the browser's return. The state from the opened URL has to be echoed, since OAuth uses
    // it to match the return to the waiting request; without this visit the first link would go on
    // waiting.
    lf::Visit(q["redirect_uri"] + "?code=good-code&state=" + q["state"]);
  });
  auto first = Serve(f.mux, Req("POST", "/api/account/vendra-link/link", "{}"));
  ASSERT_EQ(first.Status(), 200) << first.Body();
  EXPECT_EQ(first.JSON().GetString("state"), "linked");
  EXPECT_EQ(second.Status(), 502);
  EXPECT_EQ(second.Error(), "a Vendra link is already waiting for your browser");
  EXPECT_EQ(meanwhile.Status(), 200);
  EXPECT_EQ(meanwhile.JSON().GetString("state"), "not_linked");

  auto gone = Serve(f.mux, Req("POST", "/api/account/vendra-link/unlink", "{}"));
  ASSERT_EQ(gone.Status(), 200) << gone.Body();
  EXPECT_TRUE(gone.JSON().Get("removed")->as_bool());
  EXPECT_EQ(gone.JSON().Get("status")->GetString("state"), "not_linked");
  // Unlinking must also take the credential out of the vault, not just change the reported state.
  EXPECT_FALSE(f.vault->Value("VENDRA_LINK").has_value());
}

}  // namespace
}  // namespace zv::dashboardroutes
