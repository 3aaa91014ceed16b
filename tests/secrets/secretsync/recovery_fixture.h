// What the rekey, reseal, recovery-key rotation and recovery tests share: a
// vault made through Enable on a stand-in, with the recovery password and
// the kit it handed out, a second owner device joined to it with the six
// digits, and a removal posted the plain way.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "secrets/secretsync/approve.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/join.h"
#include "secrets/secretsync/joincomplete.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/recover.h"
#include "secrets/secretsync/reseal.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/recoverykey.h"
#include "support/vault_standin.h"

namespace zv::secretsync::recoveryfix {

using enrolfix::Bg;
using enrolfix::Home;

// Every kit handed out, in order.
struct KitBox {
  std::vector<RecoveryKit> kits;
  bool fail = false;
  KitWriter writer() {
    return [this](const RecoveryKit& k) -> Error {
      if (fail) return Error::New("disk full while writing " + k.RecoveryKey);
      kits.push_back(k);
      return {};
    };
  }
  // The raw recovery key of the latest kit.
  std::string lastKey() const {
    if (kits.empty()) return {};
    auto raw = zvv1::DecodeRecoveryKey(kits.back().RecoveryKey);
    EXPECT_TRUE(raw.ok()) << raw.error().Message();
    return raw.ok() ? *raw : std::string();
  }
};

inline constexpr const char* kPassword = "correct horse battery staple";

// A vault created by Enable on home root/a, serving from its own stand-in.
struct EnabledVault {
  // api_key_session: made under an API-key sign-in, so with no bundle.
  explicit EnabledVault(const std::string& root, bool api_key_session = false)
      : root(root), a(root + "/a") {
    EnableOptions o = enrolfix::EnableFor(a, vault);
    o.Password = kPassword;
    o.APIKeySession = api_key_session;
    o.WriteKit = firstKit.writer();
    Report r;
    auto e = Enable(Bg(), o, r);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    if (e.ok()) engine = std::move(e).value();
  }
  ~EnabledVault() {
    for (auto& [name, e] : joined) (void)e->Close();
    if (engine) (void)engine->Close();
  }

  // The recovery key the creation handed out.
  std::string recoveryKey() const { return firstKit.lastKey(); }

  // A home beside a joined as a second owner device of the account, with
  // the six digits; its engine stays open in joined[name].
  Engine* Join(const std::string& name) {
    homes.push_back(std::make_unique<Home>(root + "/" + name));
    Home& b = *homes.back();
    JoinOptions jo = enrolfix::JoinFor(b, vault);
    auto p = BeginJoin(Bg(), jo);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return nullptr;
    auto ap = PrepareApproval(Bg(), *engine, p->Code, {});
    EXPECT_TRUE(ap.ok()) << ap.error().Message();
    if (!ap.ok()) return nullptr;
    auto added = Approve(Bg(), *engine, &*ap, {});
    EXPECT_TRUE(added.ok()) << added.error().Message();
    std::unique_ptr<Engine> eb;
    JoinResult r;
    Error err = CompleteJoin(Bg(), ap->OfferCode(), ap->SAS(), {}, jo, eb, r);
    EXPECT_FALSE(err) << err.Message();
    if (!eb) return nullptr;
    joined.emplace_back(name, std::move(eb));
    return joined.back().second.get();
  }

  // Posts the removal of device_id by e, fenced at e's freshest pull,
  // as one membership operation of its own.
  static Error PostRemove(Engine& e, const std::string& device_id, const std::string& reason) {
    Report report;
    return LockedOp(Bg(), e, {}, report, [&](Report& r, const ServerLimits& limits) -> Error {
      auto seq = AppendMembership(Bg(), e, r, limits, [&](const PullState& ps) {
        EventPlan p;
        p.typ = "device_remove";
        p.body = zvv1::Object{{"device_id", device_id},
                              {"reason", reason},
                              {"log_fence", ps.head.log_seq},
                              {"log_head", ps.logHead}};
        return Result<std::optional<EventPlan>>(std::optional<EventPlan>(std::move(p)));
      });
      return seq.ok() ? Error() : seq.error();
    });
  }

  // Runs op inside one locked membership operation of e.
  static Error Locked(Engine& e, const std::function<Error(Report&, const ServerLimits&)>& op) {
    Report report;
    return LockedOp(Bg(), e, {}, report, op);
  }

  // The stored bundle, opened with the password.
  std::optional<zvv1::OpenedRecoveryBundle> OpenBundle(const std::string& password = kPassword) {
    auto held = vault.recoveryBundle();
    if (!held) return std::nullopt;
    auto v = zvv1::ParseJSON(*held);
    if (!v.ok()) return std::nullopt;
    auto opened = zvv1::OpenRecoveryBundle(*v, engine->cfg.VaultID, password, std::nullopt, 0, "");
    if (!opened.ok()) return std::nullopt;
    return std::move(opened).value();
  }

  // A fresh home beside a, and the options that recover the vault into it
  // with the password, handing new kits to kits.
  Home& FreshHome(const std::string& name) {
    homes.push_back(std::make_unique<Home>(root + "/" + name));
    return *homes.back();
  }
  RecoverOptions RecoverInto(Home& h, KitBox& kits) const {
    RecoverOptions o;
    o.Dir = h.dir;
    o.Store = h.store.get();
    o.Target = h.target;
    o.Keys = h.keys;
    o.NewTransport = testing::StandinTransport(vault.url());
    o.InstallID = testing::StandinID(9);
    o.VaultOrigin = testing::kStandinVaultOrigin;
    o.RegistryURL = testing::kStandinRegistryOrigin;
    o.Account = enrolfix::kAccount;
    o.VaultID = engine->cfg.VaultID;
    o.Password = kPassword;
    o.WriteKit = kits.writer();
    return o;
  }

  // Requests of method whose path ends with suffix, in order.
  std::vector<testing::StandinRequest> Requests(const std::string& method,
                                                const std::string& suffix) const {
    std::vector<testing::StandinRequest> out;
    for (const auto& r : vault.requests()) {
      if (r.method == method && r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Appends a device_add of a fresh owner device by e straight into the
  // vault: another device's change landing meanwhile.
  zvv1::DeviceKeys AddDeviceBehind(Engine& e) {
    auto d = zvv1::CreateDeviceKeys(enrolfix::kAccount, "owner", "human");
    EXPECT_TRUE(d.ok());
    zvv1::Array chain;
    for (const auto& ev : vault.membershipEvents()) chain.push_back(ev.JSONValue());
    auto state = zvv1::VerifyMembershipChain(chain, "", std::nullopt, "");
    EXPECT_TRUE(state.ok());
    auto ev = zvv1::NextMembershipEvent(
        "device_add", 5000, e.cfg.DeviceID,
        zvv1::Object{{"device", d->Record.JSONValue()},
                     {"sas", zvv1::B64Encode(std::string(32, 's'))},
                     {"wraps_digest", zvv1::B64Encode(std::string(32, 'w'))}},
        e.dev.SignSeed, *state);
    EXPECT_TRUE(ev.ok()) << ev.error().Message();
    if (ev.ok()) vault.AddMembershipEvent(*ev);
    return *d;
  }

  int64_t Highest(Engine& e) const {
    int64_t out = 0;
    (void)e.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(std::optional<int64_t> v, tx.MetaInt(Bg(), "highest_bundle_seq"));
      out = v.value_or(0);
      return {};
    });
    return out;
  }

  std::vector<zvv1::MembershipEvent> EventsOf(const std::string& type) const {
    std::vector<zvv1::MembershipEvent> out;
    for (const auto& ev : vault.membershipEvents()) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }

  std::string root;
  testing::VaultStandin vault{""};
  Home a;
  KitBox firstKit;
  std::unique_ptr<Engine> engine;
  std::vector<std::unique_ptr<Home>> homes;
  std::vector<std::pair<std::string, std::unique_ptr<Engine>>> joined;
};

}  // namespace zv::secretsync::recoveryfix
