// The email step-up's code exchange against a stand-in account service:
// what it saves into the vault slot, what it revokes, and what it refuses.
#include "secrets/secretsync/stepup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "secrets/auth/store.h"
#include "secrets/zvvhttp/errors.h"
#include "support/otp_standin.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

// Sets up the step-up with a local registry and a recorder for revocations. The callbacks capture
// this and read codeSignsIn when they run, so a test can change the address after SetUp.
class StepUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_unique<testing::RegistryStandin>([this](const testing::StandinRequest& r) {
      return testing::OTPSignIn(r, codeSignsIn);
    });
    services_.OTPClient = [this](const std::string&) {
      auth::Client c;
      c.BaseURL = registry_->url();
      return c;
    };
    // Notes the session id and sends nothing, so a revocation shows up in revoked and not among
    // the registry's requests.
    services_.Revoke = [this](const ctx::Context&, const std::string&, const auth::Session& s) {
      revoked.push_back(s.SessionID);
    };
    auto st = auth::DefaultStore();
    ASSERT_TRUE(st.ok());
    store = *st;
  }

  auth::Session Signed(const std::string& email, const std::string& method, const std::string& sid) {
    return testing::SignedSession(email, method, sid, registry_->url());
  }

  testing::ScopedHome home_;
  std::unique_ptr<testing::RegistryStandin> registry_;
  auth::Store store;
  std::string codeSignsIn = "ada@example.com";
  std::vector<std::string> revoked;
  StepUpCodeServices services_;
};

TEST_F(StepUpTest, SavesASameAccountEmailSignInAndRevokesAReplacedDeviceSession) {
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  auth::Store vault = store;
  // A copy with another slot: Save on it writes the vault session, while store goes on reading and
  // writing the command line's.
  vault.slot = auth::Slot::kVault;
  ASSERT_FALSE(vault.Save(Signed("ada@example.com", "api_key_device", "sid-dev")));
  auto sent = SendStepUpCode(ctx::Context::Background(), services_, store, registry_->url());
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_EQ(*sent, "ada@example.com");
  // The spaces and line break around the code must be trimmed, as they would come with pasted or
  // piped input.
  Error e = SaveStepUpCode(ctx::Context::Background(), services_, store, registry_->url(), " 123456 \n");
  ASSERT_FALSE(e) << e.Message();
  auto now = store.LoadVault();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->SessionID, "sid-new");
  EXPECT_EQ(now->AuthMethod, "email_otp");
  EXPECT_EQ(store.LoadCLI()->SessionID, "sid-cli");  // the command line's sign-in stays
  // Only the session that was replaced in the vault slot is revoked; sid-cli is still in use.
  EXPECT_EQ(revoked, std::vector<std::string>{"sid-dev"});
}

TEST_F(StepUpTest, ACodeForAnotherAddressLeavesTheSlotUnchanged) {
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  // The exchange itself succeeds, but for another address than the command line's sign-in, so the
  // refusal has to come before anything is saved.
  codeSignsIn = "mallory@example.com";
  Error e = SaveStepUpCode(ctx::Context::Background(), services_, store, registry_->url(), "123456");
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
  // An address of blanks alone counts as none, and this must be found before a request goes out.
  ASSERT_FALSE(store.SaveCLI(Signed("  ", "api_key", "sid-cli")));
  auto sent = SendStepUpCode(ctx::Context::Background(), services_, store, registry_->url());
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().Message().find("(the current sign-in names no email address)"),
            std::string::npos);
  EXPECT_TRUE(registry_->requests().empty());
  // Gives the sign-in a usable address, so the blank code is the one remaining reason to refuse.
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  Error blank = SaveStepUpCode(ctx::Context::Background(), services_, store, registry_->url(), "   ");
  EXPECT_EQ(blank.Message(), "no sign-in code was entered");
}

TEST_F(StepUpTest, WithoutACodeServiceNothingIsSentOrSaved) {
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  StepUpCodeServices none = services_;
  // Cleared on a copy, leaving the fixture's services as they were. Both sending and saving must
  // report an error here, before any request, save or revocation.
  none.OTPClient = {};
  auto sent = SendStepUpCode(ctx::Context::Background(), none, store, registry_->url());
  EXPECT_FALSE(sent.ok());
  Error saved = SaveStepUpCode(ctx::Context::Background(), none, store, registry_->url(), "123456");
  EXPECT_TRUE(saved);
  EXPECT_TRUE(registry_->requests().empty());
  EXPECT_FALSE(store.LoadVault().ok());
  EXPECT_TRUE(revoked.empty());
}

}  // namespace
}  // namespace zv::secretsync
