// The zv side of bench/replay.sh: one pull of a change log of `entries`
// signed records over `items` items into an empty sync state (fetch, page
// verification with one strict Ed25519 check per record, replay, state
// digest and log head at every position, item heads stored), from an
// in-process vault so that no network time is counted.
//
//   zv_replay_bench <entries> <items> [sigs-out]
//
// Prints "replay_s <seconds>"; with sigs-out, writes one line per record
// (public key, signature, signed message, in hex) for the reference side.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/changelog.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/sign.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
const ctx::Context kBG = ctx::Context::Background();

using zvbench::Check;
using zvbench::Hex;
using zvbench::ID;
using zvbench::Must;

// The vault's answers, encoded before the clock starts.
class Vault : public secretsync::Transport {
 public:
  std::string vaultID;
  std::string membership;
  std::map<int64_t, std::string> pages;  // by cursor
  // Only the path decides the answer; a page limit asked for in the query is ignored. A path that
  // is neither membership nor checkpoints is taken as a request for changes.
  Result<zvvhttp::Response> Do(const ctx::Context&, std::string_view, std::string_view path,
                               std::string_view, std::string_view, std::string_view) override {
    const std::string p(path);
    if (p.find("/membership?") != std::string::npos) return zvvhttp::Response{200, membership};
    if (p.find("/checkpoints") != std::string::npos) {
      return zvvhttp::Response{200, R"({"checkpoints":[]})"};
    }
    // The 7 is the length of "cursor=", and stoll stops at the first non-digit, so "cursor=500&x"
    // gives 500. The lookup uses at(), which throws for a cursor that starts no prepared page, so
    // a pull that strays from the served next_cursor values stops instead of reading an empty
    // answer.
    const size_t c = p.find("cursor=");
    const int64_t cursor = std::stoll(p.substr(c + 7));
    return zvvhttp::Response{200, pages.at(cursor)};
  }
  Result<zvvhttp::Meta> Meta(const ctx::Context&) override { return zvvhttp::Meta{}; }
};

// Builds the signed log and its pages first, then the config, trust anchor and keys the engine
// needs, and times the pull alone. Returns 2 on bad usage or when no temporary home can be made.
int run(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: zv_replay_bench <entries> <items> [sigs-out]\n";
    return 2;
  }
  const int entries = std::atoi(argv[1]);
  const int items = std::atoi(argv[2]);
  std::string tmpl = (fs::temp_directory_path() / "zv-replay-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so home can be copied from it only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  const std::string home = tmpl;
  // Set before any store is opened, so that whatever looks up the home from the environment lands
  // in the temporary one.
  setenv("HOME", home.c_str(), 1);
  setenv("ZOLVANE_HOME", (home + "/.zolvane").c_str(), 1);

  const zvv1::DeviceKeys owner = zvbench::Device(1, "ada@example.com", "owner");
  const std::string vaultID = ID(1);
  const std::string vaultKey(32, '\x42');
  const std::string anyDigest = zvv1::B64Encode(std::string(32, '\x5a'));
  zvv1::Object body{{"vault_kind", "personal"},
                    {"owner_account", "ada@example.com"},
                    {"recovery_sign_pub", zvv1::B64Encode(Must(zvv1::SignPublicKey(std::string(32, 'r')), "recovery"))},
                    {"devices", zvv1::Array{owner.Record.JSONValue()}},
                    {"wraps_digest", anyDigest}};
  auto genesis = Must(zvv1::BuildGenesisEvent(vaultID, 1000, owner.Record.DeviceID, body,
                                              owner.SignSeed),
                      "genesis");
  // Served as membership_head in every page below, where it has to belong to the one event at
  // membership_seq 0.
  const std::string genesisHash = Must(zvv1::MembershipEventHash(genesis), "hash");

  auto vault = std::make_shared<Vault>();
  vault->vaultID = vaultID;
  // One event and has_more false: the membership is complete after a single answer.
  vault->membership = R"({"events":[)" + Must(zvv1::CJSONString(genesis.JSONValue()), "event") +
                      R"(],"has_more":false})";

  // The log: every item created, then updated in turn, until `entries`.
  std::vector<std::string> lines;
  std::vector<std::string> wire;
  std::vector<std::string> heads;
  std::map<int, int64_t> revisions;
  std::ofstream sigs;
  if (argc > 3) sigs.open(argv[3]);
  std::string prev;
  for (int n = 1; n <= entries; ++n) {
    // Items take turns, so items must be at least 1. With 3 items, entries 1 to 3 create items 0,
    // 1 and 2 from base 0 (a missing map key reads as 0), and entry 4 updates item 0 from base 1
    // to revision 2.
    const int item = (n - 1) % items;
    const int64_t base = revisions[item];
    zvv1::SignedRecord r;
    r.VaultID = vaultID;
    // Item numbers start at 1000, clear of 1 for the vault and 2 for the install.
    r.ItemID = ID(1000 + item);
    r.BaseRevision = base;
    r.KeyEpoch = 1;
    r.Author = owner.Record.DeviceID;
    r.TS = 1'800'000'000'000 + n;
    zvv1::ItemPayload p;
    p.Name = "SECRET_" + std::to_string(item);
    p.Value_ = "value-" + std::to_string(n);
    p.Meta = zvv1::Object{{"schema", "zolvane.secret/v1"}};
    p.Sensitivity = "normal";
    // The order matters: the seal takes its context from the record, so the ids, base and epoch
    // are filled in first; the signature comes once Env is in place, and the digest is taken from
    // the signed record.
    r.Env = Must(zvv1::SealItem(vaultKey, r.Context(), p), "seal");
    r = Must(zvv1::SignRecord(owner.SignSeed, r), "sign");
    revisions[item] = base + 1;
    const std::string digest = Must(zvv1::RecordDigest(r), "digest");
    // Each head is made from the one before, starting from an empty string, so the entries must be
    // built in log order; heads[n - 1] is the head at log_seq n.
    prev = Must(zvv1::NextLogHead(prev, n, "", digest), "head");
    heads.push_back(prev);
    zvv1::Object entry{{"log_seq", n},          {"kind", "applied"},
                       {"item_id", r.ItemID},   {"revision", base + 1},
                       {"conflict_id", nullptr}, {"resolved_revision", nullptr},
                       {"record", zvv1::Value::Of(r)}};
    wire.push_back(Must(zvv1::CJSONString(zvv1::Value(std::move(entry))), "entry"));
    if (sigs) {
      const std::string msg = Must(zvv1::SigningInput(zvv1::kCtxRecord, r.JSONValue()), "input");
      sigs << Hex(Must(zvv1::B64Decode(owner.Record.SignPub), "pub")) << " "
           << Hex(Must(zvv1::B64Decode(r.Sig), "sig")) << " " << Hex(msg) << "\n";
    }
  }
  const int64_t pageMax = 500;
  // The bound is <= so that an empty log still gets its one page at cursor 0. With 1200 entries
  // the pages start at 0, 500 and 1000 and end at 500, 1000 and 1200, the last with has_more
  // false. With 1000, the page at 500 already says false, and the one at 1000 is empty.
  for (int64_t cursor = 0; cursor <= entries; cursor += pageMax) {
    const int64_t end = std::min<int64_t>(entries, cursor + pageMax);
    std::string page = R"({"changes":[)";
    for (int64_t i = cursor; i < end; ++i) page += (i > cursor ? "," : "") + wire[static_cast<size_t>(i)];
    // Each page carries the head of the whole log, not of its own end. The test on entries keeps
    // back() off an empty vector.
    zvv1::Object head{{"log_seq", entries},
                      {"log_head", entries ? heads.back() : ""},
                      {"membership_seq", 0},
                      {"membership_head", genesisHash},
                      {"key_epoch", 1},
                      {"rekey_required", false}};
    page += R"(],"next_cursor":)" + std::to_string(end) + R"(,"has_more":)" +
            (end < entries ? "true" : "false") + R"(,"head":)" +
            Must(zvv1::CJSONString(zvv1::Value(std::move(head))), "head") + "}";
    vault->pages[cursor] = page;
  }

  const std::string dir = home + "/.zolvane/secrets/sync";
  secretsync::Config cfg;
  cfg.Enabled = true;
  cfg.InstallID = ID(2);
  // Never contacted: NewTransport below ignores its arguments and hands out the in-process vault.
  cfg.VaultOrigin = "https://vault.example.com";
  cfg.VaultID = vaultID;
  cfg.DeviceID = owner.Record.DeviceID;
  cfg.Account = "ada@example.com";
  cfg.SetupState = "complete";
  cfg.Target.Backend = "file";
  cfg.Target.IndexPath = home + "/.zolvane/secrets/index.json";
  cfg.Target.VaultPath = home + "/.zolvane/secrets/vault.age";
  cfg.Target.KeystoreBackend = "file";
  Check(secretsync::WriteConfig(dir, cfg), "config");
  {
    // The anchor is the key that signed the genesis event. It is stored, and sync.db closed again,
    // before the engine opens the same directory.
    auto st = Must(syncstate::Open(kBG, dir), "sync.db");
    Check(st->Update(kBG, [&](syncstate::Tx& tx) {
      return tx.SetMetaString(kBG, "trust_anchor", owner.Record.SignPub);
    }), "anchor");
    Check(st->Close(), "close");
  }
  auto keys = std::make_shared<zvbench::FixedKeys>();
  keys->dev.SignSeed = owner.SignSeed;
  keys->dev.KxSecret = owner.KxSecret;
  keys->dev.LSK = std::string(32, '\x09');
  // Filed under epoch 1, the KeyEpoch of the records and the key_epoch in the page heads; the
  // payloads were sealed with this same key.
  keys->vault[1] = vaultKey;
  secrets::Config sc;
  sc.Backend = "memory";
  sc.IndexPath = cfg.Target.IndexPath;
  auto store = Must(secrets::Store::Open(sc), "secrets store");
  secretsync::OpenOptions o;
  o.Dir = dir;
  // A bare pointer: store is declared before engine, so it is destroyed after it.
  o.Store = store.get();
  o.Target = cfg.Target;
  o.Keys = keys;
  o.NewTransport = [vault](std::string_view, std::string_view)
      -> Result<std::shared_ptr<secretsync::Transport>> { return std::shared_ptr<secretsync::Transport>(vault); };
  auto engine = Must(secretsync::Open(kBG, o), "open");

  secretsync::ServerLimits limits;
  // The size the pages were cut at, so the limit given to the pull agrees with what the vault
  // serves.
  limits.changes_page_max = pageMax;
  limits.membership_page_max = 200;
  secretsync::Report report;
  const auto t0 = std::chrono::steady_clock::now();
  auto ps = secretsync::PullWithRetry(kBG, *engine, report, limits);
  const double secs = zvbench::SecondsSince(t0);
  Check(ps.error(), "pull");
  // A pull that ends early without an error would print too good a time, so the count has to match
  // the log.
  if (report.Pulled != entries) {
    zvbench::Fail("pulled " + std::to_string(report.Pulled) + " of " + std::to_string(entries));
  }
  std::printf("replay_s %.4f\n", secs);
  Check(engine->Close(), "close");
  fs::remove_all(home);
  return 0;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) { return zv::run(argc, argv); }
