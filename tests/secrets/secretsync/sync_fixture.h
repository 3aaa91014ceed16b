// What the engine tests over sealed records share: a private home with a
// sync.db, devices with fixed keys, sealed and signed item records, and an
// engine put together by hand around a scripted transport.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/transport.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/profile.h"
#include "secrets/zvv1/sign.h"
#include "support/testenv.h"

namespace zv::secretsync::testfix {

inline const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

// A 16-byte protocol id, every byte n.
inline std::string ID(int n) { return zvv1::B64Encode(std::string(16, static_cast<char>(n))); }
inline std::string Digest(int n) { return zvv1::B64Encode(std::string(32, static_cast<char>(n))); }

struct Device {
  std::string seed;
  std::string id;
  std::string pub;  // base64url
};
inline Device MakeDevice(int n) {
  Device d;
  d.seed = std::string(31, 'd') + static_cast<char>(n);
  std::string pub = zvv1::SignPublicKey(d.seed).value();
  d.id = zvv1::Kid(pub);
  d.pub = zvv1::B64Encode(pub);
  return d;
}

inline const std::string kVault = ID(0x21);
inline const std::string kKeyE1 = std::string(32, '\x31');
inline const std::string kKeyE2 = std::string(32, '\x32');

// Answers every request with the next scripted answer (ok with an empty
// body when none is left) and records it.
class ScriptedTransport : public Transport, public RecoveryReader {
 public:
  struct Call {
    std::string method, path, body, scope, key;
    std::string deviceKey;  // reads as the recovery identity only
  };
  std::vector<Call> calls;
  std::vector<Result<zvvhttp::Response>> answers;

  Result<zvvhttp::Response> Do(const ctx::Context&, std::string_view method, std::string_view path,
                               std::string_view body, std::string_view scope,
                               std::string_view key) override {
    calls.push_back({std::string(method), std::string(path), std::string(body), std::string(scope),
                     std::string(key)});
    if (answers.empty()) return zvvhttp::Response{200, "{}"};
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  Result<zvvhttp::Meta> Meta(const ctx::Context&) override { return zvvhttp::Meta{}; }
  // Answered from the same script as Do, recorded with the key presented.
  Result<zvvhttp::Response> GetAsRecoveryIdentity(const ctx::Context& ctx, std::string_view path,
                                                  std::string_view device_key) override {
    auto got = Do(ctx, "GET", path, "", zvvhttp::kScopeRead, "");
    calls.back().deviceKey = std::string(device_key);
    return got;
  }
};

// A record of item sealed under key for its epoch and signed by author.
struct RecordSpec {
  std::string item = ID(0x41);
  int64_t base = 0;
  int64_t epoch = 1;
  bool tombstone = false;
  int64_t ts = 1'700'000'000'000;
  std::vector<std::string> resolves;
};
inline zvv1::SignedRecord SealRecord(const Device& author, const RecordSpec& s,
                                     const zvv1::ItemPayload& payload,
                                     const std::string& key = kKeyE1) {
  zvv1::SignedRecord r;
  r.VaultID = kVault;
  r.ItemID = s.item;
  r.BaseRevision = s.base;
  r.KeyEpoch = s.epoch;
  r.Tombstone = s.tombstone;
  r.Author = author.id;
  r.TS = s.ts;
  r.Resolves = s.resolves;
  auto env = zvv1::SealItem(key, r.Context(), payload);
  EXPECT_TRUE(env.ok()) << env.error().Message();
  if (env.ok()) r.Env = *env;
  auto signed_r = zvv1::SignRecord(author.seed, r);
  EXPECT_TRUE(signed_r.ok()) << signed_r.error().Message();
  return signed_r.ok() ? *signed_r : r;
}

inline zvv1::ItemPayload Live(zvv1::Object meta = {{"schema", "zolvane.secret/v1"}},
                              std::string name = "API_KEY", std::string value = "v") {
  zvv1::ItemPayload p;
  p.Name = std::move(name);
  p.Value_ = std::move(value);
  p.Meta = std::move(meta);
  p.Sensitivity = "normal";
  return p;
}
inline zvv1::ItemPayload Deleted() {
  zvv1::ItemPayload p;
  p.Deleted = true;
  return p;
}

inline zvv1::ProfileField WireField(zvv1::ProfileValue v, std::string by, int64_t at,
                                    std::string src = "local") {
  zvv1::ProfileField f;
  f.Value_ = std::move(v);
  f.By = std::move(by);
  f.At = at;
  f.Src = std::move(src);
  return f;
}
// A live payload whose meta carries profile.
inline zvv1::ItemPayload WithProfile(const zvv1::Profile& profile) {
  zvv1::ItemPayload p = Live();
  p.Meta["profile"] = profile.JSONValue();
  return p;
}

// A sync.db in a private home and an engine around it, signing as me.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = syncstate::Open(Bg(), dir_);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    engine_.state = std::move(st).value();
    engine_.dir = dir_;
    engine_.cfg.VaultID = kVault;
    engine_.cfg.DeviceID = me_.id;
    engine_.dev.SignSeed = me_.seed;
    engine_.signPub = me_.pub;
    engine_.tr = tr_;
    engine_.now = [this] { return clock_; };
  }
  void TearDown() override { EXPECT_FALSE(engine_.Close()); }

  Error Write(const syncstate::TxFunc& fn) { return engine_.state->Update(Bg(), fn); }
  int64_t NowMS() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.time_since_epoch()).count();
  }

  testing::ScopedHome home_;
  std::string dir_ = home_.zolvane_home() + "/secrets/sync";
  Device me_ = MakeDevice(1);
  Device other_ = MakeDevice(2);
  std::shared_ptr<ScriptedTransport> tr_ = std::make_shared<ScriptedTransport>();
  Clock::time_point clock_ = Clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
  Engine engine_;
};

}  // namespace zv::secretsync::testfix
