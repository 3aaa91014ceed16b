// A home enabled on a seeded stand-in vault that accepts sealed writes: the
// vault publishes the sealed-queue limits, and the test seals operations to
// the vault's seal key as a remote client would and queues them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "secrets/secretsync/local_sync_fixture.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/sealedop.h"
#include "secrets/zvv1/sealkey.h"
#include "secrets/zvv1/sign.h"

namespace zv::secretsync::sealedfix {

inline constexpr int64_t kTTL = 600;

// One operation as a remote client would seal it.
struct OpSpec {
  std::string op = "set";
  std::string name;
  std::string value;
  std::string sensitivity;  // empty: none
  int64_t tsOffset = 0;     // from the engine's fixed now
  std::string account;      // empty: this device's account
  int64_t epoch = 1;
  bool corrupt = false;  // the ciphertext does not open
  std::string clientID = "agent-1";
};

class SealedSync : public localfix::LocalSync {
 protected:
  void SetUp() override {
    localfix::LocalSync::SetUp();
    v_->vault->SetLimit("sealed_ttl_s", kTTL);
    v_->vault->SetLimit("sealed_page_max", 50);
    // A fixed clock, so window edges are exact.
    now_ = e_->NowMs();
    e_->now = [this] { return Clock::time_point(std::chrono::milliseconds(now_)); };
  }

  SyncOptions Accepting(bool allow_mass_delete = false) {
    SyncOptions o;
    o.AcceptSealed = true;
    o.AllowMassDelete = allow_mass_delete;
    return o;
  }

  // A synced policy item of that name, written by the other device.
  std::string RemotePolicy(const std::string& name) {
    zvv1::ItemPayload policy;
    policy.Name = name;
    policy.Value_ = "{}";
    policy.Meta = zvv1::Object{{"schema", "zolvane.secret/v1"}, {"kind", "policy"}};
    policy.Sensitivity = "normal";
    return RemoteCreatePayload(policy);
  }

  // The operation's wire document.
  std::string Sealed(const OpSpec& s) {
    const int n = ++sealedCounter_;
    zvv1::SealedOp op;
    op.SealedID = testing::StandinID(60000 + n);
    op.VaultID = v_->vaultID;
    op.KeyEpoch = s.epoch;
    op.Origin.Kind = "mcp";
    op.Origin.Account = s.account.empty() ? e_->cfg.Account : s.account;
    op.Origin.ClientID = s.clientID;
    op.Origin.GrantID = "grant-1";
    op.TS = now_ + s.tsOffset;
    auto pair = zvv1::DeriveSealKeyPair(v_->vaultKey, v_->vaultID, 1);
    EXPECT_TRUE(pair.ok());
    zvv1::Object plain{{"op", s.op}, {"name", s.name}};
    if (s.op == "set") plain["value"] = s.value;
    if (!s.sensitivity.empty()) plain["sensitivity"] = s.sensitivity;
    const std::string eph(32, static_cast<char>(0x30 + n % 50));
    const std::string epk = zvv1::KxPublicKey(eph).value();
    const std::string shared = zvv1::X25519Shared(eph, pair->Public).value();
    const std::string key = zvv1::Hkdf32(shared, epk + pair->Public, zvv1::kLabelSeal).value();
    const std::string nonce(24, static_cast<char>(n % 200));
    std::string ct = zvv1::XC20PSeal(key, nonce, zvv1::CJSON(zvv1::Value(plain)).value(),
                                     op.BoundContext())
                         .value();
    if (s.corrupt) ct[0] = static_cast<char>(ct[0] ^ 1);
    op.Epk = zvv1::B64Encode(epk);
    op.N = zvv1::B64Encode(nonce);
    op.Ct = zvv1::B64Encode(ct);
    ids_.push_back(op.SealedID);
    return zvv1::CJSONString(op.JSONValue()).value();
  }
  // Seals and queues; returns the sealed id.
  std::string Queue(const OpSpec& s) {
    v_->vault->QueueSealed(Sealed(s));
    return ids_.back();
  }

  std::map<std::string, SealedResult> ResultsByID(const Report& r) {
    std::map<std::string, SealedResult> out;
    for (const SealedResult& s : r.Sealed) out[s.SealedID] = s;
    return out;
  }
  std::map<std::string, std::string> Acks() {
    std::map<std::string, std::string> out;
    for (const auto& a : v_->vault->SealedAcks()) out[a.sealedID] = a.outcome;
    return out;
  }
  std::optional<syncstate::SealedHandledRow> HandledRow(const std::string& id) {
    std::optional<syncstate::SealedHandledRow> out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.SealedHandled(bg_, id));
      return {};
    }));
    return out;
  }
  std::string Creator(const std::string& ref) {
    auto m = v_->store->Describe(bg_, ref);
    return m.ok() ? m->Creator : "";
  }

  int64_t now_ = 0;
  int sealedCounter_ = 0;
  std::vector<std::string> ids_;
};

}  // namespace zv::secretsync::sealedfix
