/*
 * Runs Enable, the creation of a synced vault from its first device, against an in-process vault
 * and a temporary home. Tests take the fixture's options, change what they need, call Enable and
 * then look at config.json, sync.db, the keystore and the requests the vault recorded. The CrashAt
 * hook is how a setup is watched or stopped at a named point; a second Enable with Resume set then
 * continues from the state left in the same home. Because that state is what decides the outcome,
 * the order of calls on one home matters.
 */
#include "secrets/secretsync/enable.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

using enrolfix::Bg;
using enrolfix::Exists;
using enrolfix::Home;

// gtest builds a new fixture object for each test, so the home and vault start fresh every time.
// Within one test they are shared by all calls, which is what lets a second Enable act as a later
// run in the same home.
class EnableTest : public ::testing::Test {
 protected:
  // Must stay declared before home_: members are initialized in declaration order, and home_ takes
  // its directory from this one.
  testing::ScopedHome scoped_;
  Home home_{scoped_.zolvane_home()};
  testing::VaultStandin vault_{""};

  // Builds new options on each call but over the same home and vault, so changes made to one set
  // of options never reach the next.
  EnableOptions Opts() { return enrolfix::EnableFor(home_, vault_); }

  // A read error is recorded as a test failure and then also becomes nullopt. A nullopt without a
  // failure therefore means that no configuration was found.
  std::optional<Config> ReadCfg() {
    auto c = ReadConfig(home_.dir);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : std::nullopt;
  }

  // The idempotency keys of the PUTs to path, in order.
  std::vector<std::string> PutKeys(const std::string& suffix) {
    std::vector<std::string> keys;
    for (const auto& r : vault_.requests()) {
      // The size check has to come first: the subtraction is unsigned, so a path shorter than the
      // suffix would wrap to a huge offset and compare would throw.
      if (r.method == "PUT" && r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        keys.push_back(r.Header("idempotency-key"));
      }
    }
    return keys;
  }
};

// Follows one undisturbed setup through its states, then checks that the config, the vault, the
// keystore and sync.db agree with each other about the result.
TEST_F(EnableTest, WalksEverySetupStateAndLeavesAnEnabledVault) {
  EnableOptions o = Opts();
  std::vector<std::string> seen;
  // Used here only to observe: it returns an empty Error on both paths, so the setup never stops.
  // The config is read from disk at that moment, giving the state a real stop there would leave
  // behind.
  o.CrashAt = [&](std::string_view point) -> Error {
    // The setup's own points, and the cycles' first one, which shows in
    // which state each of the two setup cycles ran.
    if (point != "after_genesis_send" && point != "after_bundle_send" &&
        point != "after_enqueue") {
      return {};
    }
    auto c = ReadConfig(home_.dir);
    seen.push_back(std::string(point) + "@" + (c.ok() && *c ? (*c)->SetupState : "?"));
    return {};
  };
  std::vector<RecoveryKit> kits;
  // Any value but 0 serves. If the kit writer never ran, the later check against 0 would fail
  // instead of passing by default.
  size_t putsBeforeKit = 99;
  // Counts the PUTs at the moment the kit is handed over. Counting after Enable returns could not
  // show which came first.
  o.WriteKit = [&](const RecoveryKit& k) {
    kits.push_back(k);
    putsBeforeKit = enrolfix::CountMethod(vault_, "PUT");
    return Error();
  };
  Report report;
  auto e = Enable(Bg(), o, report);
  ASSERT_TRUE(e.ok()) << e.error().Message();

  // Each point runs before its state is advanced: the genesis has been sent while the config still
  // says "sealed", so a stop there repeats that upload on resume. "after_enqueue" shows up twice,
  // once for each setup cycle.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "after_genesis_send@sealed", "after_bundle_send@genesis_uploaded",
                      "after_enqueue@bundle_uploaded", "after_enqueue@items_uploaded"}));
  std::optional<Config> cfg = ReadCfg();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->SetupState, kSetupComplete);
  EXPECT_EQ(cfg->SchemaVersion, 1);
  EXPECT_EQ(cfg->VaultID, vault_.vaultID());
  EXPECT_EQ(cfg->Account, enrolfix::kAccount);
  EXPECT_TRUE(std::regex_match(cfg->EnabledAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << cfg->EnabledAt;

  ASSERT_EQ(kits.size(), 1u);
  EXPECT_EQ(putsBeforeKit, 0u) << "the kit is handed out before anything is uploaded";
  EXPECT_EQ(kits[0].VaultID, cfg->VaultID);
  EXPECT_EQ(kits[0].DeviceID, cfg->DeviceID);
  EXPECT_EQ(kits[0].RecoveryKey.size(), 64u);

  const auto events = vault_.membershipEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "genesis");
  EXPECT_EQ(events[0].KeyEpoch, 1);
  EXPECT_EQ(events[0].Author, cfg->DeviceID);
  EXPECT_TRUE(vault_.recoveryBundle().has_value());
  EXPECT_EQ(PutKeys("/recovery").size(), 1u);
  // rfind with position 0 can only match at the start, so this is a prefix test. The prefix tells
  // which kind of upload a key belongs to.
  EXPECT_EQ(PutKeys("/recovery")[0].rfind("recovery.", 0), 0u);
  EXPECT_EQ(PutKeys("/v1/vaults/" + cfg->VaultID)[0].rfind("genesis.", 0), 0u);

  ASSERT_TRUE(home_.keys->device);
  EXPECT_EQ(home_.keys->vaultKeys.count(1), 1u);
  Engine& eng = **e;
  // Reads through the engine's own open state. The trust anchor must equal the signing key of the
  // first device in the genesis event, and an empty outbox shows that no queued upload was left
  // unsettled.
  Error err = eng.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
    EXPECT_EQ(tx.MetaInt(Bg(), "highest_bundle_seq").value(), std::optional<int64_t>(1));
    auto anchor = tx.MetaString(Bg(), "trust_anchor").value();
    EXPECT_EQ(anchor, events[0].Body.at("devices").as_array()[0].Find("sign_pub")->as_string());
    auto pending = tx.PendingOutbox(Bg()).value();
    EXPECT_TRUE(pending.empty());
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_FALSE(report.RecoveryUnsealed);
  EXPECT_FALSE(eng.Close());
}

// An API key session has no password to seal a recovery bundle with. Setup still completes, and
// the report says that recovery is unsealed.
TEST_F(EnableTest, APIKeySessionMakesNoBundleAndNoKit) {
  EnableOptions o = Opts();
  o.APIKeySession = true;
  // An ordinary session is refused without a password or without a kit writer, so success here
  // shows that the API key session waives both.
  o.Password.clear();
  o.WriteKit = nullptr;
  Report report;
  auto e = Enable(Bg(), o, report);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_TRUE(report.RecoveryUnsealed);
  EXPECT_FALSE(vault_.recoveryBundle().has_value());
  EXPECT_EQ(vault_.CountRequests("/recovery"), 0u);
  EXPECT_EQ(ReadCfg()->SetupState, kSetupComplete);
  EXPECT_FALSE((*e)->Close());
}

// The kit is written before the first upload, so a failing writer can still be undone completely:
// keys, config.json and sync.db are gone and the vault has seen no PUT or POST.
TEST_F(EnableTest, FailingKitWriterLeavesNothingBehindAndSendsNothing) {
  EnableOptions o = Opts();
  // The error text carries the recovery key on purpose. Enable must answer with its own error and
  // leave this text out, which the search for "disk full" checks.
  o.WriteKit = [](const RecoveryKit& k) {
    return Error::New("disk full writing " + k.RecoveryKey);
  };
  Report report;
  auto e = Enable(Bg(), o, report);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(errors::Is(e.error(), ErrKitNotWritten()));
  EXPECT_EQ(e.error().Message().find("disk full"), std::string::npos)
      << "the writer's error may quote the recovery key";
  EXPECT_FALSE(home_.keys->device);
  EXPECT_TRUE(home_.keys->vaultKeys.empty());
  EXPECT_FALSE(Exists(home_.dir + "/config.json"));
  EXPECT_FALSE(Exists(home_.dir + "/sync.db"));
  EXPECT_EQ(enrolfix::CountMethod(vault_, "PUT"), 0u);
  EXPECT_EQ(enrolfix::CountMethod(vault_, "POST"), 0u);
}

// A stop right after an upload landed leaves its row pending; the resume
// sends it again under the same key and settles the vault's "conflict" by
// comparing what the vault stored with what was queued.
TEST_F(EnableTest, ResumeAfterEachCrashPointSettlesTheConflict) {
  // What changes in the vault between the stop and the resume: nothing, the stored first event, or
  // the stored recovery bundle.
  enum class Tamper { none, otherFirstEvent, otherBundle };
  struct Case {
    const char* point;
    const char* stateLeft;
    const char* suffix;  // the upload that landed
    Tamper tamper;
    std::string alarm;      // expected alarm code, or empty
    bool vaultTaken = false;
  };
  // An empty suffix means the PUT to the vault path itself, the genesis. An untouched upload
  // resumes to completion; another first event means that the vault id is taken; another bundle
  // raises the "fork" alarm, because by then the vault is already known to be this device's.
  const std::vector<Case> cases = {
      {"after_genesis_send", "sealed", "", Tamper::none, ""},
      {"after_bundle_send", "genesis_uploaded", "/recovery", Tamper::none, ""},
      {"after_genesis_send", "sealed", "", Tamper::otherFirstEvent, "", true},
      {"after_bundle_send", "genesis_uploaded", "/recovery", Tamper::otherBundle, "fork"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point + std::string(" tamper ") + std::to_string(static_cast<int>(c.tamper)));
    // Every case gets its own home and vault. The fixture's would carry a finished or halted setup
    // into the next case.
    testing::ScopedHome scoped;
    Home home(scoped.zolvane_home());
    testing::VaultStandin vault("");
    EnableOptions o = enrolfix::EnableFor(home, vault);
    bool stopped = false;
    o.CrashAt = [&](std::string_view point) -> Error {
      if (point != c.point || stopped) return {};
      stopped = true;
      return Error::New("stopped");
    };
    Report report;
    auto first = Enable(Bg(), o, report);
    ASSERT_FALSE(first.ok());
    auto cfg = ReadConfig(home.dir);
    ASSERT_TRUE(cfg.ok() && *cfg);
    // The upload has landed but the state still names the step before it. Resume relies on this
    // lag to know that the upload must be sent again.
    EXPECT_EQ((*cfg)->SetupState, c.stateLeft);
    EXPECT_FALSE((*cfg)->Enabled);

    // These options have no CrashAt hook, so the resumed run goes to its end. Without Resume a
    // half-finished setup is refused rather than continued silently.
    EnableOptions again = enrolfix::EnableFor(home, vault);
    auto refused = Enable(Bg(), again, report);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(errors::Is(refused.error(), ErrSetupIncomplete()));

    const std::string vaultPath = "/v1/vaults/" + (*cfg)->VaultID + c.suffix;
    if (c.tamper == Tamper::otherFirstEvent) {
      zvv1::MembershipEvent other = vault.membershipEvents()[0];
      // One changed field is enough to make the stored event differ from the queued one.
      other.TS += 1;
      vault.ReplaceMembershipEvent(0, other);
    }
    if (c.tamper == Tamper::otherBundle) {
      vault.SetRecoveryBundle(R"({"bundle_seq":1,"someone":"else"})");
    }
    again.Resume = true;
    auto resumed = Enable(Bg(), again, report);
    std::vector<std::string> keys;
    for (const auto& r : vault.requests()) {
      // Compares the whole path, not its end. For the genesis cases this leaves out the PUT to
      // "/recovery" under the same vault.
      if (r.method == "PUT" && r.path == vaultPath) keys.push_back(r.Header("idempotency-key"));
    }
    // One PUT from the stopped run and one from the resume. A new key on the second would make it
    // a different upload instead of a repeat.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], keys[1]) << "a resent upload keeps its key";
    if (c.vaultTaken) {
      ASSERT_FALSE(resumed.ok());
      EXPECT_TRUE(errors::Is(resumed.error(), ErrVaultIDTaken()));
      continue;
    }
    if (!c.alarm.empty()) {
      ASSERT_FALSE(resumed.ok());
      const AlarmError* a = AsAlarmError(resumed.error());
      ASSERT_NE(a, nullptr) << resumed.error().Message();
      EXPECT_EQ(a->Code, c.alarm);
      continue;
    }
    ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
    EXPECT_EQ(ReadConfig(home.dir).value()->SetupState, kSetupComplete);
    EXPECT_FALSE((*resumed)->Close());
  }
}

// The first run has a password and stops after the genesis, before the bundle is sent. The resume
// runs as an API key session, whose upload the vault answers with "forbidden"; the queued row must
// be dropped, or the setup could never finish.
TEST_F(EnableTest, RecoveryRowRefusedForAnAPIKeySessionIsDropped) {
  EnableOptions o = Opts();
  o.CrashAt = [](std::string_view point) -> Error {
    return point == "after_genesis_send" ? Error::New("stopped") : Error();
  };
  Report report;
  ASSERT_FALSE(Enable(Bg(), o, report).ok());
  // Queued between the two runs so that the resume is the one to meet the refusal.
  vault_.QueueRecoveryRefusals({"forbidden"});
  EnableOptions again = Opts();
  again.Resume = true;
  again.APIKeySession = true;
  auto e = Enable(Bg(), again, report);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_TRUE(report.RecoveryUnsealed);
  EXPECT_FALSE(vault_.recoveryBundle().has_value());
  EXPECT_FALSE((*e)->Close());
}

// The scenes share one home and must run in this order. The first two clean up after themselves,
// the third needs a home without a setup, and the last leaves the home enabled.
TEST_F(EnableTest, RefusesHomesItMustNotTouch) {
  Report report;
  {
    // An unfinished join keeps its device keys and record here.
    JoinOptions j = enrolfix::JoinFor(home_, vault_);
    auto pending = BeginJoin(Bg(), j);
    ASSERT_TRUE(pending.ok()) << pending.error().Message();
    auto e = Enable(Bg(), Opts(), report);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(errors::Is(e.error(), ErrInvalidOptions()));
    EXPECT_NE(e.error().Message().find(
                  "another join is in progress here; cancel it first with `zv secrets devices add --cancel`"),
              std::string::npos)
        << e.error().Message();
    // The refusal must not disturb the join: its device keys and its record are both still there.
    EXPECT_TRUE(home_.keys->device);
    EXPECT_TRUE(ReadPendingJoin(Bg(), home_.dir, Clock::now()).value().has_value());
    // Clears the join so that the next scene meets only the state it writes itself.
    ASSERT_FALSE(CancelJoin(Bg(), j));
  }
  {
    // Local state that is not an unsent creation is never thrown away.
    auto st = syncstate::Open(Bg(), home_.dir).value();
    // An item upload in the outbox is what sets this state apart from an unsent creation, which
    // holds only setup uploads and may be replaced.
    ASSERT_FALSE(st->Update(Bg(), [&](syncstate::Tx& tx) -> Error {
      syncstate::OutboxRow r;
      r.Kind = "item";
      r.ItemID = testing::StandinID(40);
      r.Method = "PUT";
      r.Path = "/v1/vaults/x/items/y";
      r.IdempotencyKey = "item." + testing::StandinID(41);
      r.CreatedAtMS = 1;
      r.RecordDigest = zvv1::B64Encode(std::string(32, 'd'));
      auto id = tx.EnqueueOutbox(Bg(), r);
      return id.ok() ? Error() : id.error();
    }));
    ASSERT_FALSE(st->Close());
    auto e = Enable(Bg(), Opts(), report);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(errors::Is(e.error(), ErrCorruptState()));
    EXPECT_TRUE(Exists(home_.dir + "/sync.db"));
    // Enable kept the database, so the test removes it; otherwise the scenes below would be
    // refused for the same reason.
    RemoveSyncDb(home_.dir);
  }
  {
    EnableOptions o = Opts();
    o.Resume = true;
    auto e = Enable(Bg(), o, report);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(errors::Is(e.error(), ErrNoSetupToResume()));
  }
  {
    auto e = Enable(Bg(), Opts(), report);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_FALSE((*e)->Close());
    auto twice = Enable(Bg(), Opts(), report);
    ASSERT_FALSE(twice.ok());
    EXPECT_TRUE(errors::Is(twice.error(), ErrAlreadyEnabled()));
  }
}

TEST_F(EnableTest, AnUnsentCreationIsReplacedByANewVault) {
  // A creation that queued its uploads but never wrote config.json.
  GenesisQueue q;
  // This id belongs to the abandoned creation. It is compared at the end with the id of the vault
  // that was really made.
  q.vaultID = testing::StandinID(55);
  q.trustAnchor = zvv1::B64Encode(std::string(32, 'a'));
  q.recoverySignPub = q.trustAnchor;
  zvv1::Checkpoint cp;
  cp.VaultID = q.vaultID;
  cp.MembershipHead = zvv1::B64Encode(std::string(32, 'h'));
  cp.StateDigest = zvv1::B64Encode(std::string(32, 's'));
  cp.KeyEpoch = 1;
  cp.TS = 1;
  cp.Author = testing::StandinID(56);
  cp.Sig = zvv1::B64Encode(std::string(64, 'g'));
  q.checkpoint = cp;
  ASSERT_FALSE(QueueGenesis(Bg(), home_.dir, 1, "{}", q));
  Report report;
  auto e = Enable(Bg(), Opts(), report);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // The old queue is discarded, not sent: the new vault has another id, and no request ever named
  // the old one.
  EXPECT_NE(vault_.vaultID(), q.vaultID);
  EXPECT_EQ(vault_.CountRequests("/v1/vaults/" + q.vaultID), 0u);
  EXPECT_FALSE((*e)->Close());
}

// Starts from valid options and spoils one thing per case. The error text tells which check
// refused, and nothing may have been written by then.
TEST_F(EnableTest, ValidatesOptionsBeforeAnything) {
  struct Case {
    const char* name;
    std::function<void(EnableOptions&)> change;
    const char* detail;
  };
  // An empty account is refused outright when there is no resolver. With a resolver that returns
  // an empty name the refusal has its own message, which shows that the resolver was asked.
  const std::vector<Case> cases = {
      {"no keystore", [](EnableOptions& o) { o.Keys = nullptr; },
       "store, keystore and transport factory are required"},
      {"bad install id", [](EnableOptions& o) { o.InstallID = "short"; }, "malformed install id"},
      {"no origin", [](EnableOptions& o) { o.VaultOrigin.clear(); },
       "vault origin and account are required"},
      {"no account, no resolver", [](EnableOptions& o) { o.Account.clear(); },
       "vault origin and account are required"},
      {"no password", [](EnableOptions& o) { o.Password.clear(); },
       "a recovery password is required"},
      {"no kit writer", [](EnableOptions& o) { o.WriteKit = nullptr; },
       "a recovery kit writer is required"},
      {"resolver names no account",
       [](EnableOptions& o) {
         o.Account.clear();
         o.ResolveAccount = [](const ctx::Context&, std::string_view, std::string_view) {
           return Result<std::string>(std::string());
         };
       },
       "the vault token names no account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New options for each case, so that one case's change does not carry over into the next.
    EnableOptions o = Opts();
    c.change(o);
    Report report;
    auto e = Enable(Bg(), o, report);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(errors::Is(e.error(), ErrInvalidOptions()));
    EXPECT_NE(e.error().Message().find(c.detail), std::string::npos) << e.error().Message();
    EXPECT_FALSE(Exists(home_.dir + "/config.json"));
    EXPECT_FALSE(home_.keys->device);
  }
  // Counted once after the loop, over the requests of all cases together.
  EXPECT_EQ(enrolfix::CountMethod(vault_, "PUT"), 0u);
}

}  // namespace
}  // namespace zv::secretsync
