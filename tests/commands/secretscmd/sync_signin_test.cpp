// The sign-in checks of the sync commands: when a step-up could follow,
// and what fails without asking.
#include "commands/secretscmd/sync_signin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/flags/flags.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/auth/store.h"
#include "secrets/zvvhttp/errors.h"
#include "support/otp_standin.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

class StepUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = StepUp();
    // No step-up here reaches the account service: every request is an
    // unknown route.
    registry_ = std::make_unique<testing::RegistryStandin>([](const testing::StandinRequest&) {
      return testing::StandinResponse{404, "application/json", "{}"};
    });
    StepUp().otpClient = [this](const std::string&) {
      auth::Client c;
      c.BaseURL = registry_->url();
      return c;
    };
    auto st = auth::DefaultStore();
    ASSERT_TRUE(st.ok());
    store = *st;
  }
  void TearDown() override { StepUp() = saved_; }

  auth::Session Signed(const std::string& email, const std::string& method, const std::string& sid) {
    return testing::SignedSession(email, method, sid, registry_->url());
  }

  testing::ScopedHome home_;
  std::unique_ptr<testing::RegistryStandin> registry_;
  auth::Store store;

 private:
  StepUpOps saved_;
};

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
