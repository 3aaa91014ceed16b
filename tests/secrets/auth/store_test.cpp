/*
 * Exercises how sign-ins are kept in one JSON document with separate slots for the command line,
 * the desktop window and the vault, and how the API key is kept in a file beside it. Most tests
 * save through a store and read back through the same or another slot; a few write a damaged file
 * by hand to reach the refusals. Saving to the vault depends on what is already there, so those
 * tests build up the key and the command-line session step by step and check the refusal at each
 * stage. The last two need no saved state: one compares registry addresses, the other turns a
 * login answer into a session.
 */
#include "secrets/auth/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "secrets/auth/session.h"
#include "platform/fsutil/errors.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::auth {
namespace {

// Uses lstat, so a symbolic link would report its own mode and not that of its target. Zero stands
// for a path that can't be examined, which the tests also use to see that a file is gone.
uint32_t Perm(const std::string& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Session Make(const std::string& token, const std::string& email = "dev@example.com") {
  Session s;
  s.Token = token;
  s.Email = email;
  s.AuthMethod = "api_key";
  s.RegistryURL = "https://registry.example.org";
  // 1800000000 seconds is 2027-01-15T08:00:00Z. The odd nanoseconds make a loss of precision on
  // the way to disk and back show up as a different time.
  s.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)) +
                std::chrono::nanoseconds(123456789);
  return s;
}

TEST(Store, SavesPrivatelyAndLoadsTheSlotBack) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  EXPECT_EQ(st.Path, home.zolvane_home() + "/auth/session.json");
  ASSERT_FALSE(st.Save(Make("t1")));
  // The file holds a token, so only its owner may read or write it, and the directory is closed to
  // others as well.
  EXPECT_EQ(Perm(st.Path), 0600u);
  EXPECT_EQ(Perm(home.zolvane_home() + "/auth"), 0700u);
  auto got = st.LoadCLI();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got.value().Token, "t1");
  EXPECT_EQ(got.value().RegistryURL, "https://registry.example.org");
  EXPECT_EQ(got.value().CreatedAt, Make("t1").CreatedAt);
  // The raw document is checked too, because a load after a save would still agree if a member
  // were renamed on both sides, while files saved earlier would stop loading.
  auto doc = json::Decode(zv::testing::ReadFile(st.Path));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value().Get("cli")->GetString("registryUrl"), "https://registry.example.org");
  EXPECT_EQ(doc.value().Get("cli")->GetString("createdAt"), "2027-01-15T08:00:00.123456789Z");
}

TEST(Store, MissingSessionIsNotExistAndEmptyTokenIsRefused) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  auto none = st.Load();
  ASSERT_FALSE(none.ok());
  // A missing session has to be a not-exist error, so that a caller can tell "not signed in" from
  // a document that is there but unusable.
  EXPECT_TRUE(fsutil::IsNotExist(none.error())) << none.error().Message();
  // Reading a home that never signed in leaves it as it was.
  struct stat dir {};
  EXPECT_NE(lstat(st.Dir().c_str(), &dir), 0) << "the read made " << st.Dir();

  // The slot exists but has no token member, which must be reported as an empty token and not as a
  // missing session.
  zv::testing::WriteFile(st.Path, R"({"schemaVersion":1,"cli":{"email":"x@example.com"}})");
  auto empty = st.LoadCLI();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "auth: session token is empty");

  // The token is valid here, so the schema number alone causes the refusal: an unknown layout is
  // not read on the chance that it fits.
  zv::testing::WriteFile(st.Path, R"({"schemaVersion":7,"cli":{"token":"t"}})");
  auto schema = st.LoadCLI();
  ASSERT_FALSE(schema.ok());
  EXPECT_NE(schema.error().Message().find("unsupported session document schema 7"),
            std::string::npos);
}

TEST(Store, ClearKeepsOtherSlotsAndRemovesTheLastOne) {
  zv::testing::ScopedHome home;
  Store cli = DefaultStore().value();
  Store app = DefaultAppStore().value();
  ASSERT_FALSE(cli.Save(Make("cli-token")));
  ASSERT_FALSE(app.Save(Make("app-token")));
  // Clearing touches only the store's own slot, although both sessions share one file; the desktop
  // window's sign-in must outlive a command-line sign-out.
  ASSERT_FALSE(cli.Clear());
  EXPECT_TRUE(fsutil::IsNotExist(cli.Load().error()));
  EXPECT_EQ(app.Load().value().Token, "app-token");
  // A store without a fixed slot falls back to the desktop window's session.
  Store any = cli;
  any.slot = Slot::kAny;
  EXPECT_EQ(any.Load().value().Token, "app-token");
  // This empties the last slot, so the whole document is removed. Perm then yields 0 because lstat
  // fails.
  ASSERT_FALSE(app.Clear());
  EXPECT_EQ(Perm(cli.Path), 0u);  // removed
  EXPECT_FALSE(cli.Clear());      // nothing left is no error
}

TEST(Store, SaveCLIRefusesADeviceSession) {
  zv::testing::ScopedHome home;
  Session s = Make("t");
  // The auth method is the only change from a session that saves normally, so it alone decides the
  // refusal.
  s.AuthMethod = "api_key_device";
  Error err = DefaultStore().value().SaveCLI(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "auth: an api_key_device session belongs in the vault slot, not the CLI slot");
}

TEST(Store, APIKeyIsSavedPrivatelyAndReadTrimmed) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  EXPECT_TRUE(fsutil::IsNotExist(st.LoadAPIKey().error()));
  ASSERT_FALSE(st.SaveAPIKey("  zk-123 \n"));
  EXPECT_EQ(Perm(st.APIKeyPath()), 0600u);
  EXPECT_EQ(st.LoadAPIKey().value(), "zk-123");
  // A file holding only white space trims to nothing and counts as no key, with the same not-exist
  // error as a missing file.
  zv::testing::WriteFile(st.APIKeyPath(), " \n");
  EXPECT_TRUE(fsutil::IsNotExist(st.LoadAPIKey().error()));
}

TEST(Store, SaveVaultDeviceSessionGuardsTheSignInItWasMadeFrom) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  Session cli;
  cli.Token = "cli-at";
  cli.Email = "ada@example.com";
  cli.AuthMethod = "api_key";
  cli.RegistryURL = "https://registry.example.com";
  Session dev = cli;
  dev.Token = "dev-at";
  dev.SessionID = "dev-sid";
  // The email differs from the command-line one in case and a leading space, and the registry
  // address by a final slash. The save at the end has to treat both pairs as equal.
  dev.Email = " ADA@example.com";
  dev.AuthMethod = "api_key_device";
  dev.RegistryURL = "https://registry.example.com/";

  Session no_sid = dev;
  no_sid.SessionID.clear();
  Session api = dev;
  api.AuthMethod = "api_key";
  // No key is saved yet, but the messages name the auth method and the session ID: the session's
  // own form is checked before the key.
  EXPECT_EQ(st.SaveVaultDeviceSession("zk-1", api).Message(),
            "auth: a vault device session must be an api_key_device session");
  EXPECT_EQ(st.SaveVaultDeviceSession("zk-1", no_sid).Message(),
            "auth: a vault sign-in needs a session ID");
  // No saved key, then another one: the API-key sign-in changed.
  EXPECT_TRUE(errors::Is(st.SaveVaultDeviceSession("zk-1", dev), ErrAPIKeySignInChanged()));
  ASSERT_FALSE(st.SaveAPIKey("zk-2"));
  EXPECT_TRUE(errors::Is(st.SaveVaultDeviceSession("zk-1", dev), ErrAPIKeySignInChanged()));
  // The line break is ignored, so "zk-2\n" matches the saved "zk-2" and the check moves on to the
  // next condition, the command-line session that is still missing.
  Error no_cli = st.SaveVaultDeviceSession("zk-2\n", dev);
  EXPECT_EQ(no_cli.Message().rfind("auth: a vault sign-in needs a CLI session beside it: ", 0), 0u)
      << no_cli.Message();
  Session eve = cli;
  eve.Email = "eve@example.com";
  ASSERT_FALSE(st.SaveCLI(eve));
  // The key matches but the accounts differ. Without this check, the vault could end up signed in
  // as someone other than the command line.
  EXPECT_TRUE(errors::Is(st.SaveVaultDeviceSession("zk-2", dev), ErrSyncSignInAccount()));
  // None of the refusals so far may have left anything in the vault slot.
  EXPECT_FALSE(st.LoadVault().ok());

  ASSERT_FALSE(st.SaveCLI(cli));
  ASSERT_FALSE(st.SaveVaultDeviceSession("zk-2", dev));
  EXPECT_EQ(st.LoadVault().value().SessionID, "dev-sid");
  // The vault save rewrites the shared document, so the command-line session must still be in it
  // afterwards.
  EXPECT_EQ(st.LoadCLI().value().Token, "cli-at");
}

TEST(Store, SaveVaultSessionKeepsAnEmailSignInOfTheSameAccountOnly) {
  zv::testing::ScopedHome home;
  Store st = DefaultStore().value();
  auto email = [](const std::string& addr) {
    Session s = Make("t-mail", addr);
    s.AuthMethod = "email_otp";
    s.SessionID = "sid-mail";
    return s;
  };
  // No command-line sign-in beside it: refused, nothing written.
  EXPECT_TRUE(st.SaveVaultSession(email("dev@example.com")));
  ASSERT_FALSE(st.SaveCLI(Make("t-cli")));
  EXPECT_TRUE(errors::Is(st.SaveVaultSession(email("other@example.com")), ErrSyncSignInAccount()));
  EXPECT_FALSE(st.LoadVault().ok());
  // The account matches this time and only the auth method is wrong: a device session is not
  // accepted here, as SaveVaultDeviceSession checks the API key it was made from.
  Session device = email("dev@example.com");
  device.AuthMethod = "api_key_device";
  EXPECT_TRUE(st.SaveVaultSession(device));
  ASSERT_FALSE(st.SaveVaultSession(email(" DEV@example.com ")));
  EXPECT_EQ(st.LoadVault()->SessionID, "sid-mail");
  EXPECT_EQ(st.LoadCLI()->Token, "t-cli");
}

TEST(CheckSessionRegistry, ComparesNormalisedAddresses) {
  zv::testing::ScopedEnv env;
  // Cleared first, so that a value from the developer's own shell can't influence the comparisons.
  env.Unset("ZOLVANE_REGISTRY_URL");
  Session s = Make("t");
  EXPECT_FALSE(CheckSessionRegistry("https://registry.example.org/", s));
  // A user name and password in the address don't make it a different registry.
  EXPECT_FALSE(CheckSessionRegistry("https://u:p@registry.example.org", s));
  Error err = CheckSessionRegistry("https://other.example", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "registry mismatch: session was created for https://registry.example.org but current "
            "registry is https://other.example; sign in again with the current registry or switch "
            "ZOLVANE_REGISTRY_URL");
  // With an empty address the variable supplies the registry, and its final slash is ignored in
  // the same way as in an argument.
  env.Set("ZOLVANE_REGISTRY_URL", "https://registry.example.org/");
  EXPECT_FALSE(CheckSessionRegistry("", s));
  // A session whose registry is blank has nothing to compare, so it passes against any address.
  s.RegistryURL = " ";
  EXPECT_FALSE(CheckSessionRegistry("https://other.example", s));
}

TEST(SessionFromLoginResponse, BuildsTheSessionOrNamesWhatIsMissing) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  LoginResponse r;
  r.Token = "plain";
  // Both tokens are filled in to show which one wins: the session takes AccessToken and not Token.
  r.AccessToken = "access";
  r.UserEmail = " dev@example.com ";
  r.AuthMethod = "api_key";
  r.AccessTokenExpiresAt = "2027-01-15T09:00:00.5Z";
  auto s = SessionFromLoginResponse("https://registry.example.org/", now, r);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s.value().Token, "access");
  EXPECT_EQ(s.value().Email, "dev@example.com");
  EXPECT_EQ(s.value().RegistryURL, "https://registry.example.org");
  EXPECT_EQ(s.value().CreatedAt, now);
  // The login happens at 08:00:00 and the expiry reads 09:00:00.5, so the parsed time has to lie
  // one hour and 500 milliseconds later, with the fraction kept.
  EXPECT_EQ(s.value().AccessTokenExpiresAt,
            now + std::chrono::hours(1) + std::chrono::milliseconds(500));

  struct Case {
    // Changes one thing in an answer that was just shown to work, so the failure can only come
    // from that change. Switching to "email_otp" is enough, as the answer has no refresh token or
    // session ID.
    std::function<void(LoginResponse&)> edit;
    const char* want;
  };
  const std::vector<Case> cases = {
      {[](LoginResponse& x) { x.Token = x.AccessToken = ""; },
       "auth: login response did not include an access token"},
      {[](LoginResponse& x) { x.AuthMethod = "email_otp"; },
       "auth: email login response did not include a complete renewable session"},
      {[](LoginResponse& x) { x.AccessTokenExpiresAt = "tomorrow"; },
       "auth: invalid access token expiry: "},
      {[](LoginResponse& x) { x.RefreshTokenExpiresAt = "soon"; },
       "auth: invalid refresh token expiry: "},
  };
  for (const Case& c : cases) {
    LoginResponse x = r;
    c.edit(x);
    auto bad = SessionFromLoginResponse("", now, x);
    ASSERT_FALSE(bad.ok()) << c.want;
    // rfind with position 0 is a prefix test. The expiry messages go on with the parser's own
    // detail, which is left open here.
    EXPECT_EQ(bad.error().Message().rfind(c.want, 0), 0u) << bad.error().Message();
  }
}

}  // namespace
}  // namespace zv::auth
