// The zv side of bench/policy_gate.sh: the synced policy gate's Evaluate of
// one secret over a sync state of `items` items (read-only open of sync.db,
// the mapping lookup, every head record parsed and decrypted, the policy
// decision), keys already cached as they are after a gate's first call.
//
//   zv_policygate_bench setup <dir> <items>   writes config.json and sync.db
//   zv_policygate_bench run <dir> <rounds>    prints "evaluate_s <best seconds>"
//
// The reference side reads the same head records from the same sync.db
// with the sqlite3 program.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "bench_keys.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/policygate.h"
#include "secrets/syncstate/macs.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/changelog.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/sign.h"

namespace zv {
namespace {

const ctx::Context kBG = ctx::Context::Background();
const std::string kVaultKey(32, '\x42');
const std::string kLSK(32, '\x09');
const std::string kRef = "BENCH_SECRET_0";

using zvbench::Check;
using zvbench::ID;
using zvbench::Must;

int setup(const std::string& dir, int items) {
  const zvv1::DeviceKeys owner = zvbench::Device(1, "ada@example.com", "owner");
  secretsync::Config cfg;
  cfg.Enabled = true;
  cfg.InstallID = ID(2);
  cfg.VaultOrigin = "https://vault.example.com";
  cfg.VaultID = ID(1);
  cfg.DeviceID = owner.Record.DeviceID;
  cfg.Account = "ada@example.com";
  cfg.SetupState = "complete";
  cfg.Target.Backend = "file";
  cfg.Target.IndexPath = dir + "/index.json";
  cfg.Target.VaultPath = dir + "/vault.age";
  cfg.Target.KeystoreBackend = "file";
  Check(secretsync::WriteConfig(dir, cfg), "config");
  auto st = Must(syncstate::Open(kBG, dir), "sync.db");
  Check(st->Update(kBG, [&](syncstate::Tx& tx) -> Error {
          for (int i = 0; i < items; ++i) {
            zvv1::SignedRecord r;
            r.VaultID = cfg.VaultID;
            r.ItemID = ID(1000 + i);
            r.KeyEpoch = 1;
            r.Author = owner.Record.DeviceID;
            r.TS = 1'800'000'000'000;
            zvv1::ItemPayload p;
            p.Name = "BENCH_SECRET_" + std::to_string(i);
            p.Value_ = std::string(48, 'v');
            p.Meta = zvv1::Object{{"schema", "zolvane.secret/v1"}};
            p.Sensitivity = "normal";
            ZV_ASSIGN_OR_RETURN(r.Env, zvv1::SealItem(kVaultKey, r.Context(), p));
            ZV_ASSIGN_OR_RETURN(r, zvv1::SignRecord(owner.SignSeed, r));
            syncstate::ItemRow row;
            row.ItemID = r.ItemID;
            row.Revision = 1;
            ZV_ASSIGN_OR_RETURN(row.HeadDigest, zvv1::RecordDigest(r));
            row.HeadLogSeq = i + 1;
            row.KeyEpoch = 1;
            ZV_ASSIGN_OR_RETURN(row.HeadRecordJSON, zvv1::CJSONString(zvv1::Value::Of(r)));
            if (auto put = tx.PutItem(kBG, row); !put.ok()) return put.error();
          }
          syncstate::LocalMapRow m;
          ZV_ASSIGN_OR_RETURN(m.NameMAC, syncstate::LocalMac(kLSK, syncstate::kNameMACLabel, {kRef}));
          m.ItemID = ID(1000);
          m.EntrySeq = 1;
          m.ValueMAC = zvv1::B64Encode(std::string(32, '\x03'));
          m.MetaMAC = zvv1::B64Encode(std::string(32, '\x04'));
          m.SyncedRevision = 1;
          return tx.PutLocalMap(kBG, m);
        }),
        "items");
  Check(st->Close(), "close");
  return 0;
}

int run(const std::string& dir, int rounds) {
  auto keys = std::make_shared<zvbench::FixedKeys>();
  keys->dev.LSK = kLSK;
  keys->vault[1] = kVaultKey;
  auto gate = Must(secretsync::NewPolicyGate(
                       {dir, nullptr, nullptr,
                        [keys](const keystore::Config&) -> Result<std::shared_ptr<keystore::Keystore>> {
                          return std::static_pointer_cast<keystore::Keystore>(keys);
                        }}),
                   "gate");
  // The first call loads the keys, as every gate's first call does.
  auto first = Must(gate->Evaluate(kBG, kRef), "evaluate");
  if (!first.Governed) zvbench::Fail("the secret is not governed");
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto v = gate->Evaluate(kBG, kRef);
    const double took = zvbench::SecondsSince(t0);
    Check(v.error(), "evaluate");
    best = std::min(best, took);
  }
  std::cout << "evaluate_s " << best << "\n";
  return 0;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: zv_policygate_bench setup|run <dir> <n>\n";
    return 2;
  }
  const std::string mode = argv[1];
  const int n = std::atoi(argv[3]);
  if (mode == "setup") return zv::setup(argv[2], n);
  if (mode == "run") return zv::run(argv[2], n);
  return 2;
}
