/*
 * Checks key wraps against the current membership, digests a set of them whatever its order, and
 * derives the code compared at enrolment. ValidateWrapRecipients turns raw values into the parsed
 * wraps that WrapsDigest takes. SASCode and SASDigest both hash the bytes of SASTranscript, so the
 * digits and the full digest come from the same canonical document.
 */
#include "secrets/zvv1/wraps.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {

Result<std::vector<X25519Wrap>> ValidateWrapRecipients(const Array& wraps, int64_t key_epoch, bool complete,
                                                       const MembershipState& state) {
  if (wraps.size() > kMaxWraps) return BadRequest("wraps must be an array of at most 100000 entries");
  std::vector<X25519Wrap> parsed;
  parsed.reserve(wraps.size());
  for (size_t i = 0; i < wraps.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(X25519Wrap w, ParseX25519WrapAs(wraps[i], fmt::format("wraps[{}]", i)));
    parsed.push_back(std::move(w));
  }
  std::unordered_set<std::string_view> current;
  for (const DeviceRecord& d : state.Devices) current.insert(d.DeviceID);
  std::set<std::pair<std::string, int64_t>> seen;
  for (const X25519Wrap& w : parsed) {
    if (!current.count(w.Rcpt)) return NewErr(kForbidden, "wrap recipient is not a current member device");
    if (w.KeyEpoch > state.KeyEpoch) return BadRequest("wrap key_epoch is ahead of the membership state");
    if (key_epoch != 0 && w.KeyEpoch != key_epoch) return BadRequest("wrap key_epoch mismatch");
    // Keyed by the pair, so with key_epoch 0 a device may hold wraps for epochs 2 and 3, but not
    // two for epoch 3.
    if (!seen.emplace(w.Rcpt, w.KeyEpoch).second) return BadRequest("duplicate wrap for a recipient and epoch");
  }
  // The loop above refuses outsiders; this one refuses gaps. With key_epoch 0 and a state at epoch
  // 5, a device that has a wrap for epoch 4 alone still counts as missing.
  if (complete) {
    int64_t epoch = key_epoch != 0 ? key_epoch : state.KeyEpoch;
    for (const DeviceRecord& d : state.Devices)
      if (!seen.count({d.DeviceID, epoch})) return BadRequest("a current device has no wrap");
  }
  return parsed;
}

Result<std::string> WrapsDigest(const std::vector<X25519Wrap>& wraps) {
  std::vector<const X25519Wrap*> sorted;
  sorted.reserve(wraps.size());
  for (const X25519Wrap& w : wraps) sorted.push_back(&w);
  // Sorting by recipient, then epoch, gives the same digest for any input order of distinct pairs.
  // Sorting pointers into the caller's vector avoids moving or copying the wraps.
  std::stable_sort(sorted.begin(), sorted.end(), [](const X25519Wrap* a, const X25519Wrap* b) {
    if (a->Rcpt != b->Rcpt) return a->Rcpt < b->Rcpt;
    return a->KeyEpoch < b->KeyEpoch;
  });
  Array arr;
  arr.reserve(sorted.size());
  for (const X25519Wrap* w : sorted) arr.push_back(w->JSONValue());
  ZV_ASSIGN_OR_RETURN(Bytes enc, CJSON(Value(std::move(arr))));
  return SHA256B64("zvv1/wraps\n" + enc);
}

Result<Bytes> SASTranscript(std::string_view vault_id, std::string_view initiator, const Value& joiner,
                            std::string_view nonce_i, std::string_view nonce_j) {
  ZV_ASSIGN_OR_RETURN(std::string vid, AsB64(Value(vault_id), "vault_id", 16));
  ZV_ASSIGN_OR_RETURN(std::string init, AsB64(Value(initiator), "initiator", 16));
  // The joiner is parsed and written back, so a record and a plain tree with the same members give
  // the same transcript.
  ZV_ASSIGN_OR_RETURN(DeviceRecord dev, ParseDeviceAs(joiner, "joiner"));
  ZV_ASSIGN_OR_RETURN(std::string ni, AsB64(Value(nonce_i), "nonce_i", 16));
  ZV_ASSIGN_OR_RETURN(std::string nj, AsB64(Value(nonce_j), "nonce_j", 16));
  return CJSON(Object{{"ctx", "zvv1/sas"},
                      {"initiator", init},
                      {"joiner", dev.JSONValue()},
                      {"nonce_i", ni},
                      {"nonce_j", nj},
                      {"vault_id", vid}});
}

std::string SASCodeFromDigest(std::string_view digest) {
  // The digest must hold at least four bytes. Plain char may be signed, so the step through
  // unsigned char keeps a byte above 0x7f from filling the upper bits.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(digest[i])); };
  uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // Zero padding keeps the code at six digits: bytes 00 0f 42 45 make 1000005, which leaves 5 and
  // prints as 000005.
  return fmt::format("{:06d}", n % 1000000);
}

Result<std::string> SASCode(std::string_view vault_id, std::string_view initiator, const Value& joiner,
                            std::string_view nonce_i, std::string_view nonce_j) {
  ZV_ASSIGN_OR_RETURN(Bytes t, SASTranscript(vault_id, initiator, joiner, nonce_i, nonce_j));
  return SASCodeFromDigest(SHA256(t));
}

Result<std::string> SASDigest(std::string_view vault_id, std::string_view initiator, const Value& joiner,
                              std::string_view nonce_i, std::string_view nonce_j) {
  ZV_ASSIGN_OR_RETURN(Bytes t, SASTranscript(vault_id, initiator, joiner, nonce_i, nonce_j));
  return SHA256B64(t);
}

}  // namespace zv::zvv1
