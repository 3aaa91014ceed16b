// One renewal of a rejected sign-in: renewed with the saved API key and run
// again; a session renewed meanwhile is used as it is; no key, no renewal.
#include "secrets/auth/reauth.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::auth {
namespace {

// A fake renewer that knows one good key, "zk-good", and has no refresh to offer. Both methods
// raise their counter before they decide, so a refused attempt is counted too, and a count of zero
// proves that a renewal was not even tried.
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

// The mark set by WithLoginRequired, not the wording, is what makes this failure worth a renewal.
// The plain "server error" used further down carries no mark and is returned after a single call.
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
  // An Error tests true when it holds a failure, so ASSERT_FALSE around a save means that the save
  // worked.
  ASSERT_FALSE(st.SaveCLI(WithToken("tok-old")));
  ASSERT_FALSE(st.SaveAPIKey("zk-good"));
  FakeRenewer renewer;
  std::vector<std::string> tokens;
  Error err = WithReauth(ctx::Context::Background(), renewer, st, [&](const std::string& t) {
    tokens.push_back(t);
    return t == "tok-new" ? Error{} : Unauthenticated();
  });
  EXPECT_FALSE(err) << err.Message();
  // The first run gets the saved "tok-old" and is refused, LoginAPIKey("zk-good") answers with
  // "tok-new", and the second run gets that token and succeeds.
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-old", "tok-new"}));
  EXPECT_EQ(renewer.logins, 1);
  // The renewed token must also reach the store; otherwise the next command would start from the
  // refused one again.
  EXPECT_EQ(st.Load().value().Token, "tok-new");

  // Still refused after the renewal: the second refusal is returned as is.
  Error again = WithReauth(ctx::Context::Background(), renewer, st,
                           [](const std::string&) { return Unauthenticated(); });
  EXPECT_TRUE(errors::LoginRequired(again));
  // The counter runs on from the first half: one login there and one here make 2. A third would
  // mean that the refusal after a renewal had started another renewal.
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
  // One call shows that the step is not repeated for an unmarked error, which matters for steps
  // that must not run twice.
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
    // Saving from inside the step changes the store after "tok-old" was read and before its
    // refusal is handled, which is the window this test is about.
    if (t == "tok-old") {
      // Another process renews while this call is refused.
      EXPECT_FALSE(st.SaveCLI(WithToken("tok-other")));
      return Unauthenticated();
    }
    return Error{};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-old", "tok-other"}));
  // The saved key is good, so a login would have worked. Zero logins shows that the store is read
  // again after the refusal, and a token that differs from the refused one is tried before the key
  // is used.
  EXPECT_EQ(renewer.logins, 0);
}

// A step that reads the slot's token itself, as the vault token source's
// does, and is refused while the token is not the accepted one.
struct SlotStep {
  // Held by value, with its own slot setting, so the step reads the slot its store was given and
  // sees whatever was last written there.
  Store st;
  std::string accepted;
  // Gets one entry for each run, so its size is the number of runs. A slot that can't be read is
  // recorded as an empty string.
  std::vector<std::string> seen;
  Error operator()() {
    auto s = st.Load();
    seen.push_back(s.ok() ? s->Token : "");
    if (s.ok() && s->Token == accepted) return {};
    // This refusal is marked by an auth code and not by WithLoginRequired, so the slot tests cover
    // the other way in which a step can report a rejected token.
    return Error::New("registry refused a vault token").WithAuthCode("not_authenticated");
  }
};

// Adds a refresh that works for "dev-rt" alone and hands out a new access token together with a
// new refresh token. The answer leaves out email and auth method, so a caller has to keep those
// from the saved session.
class DeviceRenewer : public FakeRenewer {
 public:
  Result<LoginResponse> Refresh(const ctx::Context&, std::string_view token) override {
    ++refreshes;
    if (token != "dev-rt")
      return Error::Typed("refused", HTTPError{401, "invalid_refresh_token", ""});
    LoginResponse r;
    r.AccessToken = "dev-at-2";
    r.RefreshToken = "dev-rt-2";
    r.SessionID = "dev-sid";
    r.DeviceID = device;
    return r;
  }
  std::string RegistryBaseURL() const override { return "https://registry.example.com"; }
  // Copied into each refresh answer. DeviceSession saves "dev-1", so any other value here makes
  // the answer name a device the session does not belong to.
  std::string device = "dev-1";
};

// Only the refresh token varies: "dev-rt" can be refreshed, another value is refused, and an empty
// one leaves nothing to refresh with.
Session DeviceSession(const std::string& refresh) {
  Session s;
  s.Token = "dev-at";
  s.RefreshToken = refresh;
  s.SessionID = "dev-sid";
  s.Email = "ada@example.com";
  s.AuthMethod = "api_key_device";
  s.RegistryURL = "https://registry.example.com";
  s.DeviceID = "dev-1";
  return s;
}

TEST(WithVaultReauth, RefreshesTheSyncSessionOrDropsIt) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  // A copy on the same path but fixed to the vault slot. WithVaultReauth is handed the unchanged
  // st, so it has to pick the vault slot itself.
  Store sync = st;
  sync.slot = Slot::kVault;
  const ctx::Context bg = ctx::Context::Background();

  ASSERT_FALSE(sync.Save(DeviceSession("dev-rt")));
  DeviceRenewer renewer;
  SlotStep step{sync, "dev-at-2"};
  // std::ref keeps the recorded tokens in this object; a step passed by value would fill the list
  // of a copy and leave step.seen empty.
  Error ok = WithVaultReauth(bg, renewer, st, std::ref(step));
  EXPECT_FALSE(ok) << ok.Message();
  EXPECT_EQ(step.seen, (std::vector<std::string>{"dev-at", "dev-at-2"}));
  const Session rotated = sync.Load().value();
  // The new refresh token has to replace the old one in the slot, while the email and auth method,
  // absent from the answer, must survive from the session saved before.
  EXPECT_EQ(rotated.RefreshToken, "dev-rt-2");
  EXPECT_EQ(rotated.Email, "ada@example.com");
  EXPECT_EQ(rotated.AuthMethod, "api_key_device");

  struct Case {
    const char* name;
    std::string refresh, answer_device;
  } cases[] = {
      {"refresh refused", "dev-rt-dead", "dev-1"},
      {"refresh names another device", "dev-rt", "dev-9"},
      {"nothing to refresh with", "", "dev-1"},
  };
  for (const Case& c : cases) {
    // Each case saves the session anew, because the case before it ended with the slot dropped.
    ASSERT_FALSE(sync.Save(DeviceSession(c.refresh)));
    renewer.device = c.answer_device;
    // No token in these cases equals "never", so the step would be refused however often it ran. A
    // single entry in seen therefore means that it was not run again.
    SlotStep refused{sync, "never"};
    Error err = WithVaultReauth(bg, renewer, st, std::ref(refused));
    EXPECT_TRUE(errors::Is(err, ErrSyncSignInExpired())) << c.name << ": " << err.Message();
    EXPECT_EQ(refused.seen.size(), 1u) << c.name;
    EXPECT_FALSE(sync.Load().ok()) << c.name << ": the dead sync session is dropped";
  }
}

TEST(WithReauthSlot, ACommandLineSessionThatCannotBeRenewed) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  Session email = WithToken("tok-old");
  email.AuthMethod = "email_otp";
  ASSERT_FALSE(st.SaveCLI(email));
  FakeRenewer renewer;
  SlotStep step{st, "never"};
  Error err = WithReauthSlot(ctx::Context::Background(), renewer, st, Slot::kCLI, std::ref(step));
  // The advice is put in front of the step's own error text, so the original reason stays readable
  // at the end.
  EXPECT_EQ(err.Message(),
            "auth: saved session cannot be renewed automatically; run 'zv login' again: registry "
            "refused a vault token");
  EXPECT_EQ(renewer.logins + renewer.refreshes, 0);

  // With a saved API key the command line signs in again and runs once more.
  ASSERT_FALSE(st.SaveAPIKey("zk-good"));
  SlotStep renewed{st, "tok-new"};
  Error ok = WithReauthSlot(ctx::Context::Background(), renewer, st, Slot::kCLI, std::ref(renewed));
  EXPECT_FALSE(ok) << ok.Message();
  // "tok-old" comes first because the failed renewal above left the command-line session in place,
  // unlike a vault session, which is dropped when it can't be refreshed.
  EXPECT_EQ(renewed.seen, (std::vector<std::string>{"tok-old", "tok-new"}));
  EXPECT_EQ(renewer.logins, 1);
}

}  // namespace
}  // namespace zv::auth
