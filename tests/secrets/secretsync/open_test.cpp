// The engine opening over what the command supplies: each unset member of
// the request refuses before anything it would guard is touched, and a
// full request opens the engine of a seeded home.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "secrets/secrets/resolver.h"
#include "secrets/secrets/vault.h"
#include "secrets/secretsync/open.h"
#include "secrets/secretsync/syncerror.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

constexpr const char* kFilePassphrase = "file backend passphrase";

// SetUp makes the vault file for real: InitVault runs under the passphrase held in cache_, and
// env_ is then pointed at the same paths. Full() hands out that same cache, so an opening finds
// the passphrase without a prompt. The three counters record how far an opening got.
class OpenRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    cache_ = std::make_shared<secrets::PassphraseCache>();
    cache_->Replace(kFilePassphrase);
    // The backend gets a bare pointer to the cache and lives only as long as SetUp, so cache_, a
    // member, outlasts it.
    auto backend = secrets::AgeFileBackend::New(vault_->target.VaultPath, cache_.get(),
                                                std::chrono::seconds(5), 10);
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    auto init = (*backend)->InitVault(ctx::Context::Background(), "card");
    ASSERT_FALSE(init.Err) << init.Err.Message();
    env_.home = home_.zolvane_home();
    env_.dir = vault_->syncDir;
    env_.target = vault_->target;
    env_.store.Backend = "file";
    env_.store.IndexPath = vault_->target.IndexPath;
    env_.store.VaultPath = vault_->target.VaultPath;
  }
  // Every member given; each case takes one away.
  OpenRequest Full() {
    // The callbacks capture this and bump the fixture's counters, so a request must not outlive
    // the fixture. Prompt stays unset, because the cached passphrase stands in for it.
    OpenRequest req;
    req.Command = "secrets sync now";
    req.EnsureSignIn = [this](const std::string&) -> Error {
      ++signIns_;
      return {};
    };
    req.Passphrase = cache_;
    req.OpenKeystore = [this](const keystore::Config&)
        -> Result<std::shared_ptr<keystore::Keystore>> {
      ++keystoreOpens_;
      return std::shared_ptr<keystore::Keystore>(vault_->keys);
    };
    // No token is ever asked for: opening builds the transport, it does
    // not reach the vault.
    // The seeded home names no registry; the stand-in's is used.
    req.NewTokenSource = [this](const std::string&, const std::string& audience,
                                const std::string& seed) {
      ++tokenSources_;
      return NewWebVaultTokenSource(testing::kStandinRegistryOrigin, audience, seed);
    };
    return req;
  }

  // Members are destroyed in reverse order, so home_ has to come before vault_, which is built
  // from its path.
  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> vault_;
  std::shared_ptr<secrets::PassphraseCache> cache_;
  SyncEnv env_;
  int signIns_ = 0;
  int keystoreOpens_ = 0;
  int tokenSources_ = 0;
};

// The expected counts fix the order of opening. A missing sign-in check stops at 0 and 0, a
// missing passphrase or keystore service stops after one sign-in, and a missing token service is
// noticed only once the keystore has been opened.
TEST_F(OpenRequestTest, AnUnsetMemberRefusesBeforeWhatItGuards) {
  struct Case {
    const char* name;
    void (*unset)(OpenRequest&);
    const Error& (*refusal)();
    int exitCode;
    int signIns;
    int keystoreOpens;
  };
  const Case cases[] = {
      {"no sign-in check", [](OpenRequest& r) { r.EnsureSignIn = {}; },
       secretsync::ErrNoSignInCheck, 1, 0, 0},
      {"no prompt and no passphrase",
       [](OpenRequest& r) {
         // With the cache gone and no prompt to fall back on there is no way to get a passphrase,
         // which is refused with exit code 7 before the keystore is opened.
         r.Passphrase.reset();
         r.Prompt = {};
       },
       secrets::ErrNoTerminal, 7, 1, 0},
      {"no keystore service", [](OpenRequest& r) { r.OpenKeystore = {}; },
       secretsync::ErrNoKeystoreService, 5, 1, 0},
      {"no token service", [](OpenRequest& r) { r.NewTokenSource = {}; },
       secretsync::ErrNoTokenService, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected counts are per case, and without this they would add up over the table.
    signIns_ = keystoreOpens_ = 0;
    SyncEnv env = env_;
    OpenRequest req = Full();
    c.unset(req);
    auto opened = OpenSyncEngine(ctx::Context::Background(), req, env);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(errors::Is(opened.error(), c.refusal())) << opened.error().Message();
    EXPECT_EQ(SyncExitCode(opened.error()), c.exitCode) << opened.error().Message();
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the request's Command.
    EXPECT_EQ(opened.error().Message().rfind("secrets sync now: ", 0), 0u)
        << opened.error().Message();
    EXPECT_EQ(signIns_, c.signIns);
    EXPECT_EQ(keystoreOpens_, c.keystoreOpens);
  }
}

TEST_F(OpenRequestTest, AFullRequestOpensTheEngineOnce) {
  OpenRequest req = Full();
  auto opened = OpenSyncEngine(ctx::Context::Background(), req, env_);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_NE(opened->engine, nullptr);
  EXPECT_EQ(opened->cfg.VaultID, vault_->vaultID);
  EXPECT_EQ(signIns_, 1);
  EXPECT_EQ(keystoreOpens_, 1);
  EXPECT_EQ(tokenSources_, 1);
}

// Three requests for two devices call the factory twice, because the second request for dev-a is
// answered from the source already held. The factory returns a null pointer, and that still counts
// as a held source.
TEST(SyncTransportsTest, OneTokenSourcePerDevice) {
  int made = 0;
  SyncTransports t("https://registry.example.com", "https://vault.example.com",
                   [&](const std::string&, const std::string&, const std::string&)
                       -> Result<std::shared_ptr<zvvhttp::WebTokenSource>> {
                     ++made;
                     return std::shared_ptr<zvvhttp::WebTokenSource>();
                   });
  EXPECT_TRUE(t.Source("seed", "dev-a").ok());
  EXPECT_TRUE(t.Source("seed", "dev-a").ok());
  EXPECT_TRUE(t.Source("seed", "dev-b").ok());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(t.SourceCount(), 2u);
}

TEST(SyncTransportsTest, NoTokenServiceMeansNoTokenSource) {
  // An empty factory does not stop construction. The refusal comes from Source, and the failed
  // request leaves no entry behind.
  SyncTransports t("https://registry.example.com", "https://vault.example.com", {});
  auto got = t.Source("seed", "dev-a");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), secretsync::ErrNoTokenService()));
  EXPECT_EQ(t.SourceCount(), 0u);
}

}  // namespace
}  // namespace zv::secretsync
