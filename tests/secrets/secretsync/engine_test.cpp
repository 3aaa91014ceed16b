/*
 * Checks how an engine is opened over an existing home and what it refuses, using an in-memory
 * keystore, a scripted transport and a clock the test moves by hand. The fixture's helpers agree
 * with each other by default: the configuration, the options and the device keys describe one
 * device and one secrets store. A test usually writes a config, upsets one of these, and checks
 * the error and whether the transport factory was reached. Config, pending records and alarms go
 * to disk before Open, since Open judges what it finds there.
 */
#include "secrets/secretsync/engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sign.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

// Encodes 16 equal bytes, which gives 22 characters of unpadded base64. Different fill characters
// give different ids.
std::string ID(char fill) { return zvv1::B64Encode(std::string(16, fill)); }

// A device id is not chosen but derived: seed, then public signing key, then its key id. Changing
// the seed therefore changes which device the keys belong to.
std::string DeviceIDOf(const std::string& seed) {
  return zvv1::Kid(zvv1::SignPublicKey(seed).value());
}

// The keystore contract over one in-process device triple.
class TestKeys : public keystore::Keystore {
 public:
  // Empty stands for a keystore without device keys, and LoadDevice then answers ErrNoDeviceKeys.
  std::optional<keystore::DeviceSecrets> device;
  // When set, it wins over device, so a test can make loading fail without removing the keys.
  Error loadError;

  Error DeleteDevice(const ctx::Context&) override {
    device.reset();
    return {};
  }
  Error DeleteVault(const ctx::Context&, std::string_view) override { return {}; }
  Result<keystore::DeviceSecrets> LoadDevice(const ctx::Context&) override {
    if (loadError) return loadError;
    if (!device) return keystore::ErrNoDeviceKeys();
    return *device;
  }
  // Succeeds with an empty set. Opening an engine does not depend on any vault key being present.
  Result<keystore::VaultKeys> LoadVaultKeys(const ctx::Context&, std::string_view) override {
    return keystore::VaultKeys{};
  }
  Error SaveDevice(const ctx::Context&, const keystore::DeviceSecrets& s) override {
    device = s;
    return {};
  }
  Error SaveVaultKey(const ctx::Context&, std::string_view, int64_t, std::string_view) override {
    return {};
  }
};

// Answers every request with the next scripted answer and records it.
class StandInTransport : public Transport {
 public:
  // Holds copies, because the arguments of Do are views that need not outlive the call.
  struct Call {
    std::string method, path, body, scope, key;
  };
  std::vector<Call> calls;
  std::vector<Result<zvvhttp::Response>> answers;

  Result<zvvhttp::Response> Do(const ctx::Context&, std::string_view method, std::string_view path,
                               std::string_view body, std::string_view scope,
                               std::string_view key) override {
    // Recorded before the script is looked at, so a request without an answer is still visible to
    // the test.
    calls.push_back({std::string(method), std::string(path), std::string(body), std::string(scope),
                     std::string(key)});
    // Also guards front() below, which is undefined on an empty vector.
    if (answers.empty()) return Error::New("no answer scripted");
    // Copied out before the erase, which destroys or overwrites the first element.
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  Result<zvvhttp::Meta> Meta(const ctx::Context&) override { return zvvhttp::Meta{}; }
};

// Writes no config.json itself. A test that wants an enabled home has to call WriteConfig first.
class SyncEngineOpen : public ::testing::Test {
 protected:
  SyncEngineOpen() {
    env_.Set("TMPDIR", home_.home());
    secrets::Config sc;
    // The store keeps its values in memory although Target() says "file". Open compares the target
    // given in the options with the one in the config, so only those two have to agree.
    sc.Backend = "memory";
    sc.IndexPath = home_.zolvane_home() + "/secrets/index.json";
    auto s = secrets::Store::Open(sc);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(s).value();

    keystore::DeviceSecrets dev;
    // The same seed from which Enabled() derives DeviceID. If the two differed, Open would refuse
    // the keys as another device's.
    dev.SignSeed = seed_;
    dev.KxSecret = std::string(32, '\x08');
    dev.LSK = std::string(32, '\x09');
    keys_->device = dev;
  }

  // Used for both the config and the options, so they match unless a test changes one side.
  StoreTarget Target() const {
    StoreTarget t;
    t.Backend = "file";
    t.IndexPath = home_.zolvane_home() + "/secrets/index.json";
    t.VaultPath = home_.zolvane_home() + "/secrets/vault.age";
    t.KeystoreBackend = "file";
    return t;
  }

  // A complete configuration that fits Options() and keys_. Tests copy it and change single fields
  // to describe a home that is not ready.
  Config Enabled() const {
    Config c;
    c.Enabled = true;
    c.InstallID = ID('\x01');
    c.VaultOrigin = "https://vault.example.com";
    c.VaultID = ID('\x02');
    c.DeviceID = DeviceIDOf(seed_);
    c.Account = "ada@example.com";
    c.SetupState = "complete";
    c.Target = Target();
    return c;
  }

  // The callbacks capture this, so an engine opened with these options must not outlive the
  // fixture.
  OpenOptions Options() {
    OpenOptions o;
    o.Dir = dir_;
    o.Store = store_.get();
    o.Target = Target();
    o.Keys = keys_;
    o.NewTransport = [this](std::string_view seed,
                            std::string_view device_id) -> Result<std::shared_ptr<Transport>> {
      // The arguments are stored before factoryError_ is checked. An empty factoryDevice_
      // therefore proves that the factory was never called, not merely that it failed.
      factorySeed_ = std::string(seed);
      factoryDevice_ = std::string(device_id);
      if (factoryError_) return factoryError_;
      return std::static_pointer_cast<Transport>(tr_);
    };
    // Reads clock_ on every call, so moving it also moves the time of an engine that is already
    // open.
    o.Now = [this] { return clock_; };
    return o;
  }

  // Writes into sync.db directly, as another step of this home would.
  void WithState(const std::function<Error(syncstate::Tx&)>& fn) {
    // The database is closed again before the helper returns, and the test's own Open comes after
    // that. A failing ASSERT here leaves only this helper; the calling test goes on.
    auto st = syncstate::Open(bg_, dir_);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_FALSE((*st)->Update(bg_, fn));
    ASSERT_FALSE((*st)->Close());
  }

  // expires_ms is an absolute time in milliseconds since the epoch, so callers add their margin to
  // ClockMS().
  void PendingJoin(const std::string& json, int64_t expires_ms) {
    WithState(
        [&](syncstate::Tx& tx) { return tx.PutPendingEnroll(bg_, "joiner", json, expires_ms); });
  }

  int64_t ClockMS() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.time_since_epoch()).count();
  }

  // Declared first because dir_ is built from it. It is also destroyed last, so the directory
  // outlives the store that uses it.
  testing::ScopedHome home_;
  testing::ScopedEnv env_;
  const ctx::Context bg_ = ctx::Context::Background();
  std::string dir_ = home_.zolvane_home() + "/secrets/sync";
  std::string seed_ = std::string(32, '\x07');
  std::unique_ptr<secrets::Store> store_;
  std::shared_ptr<TestKeys> keys_ = std::make_shared<TestKeys>();
  std::shared_ptr<StandInTransport> tr_ = std::make_shared<StandInTransport>();
  // A fixed time in whole milliseconds, which lets tests compare NowMs() exactly.
  Clock::time_point clock_ = Clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
  std::string factorySeed_, factoryDevice_;
  Error factoryError_;
};

// Checks that Open hands its inputs on to the engine unchanged, then exercises the clock, the
// crash hook and Close on the opened engine.
TEST_F(SyncEngineOpen, OpensAnEnabledHome) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  std::vector<std::string> points;
  OpenOptions o = Options();
  // Records every point but fails at just one, so both a passing and a stopping answer can be
  // seen.
  o.CrashAt = [&](std::string_view p) -> Error {
    points.emplace_back(p);
    return p == "after_enqueue" ? Error::New("stop here") : Error();
  };
  auto e = Open(bg_, o);
  ASSERT_TRUE(e.ok()) << e.error().Message();

  EXPECT_EQ(factorySeed_, seed_);
  EXPECT_EQ(factoryDevice_, DeviceIDOf(seed_));
  EXPECT_EQ((*e)->signPub, zvv1::B64Encode(zvv1::SignPublicKey(seed_).value()));
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ((*e)->signPub.size(), 43u);
  EXPECT_EQ((*e)->cfg.VaultID, ID('\x02'));
  EXPECT_EQ((*e)->dir, dir_);
  EXPECT_EQ((*e)->store, store_.get());
  EXPECT_EQ((*e)->dev.LSK, std::string(32, '\x09'));
  EXPECT_EQ((*e)->tr.get(), tr_.get());
  EXPECT_TRUE((*e)->heldApplied.empty());
  EXPECT_TRUE((*e)->heldReplayed.empty());
  EXPECT_FALSE((*e)->apiKeySession);
  EXPECT_TRUE((*e)->state != nullptr);

  EXPECT_EQ((*e)->NowMs(), 1'800'000'000'000);
  // NowMs() follows at once: 1'800'000'000'000 plus 1500 gives 1'800'000'001'500.
  clock_ += std::chrono::milliseconds(1500);
  EXPECT_EQ((*e)->NowMs(), 1'800'000'001'500);

  EXPECT_FALSE((*e)->Crash("after_apply_pending"));
  // The hook's error comes back as it is, with no prefix added to its message.
  Error stopped = (*e)->Crash("after_enqueue");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped.Message(), "stop here");
  // Only the two explicit calls are listed, so Open itself passes no crash point.
  EXPECT_EQ(points, (std::vector<std::string>{"after_apply_pending", "after_enqueue"}));

  EXPECT_FALSE((*e)->Close());
  // Close drops the state, and a second Close finds nothing to do and succeeds.
  EXPECT_TRUE((*e)->state == nullptr);
  EXPECT_FALSE((*e)->Close());
}

// With no hook Crash reports no error, and with no clock the engine falls back to the system's.
TEST_F(SyncEngineOpen, WithoutAHookOrClockTheDefaultsServe) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  OpenOptions o = Options();
  o.Now = nullptr;
  auto e = Open(bg_, o);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_FALSE((*e)->Crash("after_push_send"));
  const int64_t sys =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  // The system time was read after the engine opened; a minute of slack keeps the check from
  // depending on timing, while a fallback of zero would still fail.
  EXPECT_GT((*e)->NowMs(), sys - 60'000);
  EXPECT_FALSE((*e)->Close());
}

// Only Dir is set in these options, so store, keystore and factory are all null. The verdict about
// the home still comes out, which shows that the config is judged before those are required.
TEST_F(SyncEngineOpen, RefusesAHomeThatIsNotReady) {
  // No config.json: not enabled, whatever the options hold.
  auto none = Open(bg_, OpenOptions{dir_});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "secretsync: sync is not enabled");
  EXPECT_TRUE(errors::Is(none.error(), ErrNotEnabled()));

  // A relative directory is a mistake in the options, so it is reported as such and not as a home
  // without sync.
  auto relative = Open(bg_, OpenOptions{"secrets/sync"});
  ASSERT_FALSE(relative.ok());
  EXPECT_TRUE(errors::Is(relative.error(), ErrInvalidOptions()));

  Config half = Enabled();
  // Both fields change together: a setup that stopped partway is not enabled and names the state
  // it reached.
  half.Enabled = false;
  half.SetupState = "genesis_uploaded";
  ASSERT_FALSE(WriteConfig(dir_, half));
  auto incomplete = Open(bg_, OpenOptions{dir_});
  ASSERT_FALSE(incomplete.ok());
  EXPECT_TRUE(errors::Is(incomplete.error(), ErrSetupIncomplete()));
  EXPECT_EQ(incomplete.error().Message(), "secretsync: sync setup is incomplete; resume it");
  EXPECT_TRUE(factoryDevice_.empty());
}

// The home itself is ready here, so the refusal can only come from the options. All three cases
// share one message.
TEST_F(SyncEngineOpen, RefusesIncompleteOptions) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  struct Case {
    const char* name;
    std::function<void(OpenOptions&)> change;
  } cases[] = {
      {"no store", [](OpenOptions& o) { o.Store = nullptr; }},
      {"no keystore", [](OpenOptions& o) { o.Keys = nullptr; }},
      {"no factory", [](OpenOptions& o) { o.NewTransport = nullptr; }},
  };
  for (const auto& c : cases) {
    OpenOptions o = Options();
    c.change(o);
    auto e = Open(bg_, o);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_TRUE(errors::Is(e.error(), ErrInvalidOptions())) << c.name;
    EXPECT_EQ(e.error().Message(),
              "secretsync: invalid options: store, keystore and transport factory are required")
        << c.name;
  }
}

TEST_F(SyncEngineOpen, RefusesAnotherSecretsStore) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  OpenOptions o = Options();
  // Only the path in the options moves; the config on disk still names the first one.
  o.Target.VaultPath = home_.zolvane_home() + "/elsewhere/vault.age";
  auto e = Open(bg_, o);
  ASSERT_FALSE(e.ok());
  // The error is a typed one that names the differing field, so a caller need not parse the
  // message.
  const StoreTargetError* st = errors::As<StoreTargetError>(e.error());
  ASSERT_NE(st, nullptr) << e.error().Message();
  EXPECT_EQ(st->Field, "vault_path");
  EXPECT_TRUE(factoryDevice_.empty());
}

// Covers three stages, told apart by the start of the message: the keys cannot be loaded, they
// belong to another device, or they have the wrong length. The seed of 0x05 bytes has a valid
// length but derives another device id than the config holds, while a seed or local state key of
// 31 bytes is refused as key material.
TEST_F(SyncEngineOpen, RefusesDeviceKeysThatDoNotServe) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  struct Case {
    const char* name;
    std::function<void(TestKeys&)> change;
    std::string message;
    const Error* is;
  } cases[] = {
      {"no device keys", [](TestKeys& k) { k.device.reset(); },
       "secretsync: load device keys: keystore: no device keys", &keystore::ErrNoDeviceKeys()},
      {"unreadable keys", [](TestKeys& k) { k.loadError = keystore::ErrStoredKeysUnreadable(); },
       "secretsync: load device keys: keystore: stored keys cannot be read",
       &keystore::ErrStoredKeysUnreadable()},
      {"another installation's device",
       [](TestKeys& k) { k.device->SignSeed = std::string(32, '\x05'); },
       "secretsync: the keystore holds keys of another device: keystore: stored keys do not "
       "match the pinned keystore",
       &keystore::ErrStoredKeysMismatch()},
      {"short seed", [](TestKeys& k) { k.device->SignSeed = std::string(31, '\x07'); },
       "secretsync: device keys: keystore: invalid key material",
       &keystore::ErrInvalidKeyMaterial()},
      {"local state key of 31 bytes", [](TestKeys& k) { k.device->LSK.resize(31); },
       "secretsync: device keys: keystore: invalid key material",
       &keystore::ErrInvalidKeyMaterial()},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy of the keystore, so the fixture's keys stay valid for the
    // next one.
    auto keys = std::make_shared<TestKeys>(*keys_);
    c.change(*keys);
    OpenOptions o = Options();
    o.Keys = keys;
    factoryDevice_.clear();
    auto e = Open(bg_, o);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().Message(), c.message) << c.name;
    EXPECT_TRUE(errors::Is(e.error(), *c.is)) << c.name;
    EXPECT_TRUE(factoryDevice_.empty()) << c.name << ": no transport for unusable keys";
  }
}

// The cause stays reachable through errors::Is, and its message follows the prefix that names the
// failed step.
TEST_F(SyncEngineOpen, AFailingTransportFactoryIsWrapped) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  factoryError_ = zvvhttp::ErrNotLoggedIn();
  auto e = Open(bg_, Options());
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(errors::Is(e.error(), zvvhttp::ErrNotLoggedIn()));
  EXPECT_EQ(e.error().Message(),
            "secretsync: build vault transport: " + zvvhttp::ErrNotLoggedIn().Message());
}

// The config is passed in and never written to disk. Open would refuse it as incomplete, but the
// setup itself needs an engine in exactly this state.
TEST_F(SyncEngineOpen, OpenEngineServesAHalfSetUpConfiguration) {
  Config half = Enabled();
  half.Enabled = false;
  half.SetupState = "sealed";
  auto e = OpenEngine(bg_, Options(), half);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ((*e)->cfg.SetupState, "sealed");
  EXPECT_FALSE((*e)->Close());
}

TEST_F(SyncEngineOpen, APendingJoinRefusesTheOpenUntilItExpires) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  // The record names this very device and expires 1000 ms after the current clock.
  PendingJoin(R"({"mode":"join","device_id":")" + DeviceIDOf(seed_) + R"("})", ClockMS() + 1000);

  auto refused = Open(bg_, Options());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnfinishedEnrollment()));
  EXPECT_EQ(refused.error().Message(),
            "secretsync: a device join or recovery did not finish; run it again");

  // The expiry is judged by the engine's clock.
  clock_ += std::chrono::milliseconds(1000);
  // The clock now equals the expiry exactly, so a record already counts as expired at that
  // instant, not only after it.
  auto opened = Open(bg_, Options());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_FALSE((*opened)->Close());
}

// The mode makes no difference to the refusal: an unfinished recovery blocks the open just as a
// join does.
TEST_F(SyncEngineOpen, APendingRecoveryRefusesTheOpenToo) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  PendingJoin(R"({"mode":"recover","device_id":")" + DeviceIDOf(seed_) + R"("})", ClockMS() + 1000);
  auto refused = Open(bg_, Options());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnfinishedEnrollment()));
}

// The same pending record would refuse the open by itself. With an alarm stored as well, the
// engine must open so that the alarm can be read and reported.
TEST_F(SyncEngineOpen, AStoredAlarmLetsTheOpenThroughDespiteAPendingJoin) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  PendingJoin(R"({"mode":"join","device_id":")" + DeviceIDOf(seed_) + R"("})", ClockMS() + 1000);
  WithState([&](syncstate::Tx& tx) { return tx.SetMetaString(bg_, "alarm", "membership"); });

  auto e = Open(bg_, Options());
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // The alarm is kept as a bare code in the metadata; reading it back rebuilds the typed error and
  // its full message.
  Error stored = StoredAlarm(bg_, *(*e)->state);
  ASSERT_TRUE(stored);
  const AlarmError* a = AsAlarmError(stored);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, "membership");
  EXPECT_EQ(stored.Message(), "secretsync: integrity alarm, sync halted: membership");
  EXPECT_FALSE((*e)->Close());
}

// The device id is in turn too short, absent and a number. A record that cannot be read must not
// pass for no record, or an unfinished join would go unnoticed.
TEST_F(SyncEngineOpen, AnUnreadablePendingRecordIsCorruptState) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  for (const std::string& json :
       {std::string(R"({"mode":"join","device_id":"short"})"), std::string(R"({"mode":"join"})"),
        std::string(R"({"mode":"join","device_id":7})")}) {
    PendingJoin(json, ClockMS() + 1000);
    auto e = Open(bg_, Options());
    ASSERT_FALSE(e.ok()) << json;
    EXPECT_TRUE(errors::Is(e.error(), ErrCorruptState())) << json;
  }
}

TEST_F(SyncEngineOpen, GetJSONReadsOneAnswer) {
  ASSERT_FALSE(WriteConfig(dir_, Enabled()));
  auto e = Open(bg_, Options());
  ASSERT_TRUE(e.ok()) << e.error().Message();
  zvvhttp::APIError refusal;
  refusal.Status = 403;
  refusal.Code = "forbidden";
  // Consumed in order, one per call below: trailing white space is accepted, a second closing
  // brace is malformed, and a refusal by the vault comes back as an error.
  tr_->answers = {zvvhttp::Response{200, R"({"log_seq":4} )"},
                  zvvhttp::Response{200, R"({"log_seq":4}})"},
                  Result<zvvhttp::Response>(zvvhttp::APIErrorValue(refusal))};

  auto v = (*e)->GetJson(bg_, "/v1/vaults/x/checkpoints");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  int64_t seq = 0;
  ASSERT_TRUE(v->Get("log_seq") && v->Get("log_seq")->GetInt64(&seq));
  EXPECT_EQ(seq, 4);
  ASSERT_EQ(tr_->calls.size(), 1u);
  EXPECT_EQ(tr_->calls[0].method, "GET");
  EXPECT_EQ(tr_->calls[0].path, "/v1/vaults/x/checkpoints");
  EXPECT_EQ(tr_->calls[0].body, "");
  // A read asks for the read scope only, and it sends neither a body nor an idempotency key.
  EXPECT_EQ(tr_->calls[0].scope, "vault:read");
  EXPECT_EQ(tr_->calls[0].key, "");

  auto trailing = (*e)->GetJson(bg_, "/v1/vaults/x/checkpoints");
  ASSERT_FALSE(trailing.ok());
  EXPECT_TRUE(errors::Is(trailing.error(), zvvhttp::ErrMalformedResponse()));

  auto refused = (*e)->GetJson(bg_, "/v1/vaults/x/checkpoints");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(HasCode(refused.error(), "forbidden"));
  // The vault's refusal is passed on without a prefix, so both its code and its message stay as
  // received.
  EXPECT_EQ(refused.error().Message(), zvvhttp::APIErrorValue(refusal).Message());
  EXPECT_FALSE((*e)->Close());
}

}  // namespace
}  // namespace zv::secretsync
