/*
 * Exercises the desktop's secrets calls against a real file vault in a temporary home: unlocking,
 * listing, writing, revealing, importing and turning faults into errors. The usual path is
 * VaultHome making the config and the vault, a SecretsAPI opened on the same folder, then
 * UnlockVault putting the passphrase into that object's cache, which later vault operations rely
 * on. Listing and searching work from an index and need no passphrase. A reveal also needs the
 * audit ledger, so those tests read its rows back to see what was recorded.
 */
#include "gui/api/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "base/ctx/context.h"
#include "gui/api/audit.h"
#include "platform/digest/sha256.h"
#include "secrets/secrets/vault.h"
#include "state/operationalstore/store.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;
ctx::Context Bg() { return ctx::Context::Background(); }

constexpr const char* kPass = " open sesame ";  // the spaces belong to it

// A home whose config.yaml picks the file vault, with a vault made under
// kPass at a small scrypt cost (the unseal reads the cost from the file).
struct VaultHome {
  testing::ScopedHome home;
  // Built from home, so it must stay declared after it; members are initialised in the order of
  // declaration.
  std::string z = home.zolvane_home();

  explicit VaultHome(bool create = true) {
    testing::WriteFile(z + "/config.yaml", "secrets:\n  backend: file\n");
    // Stopping here leaves a home that is set to the file backend but has no vault file yet.
    if (!create) return;
    // This cache is local to the constructor, so a SecretsAPI made afterwards starts out locked.
    secrets::PassphraseCache cache;
    cache.Replace(kPass);
    auto b = secrets::AgeFileBackend::New(z + "/secrets/vault.age", &cache, 5s, 10);
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(b.ok()) << b.error().Message();
    auto r = (*b)->InitVault(Bg(), "laptop");
    EXPECT_FALSE(r.Err) << r.Err.Message();
  }
};

json::Object Req(std::initializer_list<json::Member> m) { return json::Object(m); }

// An Error that converts to true holds a failure, so an empty string means success here and in the
// Result overload.
std::string ErrOf(const Error& e) { return e ? e.Message() : ""; }
template <typename T>
std::string ErrOf(const Result<T>& r) {
  return r.ok() ? "" : r.error().Message();
}

// A failed query is reported as a test failure and gives an empty array, so a count of zero means
// an empty ledger only when that check passed.
json::Array AuditRows(const std::string& z) {
  auto page = QuerySecretAudit(z, json::Object{});
  EXPECT_TRUE(page.ok()) << ErrOf(page);
  return page.ok() ? page->Get("entries")->as_array() : json::Array{};
}

TEST(SecretsAPI, UnlockKeepsOnlyAPassphraseThatOpensTheVault) {
  VaultHome h;
  SecretsAPI api(h.z);
  // Without a cached passphrase the vault is locked, and says so.
  json::Value locked = api.GetSecretsBackendHealth();
  EXPECT_EQ(locked.GetString("backend"), "file");
  EXPECT_FALSE(locked.Get("available")->as_bool());
  EXPECT_TRUE(locked.Get("locked")->as_bool());
  EXPECT_EQ(locked.GetString("reason"), "the vault is locked; enter its passphrase to unlock it for this session");
  // Every operation that needs the vault says how to open it.
  std::string need = ErrOf(api.SetSecret(Req({{"ref", "API"}, {"value", "v"}})));
  EXPECT_NE(need.find("secrets: no terminal to enter the vault passphrase on; unlock the vault in the desktop app first"),
            std::string::npos)
      << need;

  // The passphrase is used as typed: trimmed, it no longer opens the vault.
  EXPECT_EQ(ErrOf(api.UnlockVault("open sesame")), "secrets: that passphrase does not open this vault");
  // A refused passphrase must not stay behind, or later calls would keep trying it.
  EXPECT_FALSE(api.Passphrase().Cached());

  auto ok = api.UnlockVault(kPass);
  ASSERT_TRUE(ok.ok()) << ErrOf(ok);
  EXPECT_TRUE(ok->Get("available")->as_bool());
  EXPECT_EQ(ok->GetString("reason"), "");

  // A blank attempt is refused before anything and leaves the cache alone.
  for (const char* blank : {"", "   ", "\t\n"}) {
    EXPECT_EQ(ErrOf(api.UnlockVault(blank)), "secrets: passphrase is empty");
    EXPECT_TRUE(api.Passphrase().Cached());
  }
  // A wrong one wipes the good one.
  EXPECT_EQ(ErrOf(api.UnlockVault("wrong")), "secrets: that passphrase does not open this vault");
  EXPECT_FALSE(api.Passphrase().Cached());
  EXPECT_TRUE(api.GetSecretsBackendHealth().Get("locked")->as_bool());
}

// Each block has its own home, and the braces end one before the next is set up.
TEST(SecretsAPI, UnlockAndHealthFollowTheConfiguredBackend) {
  {
    testing::ScopedHome home;  // no config.yaml: the keychain
    SecretsAPI api(home.zolvane_home());
    EXPECT_EQ(ErrOf(api.UnlockVault(kPass)), "secrets: the keychain backend has no passphrase to unlock");
    EXPECT_FALSE(api.Passphrase().Cached());
  }
  {
    VaultHome h(false);  // the file backend, no vault made yet
    SecretsAPI api(h.z);
    json::Value health = api.GetSecretsBackendHealth();
    EXPECT_FALSE(health.Get("available")->as_bool());
    // Not available but also not locked: asking for a passphrase would not help, since the vault
    // has to be created first.
    EXPECT_FALSE(health.Get("locked")->as_bool());
    EXPECT_EQ(health.GetString("reason"), "this host has no vault yet; create one with `zv secrets recovery init`");
    EXPECT_EQ(ErrOf(api.UnlockVault(kPass)), "secrets: that passphrase does not open this vault");
    EXPECT_FALSE(api.Passphrase().Cached());
  }
  {
    testing::ScopedHome home;
    testing::WriteFile(home.zolvane_home() + "/config.yaml", "secrets:\n  backend: memory\n");
    SecretsAPI api(home.zolvane_home());
    json::Value health = api.GetSecretsBackendHealth();
    // "memory" is not accepted as a backend, so no backend is named and the reason explains why.
    EXPECT_EQ(health.GetString("backend"), "");
    EXPECT_FALSE(health.Get("available")->as_bool());
    EXPECT_NE(health.GetString("reason"), "");
    // A configuration failure is reported in the document, not as an error.
    auto unlock = api.UnlockVault(kPass);
    ASSERT_TRUE(unlock.ok());
    EXPECT_EQ(unlock->GetString("reason"), health.GetString("reason"));
  }
}

TEST(SecretsAPI, ListAndSearchReadTheIndexWhileTheVaultIsLocked) {
  VaultHome h;
  SecretsAPI api(h.z);
  ASSERT_TRUE(api.UnlockVault(kPass).ok());
  // Stored in reverse alphabetical order, so ALPHA_KEY coming first below shows that the list is
  // sorted by ref.
  for (const char* ref : {"ZETA_TOKEN", "ALPHA_KEY"}) {
    auto m = api.SetSecret(Req({{"ref", ref}, {"value", "s3cr3t-value-xyz"}}));
    ASSERT_TRUE(m.ok()) << ErrOf(m);
    EXPECT_EQ(m->GetString("creator"), "desktop");
    EXPECT_EQ(m->Get("grantCount")->number_text(), "0");
  }
  int lock_calls = 0;
  api.AddLockListener([&] { ++lock_calls; });
  // A null listener must be dropped or skipped; calling an empty std::function would throw on the
  // next lock.
  api.AddLockListener(nullptr);
  api.LockVault();
  api.LockVault();
  // Two calls give two notifications, so listeners are told even when the vault is already locked.
  EXPECT_EQ(lock_calls, 2);
  EXPECT_FALSE(api.Passphrase().Cached());

  auto list = api.ListSecrets();
  ASSERT_TRUE(list.ok()) << ErrOf(list);
  ASSERT_EQ(list->as_array().size(), 2u);
  EXPECT_EQ(list->as_array()[0].GetString("ref"), "ALPHA_KEY");
  EXPECT_EQ(list->as_array()[1].GetString("ref"), "ZETA_TOKEN");
  const json::Value& first = list->as_array()[0];
  // No lifetime was sent with the secret, so 90 days is the default.
  EXPECT_EQ(first.Get("rotateTtlDays")->number_text(), "90");
  EXPECT_FALSE(first.Get("needsRotation")->as_bool());
  EXPECT_EQ(first.GetString("rotatedAt"), "");
  std::string created = first.GetString("createdAt");
  // A time such as 2024-01-01T00:00:00Z has exactly 20 characters, so fractions or a numeric
  // offset would fail here.
  ASSERT_EQ(created.size(), 20u) << created;  // to the second, with a Z
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(json::Compact(*first.Get("profile")), R"({"usage":{},"untrustedFields":[]})");

  // The lowercase query finds ZETA_TOKEN, so case is ignored, and the vault is still locked at
  // this point.
  auto found = api.SearchSecrets(Req({{"query", "zeta"}}));
  ASSERT_TRUE(found.ok()) << ErrOf(found);
  ASSERT_EQ(found->as_array().size(), 1u);
  EXPECT_EQ(found->as_array()[0].GetString("ref"), "ZETA_TOKEN");
  EXPECT_EQ(json::Compact(*found->as_array()[0].Get("matchedFields")), R"(["ref"])");
  // An empty request is refused; it does not turn into a full listing.
  EXPECT_EQ(ErrOf(api.SearchSecrets(Req({}))), "secrets: search needs a query or at least one filter");

  // An unreadable grants file leaves every count at 0, and the list stands.
  testing::WriteFile(h.z + "/secrets/grants.json", "{not json");
  auto again = api.ListSecrets();
  ASSERT_TRUE(again.ok()) << ErrOf(again);
  EXPECT_EQ(again->as_array()[0].Get("grantCount")->number_text(), "0");
}

TEST(SecretsAPI, WritesValidateFirstAndStoreValuesAsSent) {
  VaultHome h;
  SecretsAPI api(h.z);
  ASSERT_TRUE(api.UnlockVault(kPass).ok());
  struct Case {
    bool rotate;
    json::Object req;
    // A missing value reads the same as an empty one, while a number is refused for its type and
    // not converted to text. Rotating a ref that was never set must fail without creating it.
    const char* error;
  } cases[] = {
      {false, Req({{"ref", "  "}, {"value", "x"}}), "secrets: name the secret to store"},
      {false, Req({{"ref", "A"}, {"value", ""}}), "secrets: the value is empty"},
      {false, Req({{"ref", "A"}}), "secrets: the value is empty"},
      {false, Req({{"ref", "A"}, {"value", 5}}), "api: request member \"value\" must be a string"},
      {true, Req({{"ref", "NEVER_SET"}, {"value", "x"}}), "secrets: describe: secrets: ref not found"},
  };
  for (const Case& c : cases) {
    std::string err = c.rotate ? ErrOf(api.RotateSecret(c.req)) : ErrOf(api.SetSecret(c.req));
    EXPECT_EQ(err, c.error) << json::Compact(json::Value(c.req));
  }
  auto list = api.ListSecrets();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(json::Compact(*list), "[]");  // nothing was created on the way

  // The ref is trimmed but the value is not: " SPACES " is found as "SPACES", and three spaces are
  // stored as a real value.
  ASSERT_TRUE(api.SetSecret(Req({{"ref", " SPACES "}, {"value", "   "}})).ok());
  auto got = api.RevealSecret("SPACES", "check");
  ASSERT_TRUE(got.ok()) << ErrOf(got);
  EXPECT_EQ(got->Value.View(), "   ");

  // Without force an existing ref is refused, and the next reveal proves that the old value
  // survived.
  EXPECT_EQ(ErrOf(api.SetSecret(Req({{"ref", "SPACES"}, {"value", "other"}}))),
            "secrets: set: secrets: ref already exists");
  EXPECT_EQ(api.RevealSecret("SPACES", "check")->Value.View(), "   ");
  auto forced = api.SetSecret(Req({{"ref", "SPACES"}, {"value", "other"}, {"force", true}}));
  ASSERT_TRUE(forced.ok()) << ErrOf(forced);
  // A forced overwrite counts as a rotation, so rotatedAt, empty for a new secret, is now filled
  // in.
  EXPECT_NE(forced->GetString("rotatedAt"), "");
  EXPECT_EQ(api.RevealSecret("SPACES", "check")->Value.View(), "other");

  // DeleteSecret returns an Error, so false means it worked. It trims the ref too, and a second
  // delete finds nothing.
  EXPECT_FALSE(api.DeleteSecret(" SPACES "));
  EXPECT_EQ(ErrOf(api.DeleteSecret("SPACES")), "secrets: delete: secrets: ref not found");
}

TEST(SecretsAPI, RevealRecordsItsRowFirstAndServesTheValueOnce) {
  VaultHome h;
  SecretsAPI api(h.z);
  ASSERT_TRUE(api.UnlockVault(kPass).ok());
  const std::string value = "sk-live-9fQ2xLp7Zr4Wm8Tn";
  ASSERT_TRUE(api.SetSecret(Req({{"ref", "STRIPE"}, {"value", value}})).ok());

  // These three fail on the ref, the reason and the lookup in turn. None of them may leave a row,
  // which the count further down confirms.
  EXPECT_EQ(ErrOf(api.RevealSecret("  ", "x")), "secrets: name the secret to reveal");
  EXPECT_EQ(ErrOf(api.RevealSecret("STRIPE", "   ")),
            "secrets: a reveal needs a reason, which is written to the audit ledger");
  EXPECT_EQ(ErrOf(api.RevealSecret("NOPE", "why")), "secrets: get: secrets: ref not found");

  // Through the bound object, as the page calls it.
  auto obj = NewSecretsAPIObject(std::shared_ptr<SecretsAPI>(&api, [](SecretsAPI*) {}));
  auto reply = obj->Methods.at("RevealSecret")({json::Object{{"ref", " STRIPE "}, {"reason", " rotate it "}}});
  ASSERT_TRUE(reply.ok()) << ErrOf(reply);
  EXPECT_EQ(json::Compact(*reply), R"({"ref":"STRIPE","value":")" + value + R"(","redacted":false})");

  json::Array rows = AuditRows(h.z);
  // The SetSecret above adds no row either; the single row belongs to the reveal that worked.
  ASSERT_EQ(rows.size(), 1u);  // the refused reveals wrote nothing
  EXPECT_EQ(rows[0].GetString("ref"), "STRIPE");
  EXPECT_EQ(rows[0].GetString("decision"), "allow");
  EXPECT_EQ(rows[0].GetString("source"), "desktop");
  EXPECT_EQ(rows[0].GetString("project"), "default");
  // The reason is stored trimmed, " rotate it " becoming "rotate it", as was done with the ref in
  // the reply.
  EXPECT_EQ(rows[0].GetString("context"), "rotate it");
  EXPECT_EQ(rows[0].GetString("fingerprint"), "");

  // A result serialised again (a log, a cache) carries no value.
  auto r = api.RevealSecret("STRIPE", "again");
  ASSERT_TRUE(r.ok());
  // The copy is made before anything is serialised. Copies share the one permission to show the
  // value, so writing out the original uses it up for the copy as well.
  RevealResult copy = *r;
  EXPECT_EQ(RevealWire(*r).GetString("value"), value);
  json::Value second = RevealWire(copy);
  EXPECT_EQ(second.GetString("value"), "");
  EXPECT_TRUE(second.Get("redacted")->as_bool());
  // A result put together by hand never had that permission, so it is redacted at once although it
  // holds a value.
  RevealResult tokenless;
  tokenless.Ref = "X";
  tokenless.Value = age::SecretBytes("v");
  EXPECT_TRUE(RevealWire(tokenless).Get("redacted")->as_bool());
  // Two reveals, two rows: serialising a result, however often, records nothing.
  EXPECT_EQ(AuditRows(h.z).size(), 2u);

  // The value is recorded for redaction under one stem per name.
  std::string manifest = h.z + "/diagnostics/manifests/desktop-reveal-" + digest::Sha256Hex("STRIPE") + ".json";
  EXPECT_TRUE(std::filesystem::exists(manifest)) << manifest;
  // The manifest serves redaction, so the value itself must not appear in it.
  EXPECT_EQ(testing::ReadFile(manifest).find(value), std::string::npos);
}

TEST(SecretsAPI, RevealWithoutALedgerReturnsNoValue) {
  VaultHome h;
  SecretsAPI api(h.z);
  ASSERT_TRUE(api.UnlockVault(kPass).ok());
  ASSERT_TRUE(api.SetSecret(Req({{"ref", "K"}, {"value", "value-with-entropy-42"}})).ok());
  // Holding the store open here keeps RevealSecret from getting at the ledger, though the vault
  // itself is unlocked and has the value.
  auto held = operationalstore::Open(Bg(), h.z, 0s);
  ASSERT_EQ(held.health, operationalstore::Health::kReady);
  auto r = api.RevealSecret("K", "why");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(ErrOf(r).find("secrets: audit ledger is unavailable"), std::string::npos) << ErrOf(r);
  // The handle has to be closed before AuditRows can read the ledger.
  ASSERT_FALSE(held.service->Close(Bg()));
  // The failed reveal must not have left a row behind either.
  EXPECT_EQ(AuditRows(h.z).size(), 0u);
}

TEST(SecretsAPI, ImportChecksThePathBeforeOpeningIt) {
  VaultHome h;
  SecretsAPI api(h.z);
  ASSERT_TRUE(api.UnlockVault(kPass).ok());
  std::string dir = h.home.home() + "/envs";
  std::string big = dir + "/big.env", exact = dir + "/exact.env";
  // One byte over 1 MiB, against exactly 1 MiB on the next line. Filled with '#', the whole file
  // is a single comment, so the one that is accepted imports nothing.
  testing::WriteFile(big, std::string(1048577, '#'));
  testing::WriteFile(exact, std::string(1048576, '#'));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"  ", "secrets: choose a dotenv file to import"},
      {"envs/a.env", "secrets: \"envs/a.env\" must be an absolute path"},
      {dir, "secrets: " + dir + " is not a regular file"},
      {big, "secrets: " + big + " is 1048577 bytes, over the 1048576-byte (1 MiB) import limit"},
      {"/dev/null", "secrets: /dev/null is not a regular file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrOf(api.ImportSecretsEnv(Req({{"path", c.path}}))), c.error) << c.path;
  }
  auto missing = api.ImportSecretsEnv(Req({{"path", dir + "/none.env"}}));
  // rfind with position 0 tests for a prefix; the rest of the message is the system's own wording,
  // which differs between platforms.
  EXPECT_EQ(ErrOf(missing).rfind("secrets: open " + dir + "/none.env: ", 0), 0u) << ErrOf(missing);
  auto at_limit = api.ImportSecretsEnv(Req({{"path", exact}}));
  ASSERT_TRUE(at_limit.ok()) << ErrOf(at_limit);
  EXPECT_EQ(at_limit->Get("imported")->number_text(), "0");
}

TEST(SecretsAPI, DryRunImportReportsWithoutWriting) {
  VaultHome h;
  SecretsAPI api(h.z);
  ASSERT_TRUE(api.UnlockVault(kPass).ok());
  ASSERT_TRUE(api.SetSecret(Req({{"ref", "OLD"}, {"value", "kept"}})).ok());
  std::string env = h.home.home() + "/app.env";
  // OLD is already in the vault and FRESH is not, so the two lines take different paths in each
  // import below.
  testing::WriteFile(env, "OLD=new\nFRESH=value\n");

  // In a dry run "imported" counts what would be written: FRESH alone here, since OLD is skipped,
  // and both once force is given.
  auto plain = api.ImportSecretsEnv(Req({{"path", env}, {"dryRun", true}}));
  ASSERT_TRUE(plain.ok()) << ErrOf(plain);
  EXPECT_EQ(json::Compact(*plain),
            R"j({"imported":1,"skipped":[{"line":1,"key":"OLD","reason":"already exists (overwrite to replace it)"}],)j"
            R"j("wouldReplace":[],"dryRun":true})j");
  auto forced = api.ImportSecretsEnv(Req({{"path", env}, {"dryRun", true}, {"force", true}}));
  ASSERT_TRUE(forced.ok()) << ErrOf(forced);
  EXPECT_EQ(json::Compact(*forced), R"({"imported":2,"skipped":[],"wouldReplace":["OLD"],"dryRun":true})");
  // After two dry runs there is still only OLD, with its first value.
  EXPECT_EQ(api.ListSecrets()->as_array().size(), 1u);
  EXPECT_EQ(api.RevealSecret("OLD", "check")->Value.View(), "kept");

  // Without force the real import matches the first dry run: one secret written and OLD left
  // alone.
  auto real = api.ImportSecretsEnv(Req({{"path", env}}));
  ASSERT_TRUE(real.ok()) << ErrOf(real);
  EXPECT_EQ(real->Get("imported")->number_text(), "1");
  EXPECT_EQ(api.RevealSecret("FRESH", "check")->Value.View(), "value");

  api.LockVault();
  // The path is still good, so the error is about the locked vault.
  EXPECT_EQ(ErrOf(api.ImportSecretsEnv(Req({{"path", env}}))).rfind("secrets: vault is not reachable: ", 0), 0u);
}

TEST(SecretsAPI, AFaultInAGuardedMethodBecomesItsError) {
  VaultHome h;
  SecretsAPI api(h.z);
  // Config is a replaceable callable, so throwing from it puts a fault inside each method that
  // loads the configuration. The exception must come back as an ordinary error naming the method
  // that was called.
  api.Config = []() -> Result<secrets::Config> { throw std::runtime_error("boom"); };
  auto set = api.SetSecret(Req({{"ref", "A"}, {"value", "v"}}));
  EXPECT_EQ(ErrOf(set), "secrets: SetSecret failed unexpectedly: boom");
  EXPECT_EQ(ErrOf(api.RevealSecret("A", "why")), "secrets: RevealSecret failed unexpectedly: boom");
  // The passphrase is not blank, since a blank one would be refused before the configuration is
  // read.
  EXPECT_EQ(ErrOf(api.UnlockVault(kPass)), "secrets: UnlockVault failed unexpectedly: boom");
  // An existing regular file is passed so that no path error can come first and hide the fault.
  EXPECT_EQ(ErrOf(api.ImportSecretsEnv(Req({{"path", h.z + "/config.yaml"}}))),
            "secrets: ImportSecretsEnv failed unexpectedly: boom");
}

}  // namespace
}  // namespace zv::api
