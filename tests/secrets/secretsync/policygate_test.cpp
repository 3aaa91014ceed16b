/*
 * Checks how a policy gate decides on the release of one secret: not governed, governed, governed
 * under a policy, or refused with a reason. The fixture writes sealed heads, conflict branches,
 * local mappings and config into a seeded vault, then builds a gate on the same directory and asks
 * it about a ref. Outcome flattens the answer to a string so that cases can be compared. A shared
 * log counter numbers the stored records, and a counting opener shows when keys are loaded. The
 * last tests call the record decoder, the branch matching, the option checks and the worker count
 * directly, without a gate.
 */
#include "secrets/secretsync/policygate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "base/errors/error.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/store.h"
#include "support/testenv.h"
#include "support/vault_standin.h"
#include "synced_items.h"

namespace zv::secretsync {
namespace {

using testing::SeededVault;
using testing::StandinID;
namespace ti = testitems;

const std::string kTarget = StandinID(801);
const std::string kOther = StandinID(802);
const std::string kPolicy = StandinID(803);
const std::string kTargetRef = "TARGET_SECRET";
const std::string kOtherRef = "OTHER_SECRET";

// Builds a policy that binds exactly one item. Value_ has to stay empty: the malformed case below
// changes only that field and gets policy_invalid.
zvv1::ItemPayload PolicyOver(const std::string& item, int64_t max_ttl) {
  zvv1::ItemPayload p;
  p.Name = "policy";
  p.Value_ = "";
  p.Meta = zvv1::Object{{"kind", "policy"},
                        {"item_ids", zvv1::Array{item}},
                        {"policy", zvv1::Object{{"max_ttl_s", max_ttl}}}};
  p.Sensitivity = "normal";
  return p;
}

// What one evaluation gave: "free" (not governed), "governed",
// "governed+policy" or the refusal reason.
std::string Outcome(const Result<secrets::PolicyVerdict>& v) {
  // A refusal is recognised by its type, so its bare reason is returned. Any other failure keeps
  // its whole message behind "error: ", which lets a case tell a refusal from an error passed
  // through.
  if (!v.ok()) {
    const secrets::PolicyRefusal* r = secrets::AsPolicyRefusal(v.error());
    return r != nullptr ? r->reason : "error: " + v.error().Message();
  }
  if (!v->Governed) return "free";
  return v->Policy ? "governed+policy" : "governed";
}

class PolicyGateTest : public ::testing::Test {
 public:  // the case table arranges through these
  // Resets the counters and the injected error as well as the vault, because the case table calls
  // this many times on one fixture object. The round number gives "/r0", "/r1" and so on, so no
  // round sees the records of another.
  void SetUp() override {
    // Each round (a case of a table) gets a home of its own.
    v_ = std::make_unique<SeededVault>(home_.zolvane_home() + "/r" + std::to_string(round_++));
    auto st = syncstate::Open(bg_, v_->syncDir);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    state_ = std::move(st).value();
    lsk_ = v_->keys->device->LSK;
    logSeq_ = 0;
    opens_ = 0;
    keystoreErr_ = Error();
  }
  void TearDown() override {
    // The pointer is null when a test has already closed and reset the store itself, and then
    // there is nothing left to close.
    if (state_) {
      EXPECT_FALSE(state_->Close());
    }
  }
  // Returns a new gate with no keys loaded yet. The opener captures the fixture to count calls and
  // inject keystoreErr_, so the gate must not be used after the fixture is gone. It hands out the
  // seeded vault's own keystore, which can open records sealed under that vault's keys.
  std::unique_ptr<SyncPolicyGate> Gate() {
    auto keys = v_->keys;
    auto g = NewPolicyGate({v_->syncDir, nullptr, nullptr,
                            [this, keys](const keystore::Config&)
                                -> Result<std::shared_ptr<keystore::Keystore>> {
                              ++opens_;
                              if (keystoreErr_) return keystoreErr_;
                              return std::static_pointer_cast<keystore::Keystore>(keys);
                            }});
    EXPECT_TRUE(g.ok());
    return std::move(g).value();
  }
  // Seals and stores an item's current record under the next log number. A 32-byte key passed here
  // replaces the sealing key, which is how cases get a record that the vault's keys cannot
  // decrypt.
  void PutHead(const std::string& item, const zvv1::ItemPayload& p, bool tombstone = false,
               const std::string& key = "") {
    ASSERT_FALSE(state_->Update(bg_, [&](syncstate::Tx& tx) -> Error {
      auto rec = ti::Sealed(*v_, {item, 0, 1, tombstone, key}, p);
      auto r = tx.PutItem(bg_, ti::Head(rec, ++logSeq_));
      return r.ok() ? Error() : r.error();
    }));
  }
  // Links a local ref to an item. The edit hook runs before the row is stored, so a case can bend
  // one field of an otherwise good mapping.
  void Map(const std::string& ref, const std::string& item,
           const std::function<void(syncstate::LocalMapRow&)>& edit = nullptr) {
    ASSERT_FALSE(state_->Update(bg_, [&](syncstate::Tx& tx) {
      auto row = ti::Mapping(lsk_, ref, item, 1);
      if (edit) edit(row);
      return tx.PutLocalMap(bg_, row);
    }));
  }
  // Adds an open conflict branch for an item. The id is taken before the counter moves: after the
  // two heads of the base case logSeq_ is 2, so the branch gets StandinID(902) and log number 3.
  void Branch(const std::string& item, const zvv1::ItemPayload& p) {
    ASSERT_FALSE(state_->Update(bg_, [&](syncstate::Tx& tx) {
      auto rec = ti::Sealed(*v_, {item, 0, 1}, p);
      syncstate::ConflictRow c;
      c.ConflictID = StandinID(900 + static_cast<int>(logSeq_));
      c.ItemID = item;
      c.LogSeq = ++logSeq_;
      c.RecordJSON = zvv1::CJSONString(zvv1::Value::Of(rec)).value();
      return tx.AddConflict(bg_, c);
    }));
  }
  // Rewrites only the setup state and the enabled flag, keeping the rest of the seeded config,
  // which must already exist.
  void Setup(std::string_view state) {
    auto cfg = ReadConfig(v_->syncDir);
    ASSERT_TRUE(cfg.ok() && *cfg);
    Config c = **cfg;
    c.SetupState = std::string(state);
    c.Enabled = false;  // the gate does not look at it
    ASSERT_FALSE(WriteConfig(v_->syncDir, c));
  }

  ctx::Context bg_ = ctx::Context::Background();
  testing::ScopedHome home_;
  int round_ = 0;
  std::unique_ptr<SeededVault> v_;
  std::unique_ptr<syncstate::Store> state_;
  std::string lsk_;
  int64_t logSeq_ = 0;
  int opens_ = 0;
  // An empty Error means the opener succeeds. Set it before Evaluate, since the opener reads it
  // when the gate asks for keys.
  Error keystoreErr_;
};

TEST_F(PolicyGateTest, OutcomesOfOneRelease) {
  struct Case {
    const char* name;
    std::function<void(PolicyGateTest&)> arrange;
    std::string ref;
    std::string want;
  };
  // Two synced secrets, each with a head and a mapping. Cases that add a policy or a broken record
  // start from this, so the addition is what changes the outcome.
  auto base = [](PolicyGateTest& t) {
    t.PutHead(kTarget, ti::Secret(kTargetRef));
    t.PutHead(kOther, ti::Secret(kOtherRef));
    t.Map(kTargetRef, kTarget);
    t.Map(kOtherRef, kOther);
  };
  const std::vector<Case> cases = {
      {"a synced secret no policy binds", base, kTargetRef, "governed"},
      {"a policy binds the secret",
       [&](PolicyGateTest& t) {
         base(t);
         t.PutHead(kPolicy, PolicyOver(kTarget, 60));
       },
       kTargetRef, "governed+policy"},
      {"a secret with no mapping", base, "UNMAPPED", "free"},
      {"a local-only mapping never synced",
       [&](PolicyGateTest& t) {
         t.PutHead(kTarget, ti::Secret(kTargetRef));
         // Both edits matter. With the reason alone, as in the next case, the secret has still
         // been synced once and stays governed; revision 0 is what makes it free.
         t.Map(kTargetRef, kTarget, [](syncstate::LocalMapRow& r) {
           r.LocalOnlyReason = "too_large";
           r.SyncedRevision = 0;
         });
       },
       kTargetRef, "free"},
      {"a local-only mapping synced before",
       [&](PolicyGateTest& t) {
         t.PutHead(kTarget, ti::Secret(kTargetRef));
         t.Map(kTargetRef, kTarget, [](syncstate::LocalMapRow& r) { r.LocalOnlyReason = "too_large"; });
       },
       kTargetRef, "governed"},
      {"a mapping with no live local value",
       [&](PolicyGateTest& t) {
         t.PutHead(kTarget, ti::Secret(kTargetRef));
         // The replaced MAC no longer matches the local value, so the mapping does not count even
         // though the item's head is live.
         t.Map(kTargetRef, kTarget,
               [](syncstate::LocalMapRow& r) { r.ValueMAC = std::string(43, 'A'); });
       },
       kTargetRef, "free"},
      {"a mapping to a deleted item",
       [&](PolicyGateTest& t) {
         t.PutHead(kTarget, ti::Gone(), /*tombstone=*/true);
         t.Map(kTargetRef, kTarget);
       },
       kTargetRef, "free"},
      {"one record elsewhere that does not decrypt",
       [&](PolicyGateTest& t) {
         base(t);
         // The sealed payload is an ordinary secret, but the gate cannot read that. The unreadable
         // record therefore blocks kTarget, which has nothing else to do with it.
         t.PutHead(kPolicy, ti::Secret("X"), false, std::string(32, '\x66'));
       },
       kTargetRef, "policy_decrypt_failed"},
      {"an open branch that does not decrypt",
       [&](PolicyGateTest& t) {
         base(t);
         t.Branch(kOther, ti::Secret(kOtherRef));
         // sealed under the right key; a second branch under another one
         EXPECT_FALSE(t.state_->Update(t.bg_, [&](syncstate::Tx& tx) {
           // Built by hand because Branch has no key parameter. Id 990 stays clear of the 902 that
           // Branch has just used, and the head and first branch of kOther remain readable, so
           // this record alone causes the refusal.
           auto rec = ti::Sealed(*t.v_, {kOther, 0, 1, false, std::string(32, '\x67')},
                                 ti::Secret(kOtherRef));
           syncstate::ConflictRow c;
           c.ConflictID = StandinID(990);
           c.ItemID = kOther;
           c.LogSeq = ++t.logSeq_;
           c.RecordJSON = zvv1::CJSONString(zvv1::Value::Of(rec)).value();
           return tx.AddConflict(t.bg_, c);
         }));
       },
       kTargetRef, "policy_decrypt_failed"},
      {"a binding policy with an open conflict",
       [&](PolicyGateTest& t) {
         base(t);
         t.PutHead(kPolicy, PolicyOver(kTarget, 60));
         // Head and branch both bind kTarget, with limits of 60 and 30. The gate does not pick the
         // lower one; it refuses until the conflict is gone.
         t.Branch(kPolicy, PolicyOver(kTarget, 30));
       },
       kTargetRef, "policy_conflict"},
      {"a malformed policy item",
       [&](PolicyGateTest& t) {
         base(t);
         zvv1::ItemPayload p = PolicyOver(kTarget, 60);
         p.Value_ = "not empty";
         t.PutHead(kPolicy, p);
       },
       kTargetRef, "policy_invalid"},
      // Passed on as it is: the caller knows to ask on a terminal.
      {"the vault passphrase is needed and no terminal can ask for it",
       [&](PolicyGateTest& t) {
         base(t);
         // The sentinel is wrapped, so the gate has to find it inside the error chain. The result
         // is not a policy refusal, unlike the plain keystore error in the next case, which
         // becomes policy_unavailable.
         t.keystoreErr_ = Errorf("keystore: unlock: {}", secrets::ErrNoTerminal());
       },
       kTargetRef,
       "error: checking the synced vault policy: keystore: unlock: secrets: no terminal to enter "
       "the vault passphrase on"},
      {"keys that cannot be loaded",
       [&](PolicyGateTest& t) {
         base(t);
         t.keystoreErr_ = Error::New("keystore: gone");
       },
       kTargetRef, "policy_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp once, so the open store is closed before SetUp
    // replaces it. The last round is closed by the framework's own TearDown.
    TearDown();
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(Outcome(Gate()->Evaluate(bg_, c.ref)), c.want);
  }
}

TEST_F(PolicyGateTest, OneUndecryptableRecordRefusesEverySyncedSecret) {
  PutHead(kTarget, ti::Secret(kTargetRef));
  PutHead(kOther, ti::Secret(kOtherRef));
  PutHead(kPolicy, ti::Secret("X"), false, std::string(32, '\x66'));
  Map(kTargetRef, kTarget);
  Map(kOtherRef, kOther);
  auto gate = Gate();
  for (const std::string& ref : {kTargetRef, kOtherRef}) {
    auto v = gate->Evaluate(bg_, ref);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(errors::Is(v.error(), secrets::ErrPolicyRefused()));
    EXPECT_EQ(Outcome(v), "policy_decrypt_failed");
  }
  // A secret that is not synced is not the vault's to refuse.
  EXPECT_EQ(Outcome(gate->Evaluate(bg_, "LOCAL_ONLY")), "free");
}

TEST_F(PolicyGateTest, UnfinishedSetupIsNotGovernedAndAnyStateCountsOnceComplete) {
  PutHead(kTarget, ti::Secret(kTargetRef));
  Map(kTargetRef, kTarget);
  Setup(kSetupItemsUploaded);
  EXPECT_EQ(Outcome(Gate()->Evaluate(bg_, kTargetRef)), "free");
  // The setup state is checked before any key is needed, so an unfinished setup never reaches the
  // opener.
  EXPECT_EQ(opens_, 0);
  Setup(kSetupComplete);  // enabled is false now: the gate still decides
  EXPECT_EQ(Outcome(Gate()->Evaluate(bg_, kTargetRef)), "governed");
}

TEST_F(PolicyGateTest, UnreadableStateRefuses) {
  PutHead(kTarget, ti::Secret(kTargetRef));
  Map(kTargetRef, kTarget);
  // The store is closed before its file is cut short, and the pointer is reset so that TearDown
  // does not close it a second time.
  ASSERT_FALSE(state_->Close());
  state_.reset();
  ASSERT_EQ(::truncate((v_->syncDir + "/sync.db").c_str(), 100), 0);
  EXPECT_EQ(Outcome(Gate()->Evaluate(bg_, kTargetRef)), "policy_unavailable");
}

TEST_F(PolicyGateTest, KeysAreLoadedOncePerGateAndVault) {
  PutHead(kTarget, ti::Secret(kTargetRef));
  Map(kTargetRef, kTarget);
  auto gate = Gate();
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes its own element of a vector that is already full size, so no lock is
    // needed; the joins come before the results are read.
    threads.emplace_back([&, i] { got[i] = Outcome(gate->Evaluate(bg_, kTargetRef)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "governed");
  EXPECT_EQ(opens_, 1);

  auto cfg = ReadConfig(v_->syncDir);
  Config other = **cfg;
  // The same gate now finds another vault id in the config. Keys held for the first vault must not
  // serve the second, so the opener runs again. Only that count matters here, and the verdict is
  // dropped.
  other.VaultID = StandinID(77);
  ASSERT_FALSE(WriteConfig(v_->syncDir, other));
  (void)gate->Evaluate(bg_, kTargetRef);
  EXPECT_EQ(opens_, 2);
}

TEST_F(PolicyGateTest, RecordsDecodeInInputOrderAcrossWorkers) {
  std::vector<std::string> records;
  // 300 is well past the 128 records at which a second worker may start. The names S0 to S299
  // carry the input position, so a result in the wrong slot shows up as a wrong name.
  for (int i = 0; i < 300; ++i) {
    auto rec = ti::Sealed(*v_, {StandinID(2000 + i)}, ti::Secret("S" + std::to_string(i)));
    records.push_back(zvv1::CJSONString(zvv1::Value::Of(rec)).value());
  }
  auto entries = RecordEntries(v_->keys->LoadVaultKeys(bg_, v_->vaultID).value(), records);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE((*entries)[i].Payload.has_value()) << i;
    EXPECT_EQ((*entries)[i].Payload->Find("name")->as_string(), "S" + std::to_string(i));
  }
  // Text that is not a record fails the whole call as corrupt state, even though the other 299 are
  // good.
  records[250] = "{not a record";
  auto bad = RecordEntries(v_->keys->LoadVaultKeys(bg_, v_->vaultID).value(), records);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(errors::Is(bad.error(), ErrCorruptState()));
}

TEST_F(PolicyGateTest, BranchWithoutItsItemIsRefused) {
  auto rec = ti::Sealed(*v_, {kTarget}, ti::Secret(kTargetRef));
  syncstate::ConflictRow c;
  c.ConflictID = StandinID(991);
  // The only head passed in belongs to kTarget, so this branch has nowhere to attach. It is
  // reported as an error instead of being dropped, which would hide an open conflict.
  c.ItemID = kOther;  // not among the items
  c.LogSeq = 2;
  c.RecordJSON = zvv1::CJSONString(zvv1::Value::Of(rec)).value();
  auto items = ResolutionItems({}, {ti::Head(rec, 1)}, {c});
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().Message(), "secretsync: an open conflict branch has no item");
}

TEST(PolicyGateOptions, RefusedBeforeAnythingIsRead) {
  auto opener = [](const keystore::Config&) -> Result<std::shared_ptr<keystore::Keystore>> {
    return Error::New("unused");
  };
  // Each call spoils one thing: first a relative directory, then a missing opener. The two null
  // arguments in the middle are not the cause, as the fixture passes the same ones and gets a
  // gate.
  EXPECT_TRUE(errors::Is(NewPolicyGate({"relative/dir", nullptr, nullptr, opener}).error(),
                         ErrInvalidOptions()));
  EXPECT_TRUE(errors::Is(NewPolicyGate({"/abs", nullptr, nullptr, nullptr}).error(),
                         ErrInvalidOptions()));
  EXPECT_TRUE(
      errors::Is(NewStorePolicyGate("/abs", nullptr, nullptr, opener).error(), ErrInvalidOptions()));
}

TEST(RecordWorkers, OneWorkerBelow128RecordsThenOnePer64) {
  EXPECT_EQ(RecordWorkers(0), 1u);
  EXPECT_EQ(RecordWorkers(127), 1u);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. 128 records
  // ask for 128 / 64 = 2 workers, but a machine with one CPU still gets 1.
  const size_t cpus = std::max<unsigned>(1, std::thread::hardware_concurrency());
  EXPECT_EQ(RecordWorkers(128), std::min<size_t>(2, cpus));
  EXPECT_EQ(RecordWorkers(64 * 1000), cpus);
}

}  // namespace
}  // namespace zv::secretsync
