/*
 * Exercises the path by which a run obtains secrets: Check looks at grants, Prepare also looks at
 * the value, and Release hands the value out. Grants live in a file under the home, while values
 * come from a store that is opened on first need through a callback. The fixture counts those
 * openings, which shows when the vault is touched. Errors from the secrets layer are translated
 * into the broker's own sentinels and then into a message for the user.
 */
#include "core/execbroker/execsecrets.h"

#include <gtest/gtest.h>

#include "secrets/secrets/errors.h"
#include "secrets/secrets/grants.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'c');
// Grants and requests share this exact purpose, digest included; a grant is bound to both.
const std::string kPurpose = "skill-exec:@acme/tool@" + kDigest + "#go";

class ExecSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scoped_.zolvane_home();
    // Runs when a value is first needed, not here. It copies values_ as they are at that moment,
    // so later changes to the map stay unseen until a new source is made.
    auto src = ExecSecrets::New(home_, cwd_.path(), [this](const ctx::Context& c) -> zv::Result<std::unique_ptr<secrets::Store>> {
      ++opens_;
      secrets::Config cfg;
      cfg.Backend = "memory";
      cfg.IndexPath = tmp_.Join("index.json");
      cfg.ManifestsDir = tmp_.Join("manifests");
      ZV_ASSIGN_OR_RETURN(auto store, secrets::Store::Open(cfg));
      for (const auto& [ref, value] : values_)
        if (Status st = store->Set(c, ref, value, "cli")) return st;
      return store;
    });
    ASSERT_TRUE(src.ok()) << src.error().Message();
    source_ = std::move(*src);
  }
  // Writes through a separate GrantsStore on the same file, so source_ has to notice grants made
  // after it was built. With uses left at 0 the grant still satisfies Check and Prepare.
  void Allow(const std::string& ref, int64_t uses = 0) {
    auto grants = secrets::GrantsStore::Open(home_ + "/secrets/grants.json");
    ASSERT_TRUE(grants.ok());
    secrets::Grant g;
    g.Scope = secrets::GrantScope{ref, "default", kDigest, kPurpose, {}};
    g.State = "allow";
    g.UsesRemaining = uses;
    ASSERT_FALSE(grants->Record(ctx_, g));
  }
  SecretRequest Req(const std::string& name) { return {name, kPurpose, kDigest, ""}; }

  zv::testing::ScopedHome scoped_;
  zv::testing::TempDir cwd_;
  zv::testing::TempDir tmp_;
  std::string home_;
  ctx::Context ctx_ = ctx::Context::Background();
  std::map<std::string, std::string> values_ = {{"api", "api-value-123"}, {"short", "  abc  \n"}};
  int opens_ = 0;
  std::unique_ptr<ExecSecrets> source_;
};

TEST_F(ExecSecretsTest, CheckNeverOpensTheVault) {
  Status st = source_->Check(ctx_, Req("api"));
  // A Status that converts to true holds an error; success is false.
  ASSERT_TRUE(st);
  EXPECT_TRUE(errors::Is(st, ErrSecretNotGranted()));
  EXPECT_EQ(st.Message(), "execbroker: no secrets grant covers this run (ask)");
  Allow("api");
  EXPECT_FALSE(source_->Check(ctx_, Req("api")));
  EXPECT_EQ(opens_, 0);
}

TEST_F(ExecSecretsTest, PrepareRefusesMissingAndShortValuesAndUngrantedReleases) {
  Allow("api");
  Allow("short");
  Allow("gone");
  EXPECT_FALSE(source_->Prepare(ctx_, Req("api")));
  EXPECT_TRUE(errors::Is(source_->Prepare(ctx_, Req("short")), ErrSecretTooShort()));
  // The error matches the broker's sentinel and the store's, so the cause stays visible through
  // the translation.
  const Status gone = source_->Prepare(ctx_, Req("gone"));
  EXPECT_TRUE(errors::Is(gone, ErrSecretNoValue()));
  EXPECT_TRUE(errors::Is(gone, secrets::ErrRefNotFound()));
  // The store opened by the first Prepare serves the rest of the run.
  values_["other"] = "other-value-123";
  // "other" has neither a grant nor a loaded value, and the missing value is what gets reported:
  // Prepare looks for the value before it judges the grant.
  EXPECT_TRUE(errors::Is(source_->Prepare(ctx_, Req("other")), ErrSecretNoValue()));
  EXPECT_EQ(opens_, 1);
  values_ = {{"ungranted", "long-enough-value"}};
  // Builds a new source, whose first use opens a store with the replaced values.
  SetUp();
  EXPECT_TRUE(errors::Is(source_->Prepare(ctx_, Req("ungranted")), ErrSecretNotGranted()));
}

// The grant allows one use. The first Release spends it, so the same request is refused right
// after, as if it had never been granted.
TEST_F(ExecSecretsTest, ReleaseSpendsAUseAndWritesTheRedactionManifest) {
  Allow("api", 1);
  auto v = source_->Release(ctx_, Req("api"));
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, "api-value-123");
  EXPECT_FALSE(zv::testing::ListNames(home_ + "/diagnostics/manifests").empty());
  auto again = source_->Release(ctx_, Req("api"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(errors::Is(again.error(), ErrSecretNotGranted()));
  EXPECT_TRUE(SecretError(Req("api"), again.error())
                  .Message()
                  .starts_with("exec.not_granted: secret \"api\" is not granted to this run; grant it with"));
}

TEST(ExecSecretsErrorsTest, ReleaseFailuresMapToTheBrokersSentinels) {
  // The sentinel is wrapped in further text to show that matching goes through the chain. The
  // result answers to the specific and the general sentinel, so a caller that tests for "not
  // granted" alone still catches it.
  const zv::Error fresh = ReleaseError(Errorf("{}: window", secrets::ErrFreshApprovalWindow()));
  EXPECT_TRUE(errors::Is(fresh, ErrSingleUseGrantRequired()));
  EXPECT_TRUE(errors::Is(fresh, ErrSecretNotGranted()));
  EXPECT_TRUE(errors::Is(ReleaseError(secrets::ErrBlocked()), ErrSecretNotGranted()));
  EXPECT_TRUE(errors::Is(ReleaseError(secrets::ErrHostNotAllowed()), ErrSecretNotGranted()));
  EXPECT_TRUE(errors::Is(ReleaseError(secrets::ErrPolicyRefused()), ErrSecretPolicyRefused()));
  const zv::Error other = zv::Error::New("disk");
  // An error with no counterpart passes through with its message unchanged.
  EXPECT_EQ(ReleaseError(other).Message(), "disk");
  EXPECT_EQ(CodeOf(SecretError(SecretRequest{"api", "p", kDigest, ""}, fresh)), "exec.not_granted");
}

}  // namespace
}  // namespace zv::execbroker
