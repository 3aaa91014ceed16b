/*
 * Seals audit events into a hash-linked chain, opens them again, and signs and checks checkpoints
 * that name a position in that chain. Both append functions end in one Append, which takes the
 * position from the head it is given and returns the sealed entry with its seq and hash. No chain
 * state is kept here: the caller carries that seq and hash into the next append as the new head,
 * and supplies seq and prev again to open an entry.
 */
#include "secrets/zvv1/audit.h"

#include "secrets/zvv1/crypto_internal.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
namespace {

// Without a head the entry gets seq 0 and an empty prev; with a head at seq 4 it gets seq 5 and
// that head's hash as prev. Two appends from the same head yield two entries for one position, so
// callers must advance the head between appends.
Result<AuditEntry> Append(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                          const std::optional<AuditHead>& head, const Value& event, std::string_view nonce) {
  // OpenAuditEntry refuses anything but an object, so another value sealed here could not be read
  // back.
  if (!Resolve(event).is_object()) return BadRequest("audit event must be an object");
  int64_t seq = head ? head->Seq + 1 : 0;
  std::string prev = head ? head->Head : std::string();
  ZV_ASSIGN_OR_RETURN(Bytes key, DeriveAuditKey(vault_key, vault_id, key_epoch));
  ZV_ASSIGN_OR_RETURN(std::string kid, EpochTag(key_epoch));
  ZV_ASSIGN_OR_RETURN(Bytes plaintext, CJSON(event));
  AuditEntry out;
  ZV_ASSIGN_OR_RETURN(out.Env,
                      SealEnvelopeWithNonce(key, plaintext, AuditAAD(vault_id, key_epoch, seq, prev), kid, nonce));
  out.Seq = seq;
  // The hash is taken over the sealed envelope, not the event, so a link can be recomputed without
  // the audit key.
  ZV_ASSIGN_OR_RETURN(out.Hash, AuditEntryHash(out.Env));
  return out;
}

}  // namespace

Value AuditCheckpoint::JSONValue() const {
  Object o{{"author", Author}, {"head", Head}, {"seq", Seq}, {"ts", TS}, {"v", 1}, {"vault_id", VaultID}};
  // The member is left out, not sent empty, so an unsigned checkpoint encodes without it;
  // ParseAuditCheckpoint lists sig among the expected members.
  if (!Sig.empty()) o.emplace("sig", Sig);
  return o;
}

Result<Bytes> DeriveAuditKey(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch) {
  return DeriveEpochKey(vault_key, vault_id, key_epoch, kLabelAuditKey);
}

Result<std::string> AuditEntryHash(const Envelope& env) {
  ZV_ASSIGN_OR_RETURN(Bytes enc, CJSON(env.JSONValue()));
  return SHA256B64(enc);
}

Value AuditAAD(std::string_view vault_id, int64_t key_epoch, int64_t seq, std::string_view prev) {
  return Object{{"ctx", "zvv1/audit"}, {"key_epoch", key_epoch}, {"prev", prev}, {"seq", seq}, {"vault_id", vault_id}};
}

Result<AuditEntry> AppendAuditEntry(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                    const std::optional<AuditHead>& head, const Value& event) {
  return Append(vault_key, vault_id, key_epoch, head, event, internal::RandomBytes(24));
}

Result<Value> OpenAuditEntry(std::string_view vault_key, std::string_view vault_id, const Value& envelope, int64_t seq,
                             std::string_view prev) {
  ZV_ASSIGN_OR_RETURN(Envelope env, ParseEnvelope(envelope));
  // The epoch is read from the envelope itself, but it also enters the key derivation and the
  // associated data, so an altered kid makes the opening fail. A wrong seq or prev from the caller
  // fails the same way.
  ZV_ASSIGN_OR_RETURN(int64_t epoch, ParseEpochTag(env.Kid));
  ZV_ASSIGN_OR_RETURN(Bytes key, DeriveAuditKey(vault_key, vault_id, epoch));
  ZV_ASSIGN_OR_RETURN(Bytes plaintext, OpenParsedEnvelope(key, env, AuditAAD(vault_id, epoch, seq, prev)));
  ZV_ASSIGN_OR_RETURN(Value event, CJSONParse(plaintext));
  if (!event.is_object()) return BadRequest("audit entry must be an object");
  return event;
}

Result<AuditCheckpoint> SignAuditCheckpoint(std::string_view seed, const AuditCheckpoint& c) {
  AuditCheckpoint copy = c;
  // An earlier signature must not become part of the signed object; signing a signed checkpoint
  // again covers the same members.
  copy.Sig.clear();
  ZV_ASSIGN_OR_RETURN(copy.Sig, SignDetached(kCtxAuditCheckpoint, copy.JSONValue(), seed));
  return copy;
}

Result<AuditCheckpoint> ParseAuditCheckpoint(const Value& v) {
  const std::string_view p = "audit checkpoint";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(CheckVersion(o, p));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "vault_id", "seq", "head", "author", "ts", "sig"}, p));
  AuditCheckpoint c;
  ZV_ASSIGN_OR_RETURN(c.VaultID, AsB64(Field(o, "vault_id"), Sub(p, "vault_id"), 16));
  ZV_ASSIGN_OR_RETURN(c.Seq, AsInt(Field(o, "seq"), Sub(p, "seq"), 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(c.Head, AsB64(Field(o, "head"), Sub(p, "head"), 32));
  ZV_ASSIGN_OR_RETURN(c.Author, AsB64(Field(o, "author"), Sub(p, "author"), 16));
  ZV_ASSIGN_OR_RETURN(c.TS, AsInt(Field(o, "ts"), Sub(p, "ts"), 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(c.Sig, AsB64(Field(o, "sig"), Sub(p, "sig"), 64));
  return c;
}

// The author's key comes from the given membership state, so a device missing from it cannot vouch
// for a checkpoint. Success proves who signed; comparing Seq and Head with an actual log is left
// to the caller.
Result<AuditCheckpoint> VerifyAuditCheckpoint(const Value& v, const MembershipState& state) {
  ZV_ASSIGN_OR_RETURN(AuditCheckpoint c, ParseAuditCheckpoint(v));
  if (c.VaultID != state.VaultID) return BadRequest("audit checkpoint belongs to another vault");
  const DeviceRecord* d = state.FindDevice(c.Author);
  if (!d) return NewErr(kForbidden, "audit checkpoint author is not a current device");
  ZV_TRY_STATUS(VerifyObject(kCtxAuditCheckpoint, v, d->SignPub));
  return c;
}

namespace testonly {
// The same nonce must not serve two different events under one key, since that breaks the secrecy
// of both.
Result<AuditEntry> AppendAuditEntry(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                    const std::optional<AuditHead>& head, const Value& event, std::string_view nonce) {
  return Append(vault_key, vault_id, key_epoch, head, event, nonce);
}
}  // namespace testonly

}  // namespace zv::zvv1
