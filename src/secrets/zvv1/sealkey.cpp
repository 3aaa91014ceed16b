/*
 * Derives a vault's seal key pair, publishes its public half in a signed document and verifies
 * such a document against the membership log. BuildSealKeyDoc and VerifySealKeyDoc share
 * ParseSealKeyDoc for the form and DeriveSealKeyPair for the key, so both sides agree on each.
 * Verification replays the log to the position the document names and takes the author's role and
 * signing key from that state, not from the document.
 */
#include "secrets/zvv1/sealkey.h"

#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
Value SealKeyDoc::JSONValue() const {
  Object o{{"v", 1},         {"vault_id", VaultID}, {"key_epoch", KeyEpoch}, {"membership_seq", MembershipSeq},
           {"seal_pub", SealPub}, {"author", Author},   {"ts", TS}};
  // An unsigned document leaves the member out, which lets BuildSealKeyDoc encode it before
  // signing. ParseSealKeyDoc requires "sig", so that form does not parse.
  if (!Sig.empty()) o.emplace("sig", Sig);
  return o;
}

// The result must depend on nothing but the three arguments, because VerifySealKeyDoc derives the
// pair again and compares.
Result<SealKeyPair> DeriveSealKeyPair(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch) {
  SealKeyPair p;
  ZV_ASSIGN_OR_RETURN(p.Secret, DeriveEpochKey(vault_key, vault_id, key_epoch, kLabelSealKey));
  ZV_ASSIGN_OR_RETURN(p.Public, KxPublicKey(p.Secret));
  return p;
}

Result<SealKeyDoc> BuildSealKeyDoc(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                   int64_t membership_seq, std::string_view author, int64_t ts,
                                   std::string_view seed) {
  ZV_ASSIGN_OR_RETURN(SealKeyPair pair, DeriveSealKeyPair(vault_key, vault_id, key_epoch));
  SealKeyDoc d;
  d.VaultID = std::string(vault_id);
  d.KeyEpoch = key_epoch;
  d.MembershipSeq = membership_seq;
  d.SealPub = B64Encode(pair.Public);
  d.Author = std::string(author);
  d.TS = ts;
  ZV_ASSIGN_OR_RETURN(d.Sig, SignDetached(kCtxSealKey, d.JSONValue(), seed));
  // Parsing its own output puts the caller's arguments through the reader's rules, so a key_epoch
  // of 0 fails here and not at the recipient.
  return ParseSealKeyDoc(d.JSONValue());
}

Result<SealKeyDoc> ParseSealKeyDoc(const Value& v) {
  constexpr std::string_view p = "seal_key";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(CheckVersion(o, p));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "vault_id", "key_epoch", "membership_seq", "seal_pub", "author", "ts", "sig"}, p));
  SealKeyDoc d;
  ZV_ASSIGN_OR_RETURN(d.VaultID, AsB64(Field(o, "vault_id"), Sub(p, "vault_id"), 16));
  ZV_ASSIGN_OR_RETURN(d.KeyEpoch, AsInt(Field(o, "key_epoch"), Sub(p, "key_epoch"), 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(d.MembershipSeq, AsUint(Field(o, "membership_seq"), Sub(p, "membership_seq")));
  ZV_ASSIGN_OR_RETURN(d.SealPub, AsB64(Field(o, "seal_pub"), Sub(p, "seal_pub"), 32));
  ZV_ASSIGN_OR_RETURN(d.Author, AsB64(Field(o, "author"), Sub(p, "author"), 16));
  ZV_ASSIGN_OR_RETURN(d.TS, AsUint(Field(o, "ts"), Sub(p, "ts")));
  ZV_ASSIGN_OR_RETURN(d.Sig, AsB64(Field(o, "sig"), Sub(p, "sig"), 64));
  return d;
}

Result<SealKeyDoc> VerifySealKeyDoc(const Value& doc, const Array& events, std::string_view trust_anchor,
                                    const std::optional<WitnessedMembership>& witnessed,
                                    std::string_view expected_vault, const std::optional<std::string>& vault_key) {
  ZV_ASSIGN_OR_RETURN(SealKeyDoc d, ParseSealKeyDoc(doc));
  if (!expected_vault.empty() && d.VaultID != expected_vault) return BadRequest("seal_key belongs to another vault");
  ZV_ASSIGN_OR_RETURN(MembershipState head, VerifyMembershipChain(events, trust_anchor, witnessed, expected_vault));
  // Needed even after the check above, which is skipped when expected_vault is empty.
  if (d.VaultID != head.VaultID) return BadRequest("seal_key belongs to another vault");
  if (d.MembershipSeq > head.Seq) return BadRequest("seal_key.membership_seq is beyond the verified membership head");
  MembershipState at = head;
  // A document at seq 4 under a head at seq 9 is judged by the first five events. The bound
  // checked above keeps the prefix inside the log.
  if (d.MembershipSeq < head.Seq) {
    // The log's first event has seq 0, so the state at seq n is the replay
    // of its first n + 1 events.
    Array prefix(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(d.MembershipSeq + 1));
    ZV_ASSIGN_OR_RETURN(at, VerifyMembershipChain(prefix, trust_anchor, std::nullopt, expected_vault));
  }
  // Compared with the epoch at that position, not the head's, so a later rekey does not make an
  // older document fail. A caller that needs the current key must compare epochs itself.
  if (d.KeyEpoch != at.KeyEpoch) return BadRequest("seal_key.key_epoch is not the key epoch at membership_seq");
  const DeviceRecord* author = at.FindDevice(d.Author);
  // The recovery author is refused even when its record says human owner.
  if (!author || author->Role != "owner" || author->Kind != "human" || d.Author == at.RecoveryAuthor)
    return NewErr(kForbidden, "seal_key author is not a human owner device at membership_seq");
  ZV_TRY_STATUS(VerifyObject(kCtxSealKey, d.JSONValue(), author->SignPub));
  // Without a vault key, success shows only that an eligible owner device signed this public key.
  if (vault_key) {
    ZV_ASSIGN_OR_RETURN(SealKeyPair pair, DeriveSealKeyPair(*vault_key, d.VaultID, d.KeyEpoch));
    if (B64Encode(pair.Public) != d.SealPub) return NewErr(kForbidden, "seal_key.seal_pub does not match the vault key");
  }
  return d;
}

}  // namespace zv::zvv1
