// The email step-up against a stand-in account service: what it saves into
// the vault slot, what it revokes, and what it refuses.
#include "commands/secretscmd/sync_signin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/json.h"
#include "cli/flags/flags.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/auth/store.h"
#include "secrets/zvvhttp/errors.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

class StepUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = StepUp();
    registry_ = std::make_unique<testing::RegistryStandin>([this](const testing::StandinRequest& r) {
      return Serve(r);
    });
    StepUp().otpClient = [this](const std::string&) {
      auth::Client c;
      c.BaseURL = registry_->url();
      return c;
    };
    StepUp().revoke = [this](const ctx::Context&, const std::string&, const auth::Session& s) {
      revoked.push_back(s.SessionID);
    };
    auto st = auth::DefaultStore();
    ASSERT_TRUE(st.ok());
    store = *st;
  }
  void TearDown() override { StepUp() = saved_; }

  testing::StandinResponse Serve(const testing::StandinRequest& r) {
    if (r.path == auth::kOTPStartPath) return {200, "application/json", "{}"};
    if (r.path == auth::kOTPVerifyPath) {
      json::Object user;
      user.Set("email", codeSignsIn);
      json::Object o;
      o.Set("accessToken", "tok-new");
      o.Set("refreshToken", "ref-new");
      o.Set("sessionId", "sid-new");
      o.Set("deviceId", "dev-1");
      o.Set("accessTokenExpiresAt", "2099-01-01T00:00:00Z");
      o.Set("refreshTokenExpiresAt", "2099-02-01T00:00:00Z");
      o.Set("authMethod", "email_otp");
      o.Set("user", std::move(user));
      return {200, "application/json", json::Compact(o)};
    }
    return {404, "application/json", "{}"};
  }

  auth::Session Signed(const std::string& email, const std::string& method, const std::string& sid) {
    auth::Session s;
    s.Token = "tok-" + sid;
    s.SessionID = sid;
    s.Email = email;
    s.AuthMethod = method;
    s.RegistryURL = registry_->url();
    return s;
  }

  testing::ScopedHome home_;
  std::unique_ptr<testing::RegistryStandin> registry_;
  auth::Store store;
  std::string codeSignsIn = "ada@example.com";
  std::vector<std::string> revoked;

 private:
  StepUpOps saved_;
};

TEST_F(StepUpTest, SavesASameAccountEmailSignInAndRevokesAReplacedDeviceSession) {
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  auth::Store vault = store;
  vault.slot = auth::Slot::kVault;
  ASSERT_FALSE(vault.Save(Signed("ada@example.com", "api_key_device", "sid-dev")));
  auto sent = SendStepUpCode(ctx::Context::Background(), StepUpCodes(), store, registry_->url());
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_EQ(*sent, "ada@example.com");
  Error e = SaveStepUpCode(ctx::Context::Background(), StepUpCodes(), store, registry_->url(), " 123456 \n");
  ASSERT_FALSE(e) << e.Message();
  auto now = store.LoadVault();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->SessionID, "sid-new");
  EXPECT_EQ(now->AuthMethod, "email_otp");
  EXPECT_EQ(store.LoadCLI()->SessionID, "sid-cli");  // the command line's sign-in stays
  EXPECT_EQ(revoked, std::vector<std::string>{"sid-dev"});
}

TEST_F(StepUpTest, ACodeForAnotherAddressLeavesTheSlotUnchanged) {
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  codeSignsIn = "mallory@example.com";
  Error e = SaveStepUpCode(ctx::Context::Background(), StepUpCodes(), store, registry_->url(), "123456");
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, zvvhttp::ErrIdentityMismatch()));
  EXPECT_NE(e.Message().find(": the code signed in mallory@example.com, but this device is signed "
                             "in as ada@example.com"),
            std::string::npos)
      << e.Message();
  EXPECT_FALSE(store.LoadVault().ok());
  EXPECT_TRUE(revoked.empty());
}

TEST_F(StepUpTest, RefusalsBeforeAnythingIsSent) {
  ASSERT_FALSE(store.SaveCLI(Signed("  ", "api_key", "sid-cli")));
  auto sent = SendStepUpCode(ctx::Context::Background(), StepUpCodes(), store, registry_->url());
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().Message().find("(the current sign-in names no email address)"),
            std::string::npos);
  EXPECT_TRUE(registry_->requests().empty());
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  Error blank = SaveStepUpCode(ctx::Context::Background(), StepUpCodes(), store, registry_->url(), "   ");
  EXPECT_EQ(blank.Message(), "no sign-in code was entered");
}

TEST_F(StepUpTest, WithoutACodeServiceNothingIsSentOrSaved) {
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  StepUpCodeServices none = StepUpCodes();
  none.OTPClient = {};
  auto sent = SendStepUpCode(ctx::Context::Background(), none, store, registry_->url());
  EXPECT_FALSE(sent.ok());
  Error saved = SaveStepUpCode(ctx::Context::Background(), none, store, registry_->url(), "123456");
  EXPECT_TRUE(saved);
  EXPECT_TRUE(registry_->requests().empty());
  EXPECT_FALSE(store.LoadVault().ok());
  EXPECT_TRUE(revoked.empty());
}

TEST(ReadOTPCode, LinesBlankAndEndOfInput) {
  struct Case {
    std::string input;
    const char* code;
    const char* error;
  };
  const Case cases[] = {{" 123456 \nrest", "123456", nullptr},
                        {"\n", nullptr, "no sign-in code was entered"},
                        {"", nullptr, "read the sign-in code: unexpected EOF"},
                        {"654321", "654321", nullptr}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    auto got = ReadOTPCode(fds[0]);
    ::close(fds[0]);
    if (c.code) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.code);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}


TEST_F(StepUpTest, AnAPIKeySignInIsCheckedForItsVaultScopeOnlyWhereAStepUpCouldFollow) {
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  ASSERT_FALSE(store.SaveAPIKey("zv_key_123"));
  int checks = 0;
  StepUp().checkAPIKeyScope = [&](const ctx::Context&, const std::string&, const std::string& key) {
    ++checks;
    EXPECT_EQ(key, "zv_key_123");
    return Error{};
  };
  cmdtree::Command cmd("now", "");
  flags::RegisterUniversal(cmd);
  io::StringWriter err;
  cmd.SetErr(&err);
  ASSERT_FALSE(cmd.Flags().Set("json", "true"));
  StepUp().isTerminal = [] { return true; };
  // --json: no step-up is possible, so the engine enrols from the key.
  EXPECT_FALSE(EnsureSyncSignIn(cmd, registry_->url()));
  EXPECT_EQ(checks, 0);
  ASSERT_FALSE(cmd.Flags().Set("json", "false"));
  EXPECT_FALSE(EnsureSyncSignIn(cmd, registry_->url()));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(err.str(), "");
  // The recovery path needs an email sign-in: without a terminal it says so.
  StepUp().isTerminal = [] { return false; };
  EXPECT_TRUE(errors::Is(EnsureRecoverySignIn(cmd, registry_->url()),
                         zvvhttp::ErrRecoveryNeedsEmailSignIn()));
}

TEST_F(StepUpTest, NoSignInAtAllFailsWithoutAsking) {
  cmdtree::Command cmd("now", "");
  flags::RegisterUniversal(cmd);
  StepUp().isTerminal = [] { return false; };
  Error e = EnsureSyncSignIn(cmd, registry_->url());
  ASSERT_TRUE(e);
  EXPECT_TRUE(registry_->requests().empty());
  Error r = EnsureRecoverySignIn(cmd, registry_->url());
  ASSERT_TRUE(r);
  EXPECT_FALSE(errors::Is(r, zvvhttp::ErrRecoveryNeedsEmailSignIn())) << r.Message();
}

}  // namespace
}  // namespace zv::secretscmd
