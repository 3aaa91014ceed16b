// The events of a vault's encrypted audit stream: the record every
// producer fills and validates before it is queued, its JSON object (the
// plaintext of one audit entry) and the strict reading of an object
// received from the stream.
//
// The vocabulary is closed: sixteen types in families (item, membership
// with its device and member events, sealed, and the MCP call), each with
// the fields it must carry and must not. An event of a type outside the
// vocabulary but of well-formed name is kept whole and re-encoded
// unchanged, so a newer writer's entries pass through this device.
//
// Every refusal wraps ErrAuditRefused: "secretsync: the vault audit stream
// holds an entry this device cannot accept; nothing was appended: <detail>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

class Engine;

struct AuditEvent {
  std::string Type;
  std::string ItemID;
  int64_t Revision = 0;
  std::string SubjectDeviceID;
  std::string Account;
  std::string Role;
  std::string PreviousRole;
  // Absent differs from empty: validation accepts an absent list and
  // refuses a present empty one.
  std::optional<std::vector<std::string>> SubjectDeviceIDs;
  std::string Field;
  std::string SealedID;
  std::string ClientID;
  std::string Tool;
  std::string Outcome;
  std::string DeviceID;  // the author
  int64_t TS = 0;        // Unix ms
  // For a type outside the vocabulary: the object as received. Set only by
  // ParseAuditEvent.
  std::optional<zvv1::Object> opaque;

  // The first rule of its type the event breaks, as an error wrapping
  // ErrAuditRefused; none when it passes.
  Error Validate() const;
  // The event's JSON object for the canonical encoder; an opaque event
  // gives back its received object unchanged.
  zvv1::Object JsonValue() const;
};

// One decrypted event object read strictly: a known type must hold only
// known members of the right types and pass validate; an unknown type of
// valid form is kept opaque. Errors wrap ErrAuditRefused.
Result<AuditEvent> ParseAuditEvent(const zvv1::Object& obj);
// The branch of ParseAuditEvent for a type outside the vocabulary; ev holds
// what was read so far (Type, DeviceID, TS).
Result<AuditEvent> OpaqueAuditEvent(const zvv1::Object& obj, AuditEvent ev);
// The value of "subject_device_ids": an array of at most 256 texts; an
// empty array reads as absent.
Result<std::optional<std::vector<std::string>>> ParseAuditSubjectDevices(const zvv1::Value& v);
// Non-empty valid UTF-8 of at most 256 UTF-16 code units.
bool ValidAuditAccount(std::string_view account);
// Absent, or 1 to 256 valid ids in strictly ascending byte order.
bool ValidAuditSubjectDevices(const std::optional<std::vector<std::string>>& ids);

// The event type families.
bool IsItemEventType(std::string_view type);
bool IsMembershipEventType(std::string_view type);
bool IsKnownAuditEventType(std::string_view type);  // item, membership or sealed

// A copy of the engine's held-applied map (log position -> record digest)
// taken before a push; nothing when the engine holds none.
std::optional<std::map<int64_t, std::string>> HeldAppliedSnapshot(const Engine& e);

// The item events ("item_put", "item_delete", "conflict_settled") of the
// records the push landed: every held-applied position new or changed
// since the snapshot, in log order, read from the pending outbox rows of
// kind "item" by record digest; a position whose row is gone gives no
// event. An outbox body that does not read as a record is ErrCorruptState;
// a read failure of sync.db is returned as it is.
Result<std::vector<AuditEvent>> AppliedAuditEvents(
    const ctx::Context& ctx, Engine& e,
    const std::optional<std::map<int64_t, std::string>>& before);

}  // namespace zv::secretsync
