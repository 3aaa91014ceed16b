// A small builder of membership logs for the tests: devices with fixed
// secrets, events signed by a chosen author, and the verified state after
// every accepted event.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1::testutil {

inline const std::string kVaultID = "AAECAwQFBgcICQoLDA0ODw";
// Any 32-byte digest, for events whose wraps are not under test.
inline const std::string kAnyDigest = B64Encode(std::string(32, '\x5a'));

// Fixed secrets from a number, so logs are reproducible.
inline DeviceKeys MakeDevice(int n, const std::string& account, const std::string& role = "owner",
                             const std::string& kind = "human") {
  auto k = testonly::CreateDeviceKeys(account, role, kind, std::string(31, 's') + static_cast<char>(n),
                                      std::string(31, 'x') + static_cast<char>(n));
  EXPECT_TRUE(k.ok()) << k.error().Message();
  return *k;
}

// The recovery key's signing seed and its author id.
struct RecoveryKey {
  std::string seed;
  std::string pub;  // base64url
  std::string author;
};
inline RecoveryKey MakeRecoveryKey(int n) {
  RecoveryKey r;
  r.seed = std::string(31, 'r') + static_cast<char>(n);
  r.pub = B64Encode(*SignPublicKey(r.seed));
  r.author = *DeviceIDFromSignPubB64(r.pub);
  return r;
}

inline Value Rec(const DeviceKeys& d) { return d.Record.JSONValue(); }

class LogBuilder {
 public:
  // A genesis by `author` listing `devices` (all owners of `owner`).
  LogBuilder(const std::string& vault_kind, const std::string& owner, std::vector<DeviceKeys> devices,
             const DeviceKeys& author, const RecoveryKey& recovery) {
    Array devs;
    for (const DeviceKeys& d : devices) devs.push_back(Rec(d));
    Object body{{"vault_kind", vault_kind},
                {"owner_account", owner},
                {"recovery_sign_pub", recovery.pub},
                {"devices", devs},
                {"wraps_digest", kAnyDigest}};
    auto g = BuildGenesisEvent(kVaultID, 1000, author.Record.DeviceID, body, author.SignSeed);
    EXPECT_TRUE(g.ok());
    events_.push_back(*g);
    Verify();
  }

  // Appends an event after the current state; keeps it only when the whole
  // log still verifies. Returns "ok" or "code message".
  std::string Append(const std::string& type, const std::string& author_id, const std::string& seed, Object body) {
    auto e = NextMembershipEvent(type, 2000 + static_cast<int64_t>(events_.size()), author_id, std::move(body), seed,
                                 state_);
    if (!e.ok()) return Outcome(e.error());
    events_.push_back(*e);
    auto s = VerifyMembershipChain(Wire(), "", std::nullopt, "");
    if (!s.ok()) {
      events_.pop_back();
      return Outcome(s.error());
    }
    state_ = *s;
    return "ok";
  }
  std::string By(const DeviceKeys& d, const std::string& type, Object body) {
    return Append(type, d.Record.DeviceID, d.SignSeed, std::move(body));
  }
  std::string ByRecovery(const RecoveryKey& r, const std::string& type, Object body) {
    return Append(type, r.author, r.seed, std::move(body));
  }

  Array Wire() const {
    Array a;
    for (const MembershipEvent& e : events_) a.push_back(e.JSONValue());
    return a;
  }
  const MembershipState& state() const { return state_; }
  const std::vector<MembershipEvent>& events() const { return events_; }

 private:
  void Verify() {
    auto s = VerifyMembershipChain(Wire(), "", std::nullopt, "");
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) state_ = *s;
  }
  std::vector<MembershipEvent> events_;
  MembershipState state_;
};

inline Object DeviceAddBody(const DeviceKeys& d, const std::string& sas = kAnyDigest) {
  return Object{{"device", Rec(d)}, {"sas", sas}, {"wraps_digest", kAnyDigest}};
}
inline Object RemoveBody(const DeviceKeys& d, int64_t fence = 0, const std::string& head = "") {
  return Object{{"device_id", d.Record.DeviceID}, {"reason", "lost"}, {"log_fence", fence}, {"log_head", head}};
}
inline Object RekeyBody(int64_t next, Array needs_rotate = {}) {
  return Object{{"new_key_epoch", next}, {"wraps_digest", kAnyDigest}, {"needs_rotate", needs_rotate}};
}

}  // namespace zv::zvv1::testutil
