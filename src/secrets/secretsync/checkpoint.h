// Signed checkpoints: this device's signed statement of the vault state it
// verified (membership position and head, change-log position, the state
// digest at that position, key epoch), kept as the witnessed checkpoint in
// sync.db and posted to the vault so every other device can hold its own
// view against it; and the reading and verification of the checkpoints
// other devices posted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

class Engine;

// What the checkpoint step takes from the pull state of the cycle's last
// pull.
struct CheckpointInput {
  int64_t membershipSeq = 0;
  std::string membershipHead;
  int64_t logSeq = 0;                         // "log_seq" of the pulled change-log head
  int64_t keyEpoch = 0;                       // "key_epoch" of the pulled change-log head
  std::string digest;                         // state digest of every stored item head
  std::optional<zvv1::Checkpoint> witnessed;  // loaded by the pull
  std::optional<zvv1::Checkpoint> ownServer;  // this device's copy the vault listed
};

// The view this device would sign for in: the engine's vault id and in's
// positions, head, digest and epoch.
zvv1::CheckpointView CurrentCheckpointView(const Engine& e, const CheckpointInput& in);

// A checkpoint of view signed by this device at now_ms. A signing failure
// is returned.
Result<zvv1::Checkpoint> signCheckpoint(const Engine& e, const zvv1::CheckpointView& view,
                                        int64_t now_ms);

// The checkpoint step of a cycle (the caller holds the cycle lock): signs
// and stores a new witnessed checkpoint when the view moved, then posts the
// witnessed one unless the vault already lists it with the same view.
// Errors: a signing failure; the alarm "rollback" when sync.db refuses the
// new checkpoint as behind or forked, or the vault answers "bad_request";
// the alarm "fork" for the vault's "rollback"; ErrDeviceRemoved for
// "forbidden"; other failures as they are (the stored checkpoint is posted
// again by a later cycle).
// Formerly `checkpoint`.
Error RecordCheckpoint(const ctx::Context& ctx, Engine& e, const CheckpointInput& in);

// A checkpoint another device posted, read strictly: strict JSON, the
// checkpoint's exact form, and the engine's vault id. Any failure is the
// alarm "malformed".
Result<zvv1::Checkpoint> ParsePeerCheckpoint(std::string_view raw, std::string_view vault_id);

// raw (a checkpoint already read by ParsePeerCheckpoint) verified against
// the membership state as of its own membership seq: its author must be a
// current device of that state and its signature must verify. A bad
// signature is the alarm "invalid_signature"; any other refusal is
// "forbidden_author".
Result<zvv1::Checkpoint> VerifyCheckpointSignature(const zvv1::Checkpoint& cp,
                                                   const zvv1::MembershipState& state);

}  // namespace zv::secretsync
