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

void check(const Error& err, const char* what) {
  if (!err) return;
  std::cerr << "policy gate bench: " << what << ": " << err.Message() << "\n";
  std::exit(1);
}
template <typename T>
T must(Result<T> r, const char* what) {
  check(r.error(), what);
  return std::move(r).value();
}

std::string id(int n) {
  std::string raw(16, '\x22');
  for (int i = 0; i < 4; ++i) raw[15 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return zvv1::B64Encode(raw);
}

class Keys : public keystore::Keystore {
 public:
  Error DeleteDevice(const ctx::Context&) override { return {}; }
  Error DeleteVault(const ctx::Context&, std::string_view) override { return {}; }
  Result<keystore::DeviceSecrets> LoadDevice(const ctx::Context&) override {
    keystore::DeviceSecrets d;
    d.LSK = kLSK;
    return d;
  }
  Result<keystore::VaultKeys> LoadVaultKeys(const ctx::Context&, std::string_view) override {
    keystore::VaultKeys k;
    k[1] = kVaultKey;
    return k;
  }
  Error SaveDevice(const ctx::Context&, const keystore::DeviceSecrets&) override { return {}; }
  Error SaveVaultKey(const ctx::Context&, std::string_view, int64_t, std::string_view) override {
    return {};
  }
};

int setup(const std::string& dir, int items) {
  auto owner = must(zvv1::testonly::CreateDeviceKeys("ada@example.com", "owner", "human",
                                                     std::string(32, 's'), std::string(32, 'x')),
                    "device");
  secretsync::Config cfg;
  cfg.Enabled = true;
  cfg.InstallID = id(2);
  cfg.VaultOrigin = "https://vault.example.com";
  cfg.VaultID = id(1);
  cfg.DeviceID = owner.Record.DeviceID;
  cfg.Account = "ada@example.com";
  cfg.SetupState = "complete";
  cfg.Target.Backend = "file";
  cfg.Target.IndexPath = dir + "/index.json";
  cfg.Target.VaultPath = dir + "/vault.age";
  cfg.Target.KeystoreBackend = "file";
  check(secretsync::WriteConfig(dir, cfg), "config");
  auto st = must(syncstate::Open(kBG, dir), "sync.db");
  check(st->Update(kBG, [&](syncstate::Tx& tx) -> Error {
          for (int i = 0; i < items; ++i) {
            zvv1::SignedRecord r;
            r.VaultID = cfg.VaultID;
            r.ItemID = id(1000 + i);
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
          ZV_ASSIGN_OR_RETURN(m.NameMAC, syncstate::localMAC(kLSK, syncstate::kNameMACLabel, {kRef}));
          m.ItemID = id(1000);
          m.EntrySeq = 1;
          m.ValueMAC = zvv1::B64Encode(std::string(32, '\x03'));
          m.MetaMAC = zvv1::B64Encode(std::string(32, '\x04'));
          m.SyncedRevision = 1;
          return tx.PutLocalMap(kBG, m);
        }),
        "items");
  check(st->Close(), "close");
  return 0;
}

int run(const std::string& dir, int rounds) {
  auto keys = std::make_shared<Keys>();
  auto gate = must(secretsync::NewPolicyGate(
                       {dir, nullptr, nullptr,
                        [keys](const keystore::Config&) -> Result<std::shared_ptr<keystore::Keystore>> {
                          return std::static_pointer_cast<keystore::Keystore>(keys);
                        }}),
                   "gate");
  // The first call loads the keys, as every gate's first call does.
  auto first = must(gate->Evaluate(kBG, kRef), "evaluate");
  if (!first.Governed) {
    std::cerr << "policy gate bench: the secret is not governed\n";
    return 1;
  }
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto v = gate->Evaluate(kBG, kRef);
    const auto t1 = std::chrono::steady_clock::now();
    check(v.error(), "evaluate");
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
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
