// One renewal of a rejected sign-in: renewed with the saved API key and run
// again; a session renewed meanwhile is used as it is; no key, no renewal.
#include "runtime/auth/reauth.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::auth {
namespace {

class FakeRenewer : public Renewer {
 public:
  Result<LoginResponse> LoginAPIKey(const ctx::Context&, std::string_view key) override {
    ++logins;
    if (key != "zk-good") return Error::New("bad key");
    LoginResponse r;
    r.AccessToken = "tok-new";
    r.AuthMethod = "api_key";
    return r;
  }
  Result<LoginResponse> Refresh(const ctx::Context&, std::string_view) override {
    ++refreshes;
    return Error::New("no refresh");
  }
  int logins = 0, refreshes = 0;
};

Error Unauthenticated() { return Error::New("registry answered 401").WithLoginRequired(); }

Session WithToken(const std::string& token) {
  Session s;
  s.Token = token;
  s.AuthMethod = "api_key";
  return s;
}

TEST(WithReauth, RenewsOnceWithTheSavedKey) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  ASSERT_FALSE(st.SaveCLI(WithToken("tok-old")));
  ASSERT_FALSE(st.SaveAPIKey("zk-good"));
  FakeRenewer renewer;
  std::vector<std::string> tokens;
  Error err = WithReauth(ctx::Context::Background(), renewer, st, [&](const std::string& t) {
    tokens.push_back(t);
    return t == "tok-new" ? Error{} : Unauthenticated();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-old", "tok-new"}));
  EXPECT_EQ(renewer.logins, 1);
  EXPECT_EQ(st.Load().value().Token, "tok-new");

  // Still refused after the renewal: the second refusal is returned as is.
  Error again = WithReauth(ctx::Context::Background(), renewer, st,
                           [](const std::string&) { return Unauthenticated(); });
  EXPECT_TRUE(errors::LoginRequired(again));
  EXPECT_EQ(renewer.logins, 2);
}

TEST(WithReauth, OtherFailuresAndNothingToRenewWith) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  ASSERT_FALSE(st.SaveCLI(WithToken("tok-old")));
  FakeRenewer renewer;
  int calls = 0;
  Error other = WithReauth(ctx::Context::Background(), renewer, st, [&](const std::string&) {
    ++calls;
    return Error::New("server error");
  });
  EXPECT_EQ(other.Message(), "server error");
  EXPECT_EQ(calls, 1);
  // No API key and no refresh token: the refusal stands, nothing is renewed.
  Error refused = WithReauth(ctx::Context::Background(), renewer, st,
                             [](const std::string&) { return Unauthenticated(); });
  EXPECT_TRUE(errors::LoginRequired(refused));
  EXPECT_EQ(renewer.logins + renewer.refreshes, 0);
}

TEST(WithReauth, ASessionRenewedMeanwhileIsUsed) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  ASSERT_FALSE(st.SaveCLI(WithToken("tok-old")));
  ASSERT_FALSE(st.SaveAPIKey("zk-good"));
  FakeRenewer renewer;
  std::vector<std::string> tokens;
  Error err = WithReauth(ctx::Context::Background(), renewer, st, [&](const std::string& t) {
    tokens.push_back(t);
    if (t == "tok-old") {
      // Another process renews while this call is refused.
      EXPECT_FALSE(st.SaveCLI(WithToken("tok-other")));
      return Unauthenticated();
    }
    return Error{};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-old", "tok-other"}));
  EXPECT_EQ(renewer.logins, 0);
}

}  // namespace
}  // namespace zv::auth
