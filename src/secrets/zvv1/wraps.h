// Wrap sets: recipient checks, the wraps digest that membership events
// sign, and the short authentication string two people compare when a
// device enrols.
//
// The SAS is six digits over a transcript without commitment, and the
// transcript leaves out the offer's trust data (anchor, origin,
// checkpoint); every device computes it so, and changing it changes what
// other devices compute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/membership.h"

namespace zv::zvv1 {

inline constexpr size_t kMaxWraps = 100000;

// key_epoch 0: any epoch up to the state's; complete: every current device
// has a wrap at the given epoch (the state's when 0).
Result<std::vector<X25519Wrap>> ValidateWrapRecipients(const Array& wraps, int64_t key_epoch, bool complete,
                                                       const MembershipState& state);
Result<std::string> WrapsDigest(const std::vector<X25519Wrap>& wraps);

Result<Bytes> SASTranscript(std::string_view vault_id, std::string_view initiator, const Value& joiner,
                            std::string_view nonce_i, std::string_view nonce_j);
Result<std::string> SASCode(std::string_view vault_id, std::string_view initiator, const Value& joiner,
                            std::string_view nonce_i, std::string_view nonce_j);
Result<std::string> SASDigest(std::string_view vault_id, std::string_view initiator, const Value& joiner,
                              std::string_view nonce_i, std::string_view nonce_j);
// Six digits from a SHA-256 digest: its first four bytes big-endian, mod 10^6.
std::string SASCodeFromDigest(std::string_view digest);

}  // namespace zv::zvv1
