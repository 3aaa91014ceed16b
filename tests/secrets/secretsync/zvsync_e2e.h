// What every sync driver scenario shares: a cycle, reads of the stored
// meta and counts, the summary of checked facts, and the scenario registry.
// Each topic's scenarios live in their own zvsync_e2e_<topic>.cpp and
// register themselves with a static RegisterScenarios.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "secrets/secretsync/engine.h"
#include "secrets/syncstate/store.h"
#include "secrets/secretsync/config.h"
#include "support/vault_standin.h"

namespace zv::e2e {

using secretsync::Engine;
using secretsync::Report;
using secretsync::SyncOptions;
using testing::SeededVault;
using testing::VaultFaults;

inline const ctx::Context kBG = ctx::Context::Background();

struct Outcome {
  Error err;
  Report report;
};

inline Outcome cycle(Engine& e) {
  Outcome o;
  o.err = e.SyncOnce(kBG, SyncOptions{}, o.report);
  return o;
}

inline std::string metaText(Engine& e, const char* key) {
  std::string out;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto v = tx.MetaString(kBG, key);
    if (v.ok() && *v) out = **v;
    return {};
  });
  return out;
}

inline int64_t metaInt(Engine& e, const char* key) {
  int64_t out = 0;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto v = tx.MetaInt(kBG, key);
    if (v.ok() && *v) out = **v;
    return {};
  });
  return out;
}

// Counts of what the replay stored.
inline json::Object stored(Engine& e) {
  json::Object o;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto items = tx.ListItems(kBG);
    o.Set("items", items.ok() ? static_cast<int64_t>(items->size()) : -1);
    auto conflicts = tx.Conflicts(kBG, "", true);
    o.Set("open_conflicts", conflicts.ok() ? static_cast<int64_t>(conflicts->size()) : -1);
    auto last = tx.LastLogHead(kBG);
    o.Set("last_log_head_seq", last.ok() ? last->LogSeq : -1);
    int64_t digests = 0;
    for (int64_t p = 1; p <= (last.ok() ? last->LogSeq : 0); ++p) {
      auto d = tx.StateDigestAt(kBG, p);
      if (d.ok() && *d) ++digests;
    }
    o.Set("state_digests", digests);
    auto peers = tx.PeerCheckpoints(kBG);
    o.Set("peer_checkpoints", peers.ok() ? static_cast<int64_t>(peers->size()) : -1);
    auto cp = tx.WitnessedCheckpoint(kBG);
    o.Set("witnessed_log_seq", cp.ok() && *cp ? (*cp)->LogSeq : -1);
    return {};
  });
  o.Set("cursor", metaInt(e, "cursor"));
  o.Set("replay_from_start", metaInt(e, "replay_from_start"));
  return o;
}

inline int64_t intOf(const json::Object& o, std::string_view key) {
  int64_t n = -1;
  const json::Value* v = o.Find(key);
  if (v == nullptr || !v->GetInt64(&n)) return -1;
  return n;
}

inline json::Value reportJSON(const Report& r) {
  json::Object o;
  o.Set("pulled", r.Pulled);
  o.Set("pushed", r.Pushed);
  o.Set("applied", r.Applied);
  json::Array att;
  for (const auto& a : r.Attention) {
    att.push_back(json::Object{{"code", a.Code}, {"reason", a.Reason}, {"item_id", a.ItemID}});
  }
  o.Set("attention", json::Value(std::move(att)));
  o.Set("needs_attention", r.NeedsAttention());
  return o;
}

// The summary of the scenario's last cycle and the facts it checked.
struct Summary {
  json::Object facts;
  bool ok = true;
  void Expect(const std::string& what, bool held) {
    facts.Set("expect_" + what, held);
    ok = ok && held;
  }
};

inline std::string alarmOf(const Error& err) {
  const secretsync::AlarmError* a = secretsync::AsAlarmError(err);
  return a == nullptr ? "" : a->Code;
}

// The state digest this device recorded at a position.
inline std::string digestAt(Engine& e, int64_t pos) {
  std::string out;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto d = tx.StateDigestAt(kBG, pos);
    if (d.ok() && *d) out = **d;
    return {};
  });
  return out;
}

// The alarm scenarios' common end: the alarm is stored with its verifier
// mark, and the next cycle refuses it before taking the lock or asking the
// vault anything.
inline void expectLatched(Summary& s, SeededVault& v, Engine& e, const Outcome& o,
                   const std::string& code) {
  s.Expect("alarm_" + code, alarmOf(o.err) == code && metaText(e, "alarm") == code);
  s.Expect("verifier_gen_1", metaInt(e, "alarm_verifier_gen") == 1);
  const size_t before = v.vault->requests().size();
  Outcome again = cycle(e);
  s.Expect("next_cycle_refused", alarmOf(again.err) == code);
  s.Expect("no_request_after_alarm", v.vault->requests().size() == before);
  s.Expect("empty_report_after_alarm", again.report.Pulled == 0 && again.report.Attention.empty());
}

using Scenario = std::function<Outcome(SeededVault&, Engine&, Summary&)>;

// Every registered scenario by name.
std::map<std::string, Scenario>& Scenarios();

struct RegisterScenarios {
  RegisterScenarios(std::initializer_list<std::pair<const char*, Scenario>> list) {
    for (const auto& [name, fn] : list) Scenarios()[name] = fn;
  }
};

// The scenario's own folder; the seeded home is ScenarioRoot()/home, and a
// scenario that needs a second home puts it beside that one.
const std::string& ScenarioRoot();

// A second home enabled on the same stand-in vault as the seeded home's
// other owner device (peer): its own config, sync.db, keys and secrets
// store below dir. Open gives its engine.
struct PeerHome {
  PeerHome(SeededVault& v, const std::string& dir) : vault(v) {
    secretsync::Config cfg;
    cfg.Enabled = true;
    cfg.InstallID = testing::StandinID(3);
    cfg.VaultOrigin = testing::kStandinVaultOrigin;
    cfg.VaultID = v.vaultID;
    cfg.DeviceID = v.peer.Record.DeviceID;
    cfg.Account = v.peer.Record.Account;
    cfg.SetupState = std::string(secretsync::kSetupComplete);
    target.Backend = "file";
    target.IndexPath = dir + "/secrets/index.json";
    target.VaultPath = dir + "/secrets/vault.age";
    target.KeystoreBackend = "file";
    cfg.Target = target;
    syncDir = dir + "/secrets/sync";
    EXPECT_FALSE(secretsync::WriteConfig(syncDir, cfg));
    auto st = syncstate::Open(kBG, syncDir);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    if (st.ok()) {
      EXPECT_FALSE((*st)->Update(kBG, [&](syncstate::Tx& tx) {
        return tx.SetMetaString(kBG, "trust_anchor", v.self.Record.SignPub);
      }));
      EXPECT_FALSE((*st)->Close());
    }
    keystore::DeviceSecrets dev;
    dev.SignSeed = v.peer.SignSeed;
    dev.KxSecret = v.peer.KxSecret;
    dev.LSK = std::string(32, '\x0a');
    keys->device = dev;
    keys->vaultKeys[1] = v.vaultKey;
    secrets::Config sc;
    sc.Backend = "memory";
    sc.IndexPath = target.IndexPath;
    auto s = secrets::Store::Open(sc);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) store = std::move(s).value();
  }

  Result<std::unique_ptr<Engine>> Open() {
    secretsync::OpenOptions o;
    o.Dir = syncDir;
    o.Store = store.get();
    o.Target = target;
    o.Keys = keys;
    return testing::OpenOnStandin(kBG, std::move(o), vault.vault->url());
  }

  SeededVault& vault;
  std::string syncDir;
  secretsync::StoreTarget target;
  std::shared_ptr<testing::MemoryKeys> keys = std::make_shared<testing::MemoryKeys>();
  std::unique_ptr<secrets::Store> store;
};

// The value a home's store holds for ref, or none.
inline std::optional<std::string> storedValue(secrets::Store& st, const std::string& ref) {
  auto got = st.Get(kBG, ref);
  if (!got.ok()) return std::nullopt;
  return got->first;
}

}  // namespace zv::e2e
