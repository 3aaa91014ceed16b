/*
 * Builds, signs, parses and verifies a device's checkpoint, and compares two checkpoint views for
 * rollback. VerifyCheckpoint runs ParseCheckpoint, looks the author up in the membership state and
 * checks the signature with that device's key. View drops the author, time and signature, leaving
 * the part that CheckRollback compares.
 */
#include "secrets/zvv1/checkpoint.h"

#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {

Value Checkpoint::JSONValue() const {
  Object o{{"author", Author},   {"key_epoch", KeyEpoch}, {"log_seq", LogSeq}, {"membership_head", MembershipHead},
           {"membership_seq", MembershipSeq}, {"state_digest", StateDigest}, {"ts", TS}, {"v", 1},
           {"vault_id", VaultID}};
  // Signing needs the form without sig, while ParseCheckpoint demands the key, so an unsigned
  // checkpoint can be serialised but not read back.
  if (!Sig.empty()) o.emplace("sig", Sig);
  return o;
}

CheckpointView Checkpoint::View() const {
  return CheckpointView{VaultID, MembershipSeq, MembershipHead, LogSeq, StateDigest, KeyEpoch};
}

Result<Checkpoint> SignCheckpoint(std::string_view seed, const Checkpoint& c) {
  Checkpoint copy = c;
  // Drops any earlier signature, so that JSONValue leaves sig out of what is handed to
  // SignDetached.
  copy.Sig.clear();
  ZV_ASSIGN_OR_RETURN(copy.Sig, SignDetached(kCtxCheckpoint, copy.JSONValue(), seed));
  return copy;
}

Result<Checkpoint> ParseCheckpoint(const Value& v) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, "checkpoint"));
  ZV_TRY_STATUS(CheckVersion(o, "checkpoint"));
  ZV_TRY_STATUS(ExactKeys(o,
                          {"v", "vault_id", "membership_seq", "membership_head", "log_seq", "state_digest",
                           "key_epoch", "ts", "author", "sig"},
                          "checkpoint"));
  Checkpoint c;
  ZV_ASSIGN_OR_RETURN(c.VaultID, AsB64(Field(o, "vault_id"), "checkpoint.vault_id", 16));
  ZV_ASSIGN_OR_RETURN(c.MembershipSeq, AsInt(Field(o, "membership_seq"), "checkpoint.membership_seq", 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(c.MembershipHead, AsB64(Field(o, "membership_head"), "checkpoint.membership_head", 32));
  ZV_ASSIGN_OR_RETURN(c.LogSeq, AsInt(Field(o, "log_seq"), "checkpoint.log_seq", 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(c.StateDigest, AsB64(Field(o, "state_digest"), "checkpoint.state_digest", 32));
  ZV_ASSIGN_OR_RETURN(c.KeyEpoch, AsInt(Field(o, "key_epoch"), "checkpoint.key_epoch", 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(c.TS, AsInt(Field(o, "ts"), "checkpoint.ts", 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(c.Author, AsB64(Field(o, "author"), "checkpoint.author", 16));
  ZV_ASSIGN_OR_RETURN(c.Sig, AsB64(Field(o, "sig"), "checkpoint.sig", 64));
  return c;
}

Result<Checkpoint> VerifyCheckpoint(const Value& v, const MembershipState& state) {
  ZV_ASSIGN_OR_RETURN(Checkpoint c, ParseCheckpoint(v));
  if (c.VaultID != state.VaultID) return BadRequest("checkpoint belongs to another vault");
  const DeviceRecord* d = state.FindDevice(c.Author);
  if (!d) return NewErr(kForbidden, "checkpoint author is not a current device");
  ZV_TRY_STATUS(VerifyObject(kCtxCheckpoint, v, d->SignPub));
  return c;
}

// Counters may stay equal or grow but not shrink, and at an equal membership_seq or log_seq the
// matching digest must be the same too. With a witnessed log_seq of 12, 11 is refused, 12 passes
// only with the same state_digest, and 13 passes this step whatever its digest, as digests of
// different positions cannot be compared. Swapping the arguments would refuse normal progress.
Status CheckRollback(const CheckpointView& w, const CheckpointView& c) {
  if (w.VaultID != c.VaultID) return BadRequest("checkpoint belongs to another vault");
  if (c.MembershipSeq < w.MembershipSeq) return NewErr(kRollback, "membership head is behind the witnessed checkpoint");
  if (c.MembershipSeq == w.MembershipSeq && c.MembershipHead != w.MembershipHead)
    return NewErr(kRollback, "membership head forks from the witnessed checkpoint");
  if (c.LogSeq < w.LogSeq) return NewErr(kRollback, "log_seq is behind the witnessed checkpoint");
  if (c.LogSeq == w.LogSeq && c.StateDigest != w.StateDigest)
    return NewErr(kRollback, "state forks from the witnessed checkpoint");
  if (c.KeyEpoch < w.KeyEpoch) return NewErr(kRollback, "key_epoch is behind the witnessed checkpoint");
  return {};
}

}  // namespace zv::zvv1
