#include "secrets/secretsync/rekey.h"

#include <algorithm>
#include <utility>

#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/sealkey.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/wraps.h"

namespace zv::secretsync {

namespace {

// A text member of an event body, or empty.
std::string BodyText(const zvv1::MembershipEvent& ev, std::string_view name) {
  auto it = ev.Body.find(name);
  if (it == ev.Body.end() || !it->second.is_string()) return {};
  return it->second.as_string();
}

// What the last run of the plan builder decided; only the run whose event
// was posted counts.
struct RekeyPlanned {
  zvv1::MembershipState state;
  int64_t epoch = 0;
  std::vector<std::string> needsRotate;
};

Result<std::vector<zvv1::X25519Wrap>> WrapToAll(const zvv1::MembershipState& s,
                                                std::string_view key, int64_t epoch) {
  std::vector<zvv1::X25519Wrap> wraps;
  for (const zvv1::DeviceRecord& d : s.Devices) {
    // Verified membership with an unreadable key is not a network fault:
    // the log itself is wrong.
    auto kx = zvv1::B64DecodeLength(d.KxPub, 32, "kx_pub");
    if (!kx.ok()) return alarm("membership");
    ZV_ASSIGN_OR_RETURN(zvv1::X25519Wrap w,
                        zvv1::WrapToDevice(key, s.VaultID, epoch, d.DeviceID, *kx));
    wraps.push_back(std::move(w));
  }
  return wraps;
}

}  // namespace

bool SelfRotationOnly(const MembershipView& view, std::string_view device_id) {
  size_t from = 0;
  std::string adder;
  for (size_t i = 0; i < view.events.size(); ++i) {
    const zvv1::MembershipEvent& ev = view.events[i];
    if (ev.Type == "rekey") from = i + 1;
    if (ev.Type != "genesis" && ev.Type != "device_add") continue;
    auto added = zvv1::AddedDevices(ev);
    if (!added.ok()) return false;
    for (const zvv1::DeviceRecord& d : *added) {
      if (d.DeviceID == device_id) adder = ev.Author;
    }
  }
  bool retired = false;
  for (size_t i = from; i < view.events.size(); ++i) {
    const zvv1::MembershipEvent& ev = view.events[i];
    if (ev.Type == "member_remove") return false;
    if (ev.Type != "device_remove") continue;
    if (BodyText(ev, "reason") != "retired" || adder.empty() ||
        BodyText(ev, "device_id") != adder) {
      return false;
    }
    retired = true;
  }
  return retired;
}

Result<std::vector<std::string>> LiveSecretItems(const ctx::Context& ctx, Engine& e) {
  std::vector<std::string> ids;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ItemRow> rows, tx.ListItems(ctx));
    for (const syncstate::ItemRow& r : rows) {
      if (!r.Tombstone && r.Kind != "policy") ids.push_back(r.ItemID);
    }
    return {};
  }));
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::optional<std::vector<std::string>>> RekeyIfRequired(const ctx::Context& ctx,
                                                                Engine& e, Report& report,
                                                                bool self_rotation,
                                                                const ServerLimits& limits) {
  // One key for every run of the builder: a retried append must not post
  // wraps of a key other than the one kept.
  std::string key = RandomKey();
  WipeOnExit wipeKey{{&key}};
  std::optional<RekeyPlanned> planned;

  const PlanBuilder build = [&](const PullState& ps) -> Result<std::optional<EventPlan>> {
    planned.reset();
    const zvv1::MembershipState& s = ps.mv.state;
    if (!s.RekeyRequired) return std::optional<EventPlan>();
    RekeyPlanned p;
    p.state = s;
    p.epoch = s.KeyEpoch + 1;
    ZV_ASSIGN_OR_RETURN(std::vector<zvv1::X25519Wrap> wraps, WrapToAll(s, key, p.epoch));
    ZV_ASSIGN_OR_RETURN(std::string digest, zvv1::WrapsDigest(wraps));
    if (!(self_rotation && SelfRotationOnly(ps.mv, e.cfg.DeviceID))) {
      ZV_ASSIGN_OR_RETURN(p.needsRotate, LiveSecretItems(ctx, e));
    }
    zvv1::Array ids;
    for (const std::string& id : p.needsRotate) ids.emplace_back(id);
    EventPlan plan;
    plan.typ = "rekey";
    plan.body = zvv1::Object{{"new_key_epoch", p.epoch},
                             {"wraps_digest", digest},
                             {"needs_rotate", zvv1::Value(std::move(ids))}};
    plan.wraps = std::move(wraps);
    planned = std::move(p);
    return std::optional<EventPlan>(std::move(plan));
  };

  ZV_ASSIGN_OR_RETURN(int64_t seq, AppendMembership(ctx, e, report, limits, build));
  if (seq < 0 || !planned) return std::optional<std::vector<std::string>>();
  // The event is in the vault: a key that cannot be kept is this device's
  // failure to report, and no seal key is published for an epoch it cannot
  // open.
  ZV_TRY_STATUS(e.keys->SaveVaultKey(ctx, e.cfg.VaultID, planned->epoch, key));
  zvv1::MembershipState after = planned->state;
  after.Seq = seq;
  after.KeyEpoch = planned->epoch;
  after.RekeyRequired = false;
  PublishSealKeyAfterRekey(ctx, e, key, limits, after);
  return std::optional<std::vector<std::string>>(std::move(planned->needsRotate));
}

}  // namespace zv::secretsync
