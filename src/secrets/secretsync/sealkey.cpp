#include "secrets/secretsync/sealkey.h"

#include <optional>
#include <string>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/sealkey.h"

namespace zv::secretsync {

namespace {

constexpr std::string_view kSealKeyEpoch = "seal_key_epoch";

bool RemoteOffered(const ServerLimits& l) {
  return l.lookup_tags_max > 0 || l.sealed_ttl_s > 0 || l.sealed_page_max > 0;
}

bool HumanOwner(const zvv1::MembershipState& s, std::string_view device_id) {
  const zvv1::DeviceRecord* d = s.FindDevice(device_id);
  return d != nullptr && d->Kind == "human" && d->Role == "owner";
}

std::string SealKeyPath(const Engine& e) { return "/v1/vaults/" + e.cfg.VaultID + "/seal-key"; }

Error RecordEpoch(const ctx::Context& ctx, Engine& e, int64_t epoch) {
  return e.state->Update(ctx, [&](syncstate::Tx& tx) {
    return tx.SetMetaInt(ctx, kSealKeyEpoch, epoch);
  });
}

Attention SealKeyAttention() { return Attention{"seal_key_mismatch"}; }

}  // namespace

Result<SealKeyStatus> FetchSealKey(const ctx::Context& ctx, Engine& e, const PullState& ps) {
  auto got = e.GetJson(ctx, SealKeyPath(e));
  if (!got.ok()) {
    if (HasCode(got.error(), "not_found")) return SealKeyStatus::absent;
    return got.error();
  }
  const json::Value* raw = got->Get("seal_key");
  auto value = ParseValue(raw == nullptr ? "" : json::Compact(*raw));
  if (!value.ok()) return SealKeyStatus::invalid;
  auto doc = zvv1::ParseSealKeyDoc(*value);
  if (!doc.ok()) return SealKeyStatus::invalid;
  const zvv1::MembershipState& s = ps.mv.state;
  auto key = ps.vks.find(doc->KeyEpoch);
  if (doc->KeyEpoch != s.KeyEpoch || key == ps.vks.end()) return SealKeyStatus::stale;
  std::optional<zvv1::WitnessedMembership> witnessed;
  if (ps.witnessed) {
    witnessed = zvv1::WitnessedMembership{ps.witnessed->VaultID, ps.witnessed->MembershipSeq,
                                          ps.witnessed->MembershipHead};
  }
  const zvv1::Array events(ps.mv.values.begin(), ps.mv.values.end());
  if (!zvv1::VerifySealKeyDoc(*value, events, s.TrustAnchor, witnessed, e.cfg.VaultID,
                              std::nullopt)
           .ok()) {
    return SealKeyStatus::invalid;
  }
  if (!zvv1::VerifySealKeyDoc(*value, events, s.TrustAnchor, witnessed, e.cfg.VaultID,
                              key->second)
           .ok()) {
    return SealKeyStatus::mismatch;
  }
  return SealKeyStatus::valid;
}

Result<bool> PublishSealKey(const ctx::Context& ctx, Engine& e, std::string_view vault_key,
                            const zvv1::MembershipState& state) {
  ZV_ASSIGN_OR_RETURN(zvv1::SealKeyDoc doc,
                      zvv1::BuildSealKeyDoc(vault_key, e.cfg.VaultID, state.KeyEpoch, state.Seq,
                                            e.cfg.DeviceID, e.NowMs(), e.dev.SignSeed));
  ZV_ASSIGN_OR_RETURN(std::string body, zvv1::CJSONString(zvv1::Value(
                                            zvv1::Object{{"seal_key", doc.JSONValue()}})));
  auto resp = e.tr->Do(ctx, "PUT", SealKeyPath(e), body, zvvhttp::kScopeWrite,
                       "sealkey." + zvv1::RandomID());
  if (resp.ok()) return true;
  if (HasCode(resp.error(), "conflict")) return false;
  return resp.error();
}

void PublishSealKeyAfterRekey(const ctx::Context& ctx, Engine& e, std::string_view vault_key,
                              const ServerLimits& limits, const zvv1::MembershipState& state) {
  if (!RemoteOffered(limits) || !HumanOwner(state, e.cfg.DeviceID)) return;
  auto published = PublishSealKey(ctx, e, vault_key, state);
  if (published.ok() && *published) (void)RecordEpoch(ctx, e, state.KeyEpoch);
}

Result<SealKeyState> EnsureSealKey(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                   bool may_drain, Report& report, const ServerLimits& limits) {
  const zvv1::MembershipState& s = ps.mv.state;
  const int64_t epoch = s.KeyEpoch;
  const SealKeyState notReady{epoch, false};
  auto key = ps.vks.find(epoch);
  if (!RemoteOffered(limits) || key == ps.vks.end()) return notReady;
  const bool owner = HumanOwner(s, e.cfg.DeviceID);
  int64_t stored = 0;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<int64_t> v, tx.MetaInt(ctx, kSealKeyEpoch));
    stored = v.value_or(0);
    return {};
  }));
  if (!may_drain && !(owner && stored < epoch)) return notReady;

  ZV_ASSIGN_OR_RETURN(SealKeyStatus status, FetchSealKey(ctx, e, ps));
  if (status == SealKeyStatus::invalid) report.Attention.push_back(SealKeyAttention());
  // A well-signed document with another key for an epoch this device
  // already vouched for: two devices hold different vault keys.
  if (status == SealKeyStatus::mismatch && stored >= epoch) return alarm("seal_key");

  bool published = status == SealKeyStatus::valid;
  if (!published && owner && !s.RekeyRequired) {
    auto put = PublishSealKey(ctx, e, key->second, s);
    if (!put.ok()) {
      if (!IsTransient(put.error())) return put.error();
      if (status == SealKeyStatus::mismatch) return alarm("seal_key");
      return notReady;
    }
    published = *put;
  }
  if (status == SealKeyStatus::mismatch) {
    if (!published) return alarm("seal_key");
    report.Attention.push_back(SealKeyAttention());
  }
  const bool ready =
      published && status != SealKeyStatus::invalid && status != SealKeyStatus::mismatch;
  if (published && stored < epoch) {
    if (Error err = RecordEpoch(ctx, e, epoch)) return err;
  }
  return SealKeyState{epoch, ready};
}

}  // namespace zv::secretsync
