/*
 * Tests e-mail sign-in, revoking and renewing a session, and the reason given for a failed
 * sign-in. LoginEmail has a code mailed, asks the prompt for it, has it verified and only then
 * saves the session. The server is local and records its requests, so a refusal can be shown to
 * have sent nothing. Calls that return a bare Error test true on failure, so EXPECT_FALSE on them
 * means success.
 */
#include "secrets/auth/client.h"
#include "secrets/auth/reauth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/fsutil/errors.h"
#include "platform/httpx/httpx.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::auth {
namespace {

TEST(FailureReason, ClassifiesSignInFailures) {
  auto http = [](int status, std::string code) {
    return Error::Typed("auth: account service answered", HTTPError{status, std::move(code), ""});
  };
  const Error network = Error::Wrapping("POST x: dial: connection refused", {httpx::ErrNetwork()});
  struct Case {
    Error err;
    bool had_session;
    std::string want;
  };
  // An empty reason means none applies, as for a cancellation, even a wrapped one, or a 403. A
  // reason already attached to the error is passed on. A plain 401 with a session means it
  // expired, and the 401 without one means not logged in, but invalid_api_key gets no reason even
  // though it is a 401.
  const std::vector<Case> cases = {
      {Error(), true, ""},
      {Errorf("wrapped: {}", errors::ErrCanceled()), true, ""},
      {Error::New("x").WithAuthReason("vault_locked"), false, "vault_locked"},
      {http(503, ""), true, "network_unavailable"},
      {network, false, "network_unavailable"},
      {http(401, ""), true, "session_expired"},
      {http(401, "refresh_token_expired"), false, "not_logged_in"},
      {http(401, "invalid_api_key"), true, ""},
      {http(403, ""), true, ""},
      {Error::New("something else"), true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureReason(c.err, c.had_session), c.want) << c.err.Message();
  }
}

// The account service's e-mail sign-in: a code is mailed on start, and only
// "424242" for dev@example.com verifies.
zv::testing::StandinResponse OTPService(const zv::testing::StandinRequest& req) {
  // Anything but a POST with a JSON body gets 400 and an unknown path 404, so a client using the
  // wrong route or format fails at once.
  auto body = json::Decode(req.body);
  if (req.method != "POST" || !body.ok()) return {400, "text/plain", ""};
  if (req.path == kOTPStartPath) return {200, "application/json", "{}"};
  if (req.path != kOTPVerifyPath) return {404, "text/plain", ""};
  // The text sits inside a nested error object, and LoginEmail has to bring it out into its own
  // message.
  if (body->GetString("email") != "dev@example.com" || body->GetString("code") != "424242")
    return {401, "application/json",
            R"({"error":{"code":"invalid_code","message":"code not recognised"}})"};
  return {200, "application/json",
          R"({"schemaVersion":"1","accessToken":"tok-mail","refreshToken":"ref-mail",)"
          R"("accessTokenExpiresAt":"2031-01-01T00:00:00Z",)"
          R"("refreshTokenExpiresAt":"2031-02-01T00:00:00Z","deviceId":"dev-1",)"
          R"("sessionId":"ses-9","user":{"email":"dev@example.com"}})"};
}

TEST(RevokeSession, PostsWithTheSessionsToken) {
  zv::testing::RegistryStandin svc([](const zv::testing::StandinRequest& req) {
    return zv::testing::StandinResponse{req.Header("authorization") == "Bearer dev-at" ? 200 : 401,
                                        "application/json", "{}"};
  });
  Session s;
  s.Token = "dev-at";
  const Client c{svc.url()};
  EXPECT_FALSE(c.RevokeSession(ctx::Context::Background(), s));
  // Only the session changes, not the client, so the 401 shows that the token is taken from the
  // session passed in.
  s.Token = "other";
  EXPECT_TRUE(c.RevokeSession(ctx::Context::Background(), s));
  // As a renewer the outcome is ignored.
  ClientRenewer renewer(c);
  // The server refuses this token again, and the request is still sent: it is the third one
  // counted below.
  renewer.RevokeSession(ctx::Context::Background(), s);
  ASSERT_EQ(svc.requests().size(), 3u);
  EXPECT_EQ(svc.requests()[0].method, "POST");
  EXPECT_EQ(svc.requests()[0].path, "/api/zolvane/auth/sessions/current/revoke");
}

// The refresh token is a credential: with no agreed refresh route it must
// never leave the machine.
TEST(Refresh, RefusesWithoutSendingTheRefreshToken) {
  // The server would answer with fresh tokens, so the failure below can only come from the client
  // refusing.
  zv::testing::RegistryStandin svc([](const zv::testing::StandinRequest&) {
    return zv::testing::StandinResponse{200, "application/json",
                                        R"({"accessToken":"at-2","refreshToken":"rt-2"})"};
  });
  Client c;
  c.BaseURL = svc.url();
  ClientRenewer renewer(c);
  auto got = renewer.Refresh(ctx::Context::Background(), "rt-1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "auth: this session cannot be renewed without a saved API key; sign in again");
  EXPECT_TRUE(svc.requests().empty());
}

TEST(LoginEmail, MailsACodeThenSavesTheVerifiedSession) {
  zv::testing::ScopedHome home;
  zv::testing::RegistryStandin svc(OTPService);
  Store st = DefaultStore().value();
  ASSERT_FALSE(st.SaveAPIKey("zk-old"));
  std::vector<std::string> order;
  // The address and the code both arrive with stray spaces and a newline, and the request bodies
  // checked below must hold them trimmed.
  auto s = LoginEmail(
      ctx::Context::Background(), st, "  dev@example.com \n",
      [&]() -> Result<std::string> {
        order.push_back("prompt");
        return std::string(" 424242\n");
      },
      svc.url(), [&] { order.push_back("sent"); });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The notice that the code was sent comes before the prompt, so the user knows to look for the
  // mail when asked.
  EXPECT_EQ(order, (std::vector<std::string>{"sent", "prompt"}));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, kOTPStartPath);
  // The body is compared as text, so the order and spacing of its members count too.
  EXPECT_EQ(reqs[0].body, R"({"email":"dev@example.com"})");
  EXPECT_EQ(reqs[1].body, R"({"email":"dev@example.com","code":"424242"})");
  auto saved = st.LoadCLI();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Token, "tok-mail");
  EXPECT_EQ(saved->RefreshToken, "ref-mail");
  EXPECT_EQ(saved->AuthMethod, "email_otp");
  EXPECT_EQ(saved->RegistryURL, svc.url());
  // The old key belonged to an API-key sign-in and must not renew this one.
  EXPECT_TRUE(fsutil::IsNotExist(st.LoadAPIKey().error()));
}

// The cases share one store and one server, so a session saved by one would also break the check
// in those after it. A blank address or a missing prompt is caught before any request, which means
// no code is mailed that nobody could enter. A wrong code takes two requests, start and verify; a
// blank code or a failing prompt stops after the first.
TEST(LoginEmail, FailuresSaveNothing) {
  zv::testing::ScopedHome home;
  zv::testing::RegistryStandin svc(OTPService);
  Store st = DefaultStore().value();
  const CodePrompt wrong = []() -> Result<std::string> { return std::string("111111"); };
  const CodePrompt blank = []() -> Result<std::string> { return std::string("  \n"); };
  const CodePrompt fails = []() -> Result<std::string> { return Error::New("tty closed"); };
  struct Case {
    std::string email;
    CodePrompt prompt;
    std::string want;
    size_t requests;
  } cases[] = {
      {" ", wrong, "login: email is required", 0},
      {"dev@example.com", nullptr, "login: OTP prompt is required", 0},
      {"dev@example.com", wrong, "code not recognised", 2},
      {"dev@example.com", blank, "check that dev@example.com is your account address", 1},
      {"dev@example.com", fails, "tty closed", 1},
  };
  // The server keeps the requests of earlier cases, so each count is a difference. The running
  // total goes 0, 0, 2, 3, 4.
  size_t seen = 0;
  for (const Case& c : cases) {
    bool sent = false;
    auto s = LoginEmail(ctx::Context::Background(), st, c.email, c.prompt, svc.url(),
                        [&] { sent = true; });
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
    EXPECT_EQ(sent, c.requests > 0) << c.want;
    EXPECT_EQ(svc.requests().size() - seen, c.requests) << c.want;
    seen = svc.requests().size();
    // The error must be that the session file does not exist; another read error would not prove
    // that nothing was saved.
    EXPECT_TRUE(fsutil::IsNotExist(st.LoadCLI().error())) << c.want;
  }
}

}  // namespace
}  // namespace zv::auth
