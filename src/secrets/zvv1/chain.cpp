/*
 * Verifies a membership log from genesis onward, and matches sets of key wraps to the event that
 * carries their digest. The chain check carries two things from event to event: the replayed
 * membership, which supplies the key for the next signature, and the list of hashes, which
 * supplies the next prev and the later comparison with a witnessed position. The wrap checks take
 * a single event and do not verify its signature, so callers must pass one that already passed the
 * chain check.
 */
#include "secrets/zvv1/chain.h"

#include <set>
#include <unordered_set>

#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/replay.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/wraps.h"

namespace zv::zvv1 {
namespace {

zv::Error BadSignature() {
  return NewErr(kInvalidSignature, std::string(kCtxMembership) + ": signature verification failed");
}

// The event's signature under pub_text, over the signing input already
// built for its hash (the same bytes VerifyObject would sign over).
Status CheckSignature(const MembershipEvent& e, std::string_view input, std::string_view pub_text) {
  // Undecodable text and a failed verification give the same error.
  auto pub = B64Decode(pub_text);
  auto sig = B64Decode(e.Sig);
  if (!pub.ok() || !sig.ok() || !VerifyEd25519Strict(*pub, input, *sig)) return BadSignature();
  return {};
}

// Event 0 sets log_vault, and later events are held to it, so calls must run in order from j = 0.
// hashes must already hold the j earlier entries: event 3 needs seq 3, membership_epoch 3 and the
// hash at index 2 as prev.
Status CheckChainLink(const MembershipEvent& e, size_t j, std::string& log_vault, std::string_view expected_vault,
                      const std::vector<std::string>& hashes) {
  if (j == 0) {
    log_vault = e.VaultID;
    if (!expected_vault.empty() && expected_vault != log_vault)
      return BadRequest("membership chain belongs to another vault");
  } else if (e.VaultID != log_vault) {
    return BadRequest("membership event belongs to another vault");
  }
  if (e.Seq != static_cast<int64_t>(j)) return BadRequest("non-sequential seq");
  if (e.Prev != (j == 0 ? std::string() : hashes[j - 1])) return BadRequest("wrong prev hash");
  if (e.MembershipEpoch != e.Seq) return BadRequest("membership_epoch must equal seq");
  return {};
}

Result<std::vector<X25519Wrap>> ParseWraps(const Array& wraps) {
  // The size is limited before memory is reserved for it.
  if (wraps.size() > kMaxWraps) return BadRequest("wraps must be an array of at most 100000 entries");
  std::vector<X25519Wrap> out;
  out.reserve(wraps.size());
  for (size_t i = 0; i < wraps.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(X25519Wrap w, ParseX25519WrapAs(wraps[i], fmt::format("wraps[{}]", i)));
    out.push_back(std::move(w));
  }
  return out;
}

// The digest is computed from the parsed wraps and covers the set as a whole, so an added, dropped
// or altered wrap is refused. An event without a text digest fails the same way.
Status CheckDigest(const std::vector<X25519Wrap>& wraps, const Object& body) {
  ZV_ASSIGN_OR_RETURN(std::string digest, WrapsDigest(wraps));
  const Value& signed_digest = Field(body, "wraps_digest");
  if (!signed_digest.is_string() || signed_digest.as_string() != digest)
    return BadRequest("wrap set does not match the signed wraps_digest");
  return {};
}

}  // namespace

Result<MembershipState> VerifyMembershipChain(const Array& events, std::string_view trust_anchor,
                                              const std::optional<WitnessedMembership>& witnessed,
                                              std::string_view vault_id) {
  if (events.size() > kMaxMembershipEvents)
    return BadRequest("membership events must be an array of at most 1000000 entries");
  if (events.empty()) return BadRequest("membership chain is empty");
  Replay replay;
  std::vector<std::string> hashes;
  hashes.reserve(events.size());
  std::string log_vault;
  for (size_t j = 0; j < events.size(); ++j) {
    ZV_ASSIGN_OR_RETURN(MembershipEvent e, ParseMembershipEventAs(events[j], fmt::format("membership event {}", j)));
    ZV_TRY_STATUS(CheckChainLink(e, j, log_vault, vault_id, hashes));
    // One canonical encoding serves the signature check and the hash. The
    // parse admitted exactly the event's members, so the received object
    // encodes as the parsed event does.
    ZV_ASSIGN_OR_RETURN(Bytes input, SigningInput(kCtxMembership, events[j]));
    if (j == 0) {
      if (e.Type != "genesis") return BadRequest("chain must start with genesis");
      if (e.KeyEpoch != 1) return BadRequest("genesis key_epoch must be 1");
      // Genesis introduces its own author, so it has to be applied before its signature can be
      // checked. A failure afterwards discards the local replay with it.
      ZV_ASSIGN_OR_RETURN(DeviceRecord author, replay.ApplyGenesis(e.Body, e.Author));
      // With an empty anchor, genesis is accepted on its own signature alone.
      if (!trust_anchor.empty() && trust_anchor != author.SignPub)
        return NewErr(kForbidden, "genesis author is not the trusted anchor");
      ZV_TRY_STATUS(CheckSignature(e, input, author.SignPub));
    } else {
      // At epoch 2, an event with epoch 1 is a rollback, a device_add with epoch 3 is refused, and
      // a rekey with epoch 3 goes on to the replay.
      if (e.KeyEpoch < replay.KeyEpoch()) return NewErr(kRollback, "key_epoch decreased");
      if (e.Type != "rekey" && e.KeyEpoch != replay.KeyEpoch()) return BadRequest("key_epoch changes only on rekey");
      // The key is looked up in the membership as it stood before this event. Applying first would
      // let an event influence the check of its own signature.
      ZV_ASSIGN_OR_RETURN(std::string key, replay.AuthorKey(e));
      ZV_TRY_STATUS(CheckSignature(e, input, key));
      ZV_TRY_STATUS(replay.Apply(e));
    }
    // Added last, so that the link check of the next event finds this hash at index j.
    hashes.push_back(SHA256B64(input));
  }
  if (witnessed) {
    if (!witnessed->VaultID.empty() && witnessed->VaultID != log_vault)
      return BadRequest("checkpoint belongs to another vault");
    // The range test must precede the indexing below. A chain of 5 events covers positions 0 to 4,
    // so a witness at 5 means the chain is behind. A longer chain is accepted as long as it has
    // the witnessed hash at that position.
    if (witnessed->MembershipSeq < 0 || witnessed->MembershipSeq >= static_cast<int64_t>(events.size()))
      return NewErr(kRollback, "membership chain is behind the witnessed checkpoint");
    if (hashes[static_cast<size_t>(witnessed->MembershipSeq)] != witnessed->MembershipHead)
      return NewErr(kRollback, "membership chain forks from the witnessed checkpoint");
  }
  return replay.Snapshot(log_vault, static_cast<int64_t>(events.size()) - 1, hashes.back());
}

// An event of another type yields an empty list, not an error; VerifyDeviceWraps turns that into a
// refusal.
Result<std::vector<DeviceRecord>> AddedDevices(const MembershipEvent& e) {
  if (e.Type == "device_add") {
    ZV_ASSIGN_OR_RETURN(DeviceRecord d, ParseDeviceAs(Field(e.Body, "device"), "device_add.body.device"));
    return std::vector<DeviceRecord>{std::move(d)};
  }
  if (e.Type == "genesis" || e.Type == "member_add")
    return ParseDeviceList(Field(e.Body, "devices"), e.Type + ".body.devices");
  return std::vector<DeviceRecord>{};
}

Result<std::vector<X25519Wrap>> VerifyDeviceWraps(const Value& event, const Array& wraps) {
  ZV_ASSIGN_OR_RETURN(MembershipEvent e, ParseMembershipEventAs(event, "membership event"));
  ZV_ASSIGN_OR_RETURN(std::vector<DeviceRecord> added, AddedDevices(e));
  if (added.empty()) return BadRequest("event does not add devices");
  ZV_ASSIGN_OR_RETURN(std::vector<X25519Wrap> parsed, ParseWraps(wraps));
  // Holds views into the IDs in added, so added must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> ids;
  for (const DeviceRecord& d : added) ids.insert(d.DeviceID);
  std::set<std::pair<std::string, int64_t>> seen;
  for (const X25519Wrap& w : parsed) {
    if (!ids.count(w.Rcpt)) return NewErr(kForbidden, "wrap recipient is not a device added by the event");
    // Older epochs are allowed, so a new device can also receive earlier keys. For an event at
    // epoch 3, a device may have wraps for 1, 2 and 3, but not for 4.
    if (w.KeyEpoch > e.KeyEpoch) return BadRequest("wrap key_epoch is ahead of the event");
    if (!seen.emplace(w.Rcpt, w.KeyEpoch).second) return BadRequest("duplicate wrap for a recipient and epoch");
  }
  // Completeness is required only for the event's own epoch; missing wraps for older epochs are
  // not reported.
  for (const DeviceRecord& d : added)
    if (!seen.count({d.DeviceID, e.KeyEpoch})) return BadRequest("wrap set is incomplete");
  ZV_TRY_STATUS(CheckDigest(parsed, e.Body));
  return parsed;
}

// Without a state, the recipients are checked for duplicates and against the digest, but not
// against the membership.
Result<std::vector<X25519Wrap>> VerifyRekeyWraps(const Value& event, const Array& wraps,
                                                 const MembershipState* state) {
  ZV_ASSIGN_OR_RETURN(MembershipEvent e, ParseMembershipEventAs(event, "rekey event"));
  if (e.Type != "rekey") return BadRequest("event is not a rekey");
  ZV_ASSIGN_OR_RETURN(int64_t next, AsInt(Field(e.Body, "new_key_epoch"), "rekey.body.new_key_epoch", 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(std::vector<X25519Wrap> parsed, ParseWraps(wraps));
  // The recipient alone identifies a wrap here, since the loop holds them all to one epoch. The
  // views point into parsed, which must not change meanwhile.
  std::unordered_set<std::string_view> seen;
  for (const X25519Wrap& w : parsed) {
    if (w.KeyEpoch != next) return BadRequest("wrap key_epoch differs from new_key_epoch");
    if (!seen.insert(w.Rcpt).second) return BadRequest("duplicate wrap recipient");
  }
  if (state) {
    ZV_ASSIGN_OR_RETURN(std::string hash, MembershipEventHash(e));
    // The state must be the one reached by this very rekey, neither before it nor after a later
    // event, or the recipients would be compared with the wrong membership.
    if (state->Seq != e.Seq || state->Head != hash) return BadRequest("membership state is not at the rekey event");
    Array canonical;
    canonical.reserve(parsed.size());
    for (const X25519Wrap& w : parsed) canonical.push_back(w.JSONValue());
    ZV_TRY_STATUS(ValidateWrapRecipients(canonical, next, true, *state).error());
  }
  ZV_TRY_STATUS(CheckDigest(parsed, e.Body));
  return parsed;
}

}  // namespace zv::zvv1
