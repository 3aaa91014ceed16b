// Membership records: events of the hash-chained membership log, device
// records, the replayed state and a witnessed position, with their
// canonical forms, strict parsers, the event hash and the event builders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

// ParseDeviceList passes this as the limit on the length of one list.
inline constexpr size_t kMaxDevicesPerList = 64;

// DeviceID is derived from SignPub, and ParseDeviceAs rejects a pair that does not match. It also
// limits Role to owner, editor or reader, and Kind to human or machine.
struct DeviceRecord : Valuer {
  std::string DeviceID;
  std::string SignPub;
  std::string KxPub;
  std::string Account;
  std::string Role;
  std::string Kind;
  Value JSONValue() const override;
};

struct Member : Valuer {
  std::string Account;
  std::string Role;
  Value JSONValue() const override;
};

struct DeviceRemoval : Valuer {
  std::string DeviceID;
  std::string SignPub;
  int64_t RemovedSeq = 0;
  int64_t KeyEpoch = 0;
  int64_t LogFence = 0;
  std::string LogHead;
  std::string Role;
  std::string Kind;
  Value JSONValue() const override;
};

// LogFence and LogHead belong together: JSONValue writes both values or two nulls, as Fenced
// decides.
struct RoleChange : Valuer {
  std::string DeviceID;
  int64_t ChangedSeq = 0;
  std::string PrevRole;
  std::string Role;
  std::optional<int64_t> LogFence;
  std::optional<std::string> LogHead;
  bool Fenced() const { return LogFence.has_value() && LogHead.has_value(); }
  Value JSONValue() const override;
};

// Seq is 0 for genesis, and the builders set MembershipEpoch to the same number as Seq. KeyEpoch
// starts at 1 and goes up by one with a rekey event. Parsing checks that Body is an object but not
// what it holds for the given Type.
struct MembershipEvent : Valuer {
  std::string Type;
  std::string VaultID;
  int64_t Seq = 0;
  std::string Prev;
  int64_t MembershipEpoch = 0;
  int64_t KeyEpoch = 0;
  int64_t TS = 0;
  std::string Author;
  Object Body;
  std::string Sig;  // empty: unsigned
  Value JSONValue() const override;
};

// NextMembershipEvent reads VaultID, Seq, Head and KeyEpoch from here, so these must describe the
// latest event before a new one is built.
struct MembershipState : Valuer {
  std::string VaultID;
  std::string VaultKind;
  std::string OwnerAccount;
  std::string TrustAnchor;
  std::string RecoverySignPub;
  std::string RecoveryAuthor;
  int64_t Seq = 0;
  std::string Head;
  int64_t MembershipEpoch = 0;
  int64_t KeyEpoch = 0;
  bool RekeyRequired = false;
  std::vector<std::string> NeedsRotate;
  // Empty stands for none and becomes null in the JSON form.
  std::string WrapsDigest;
  std::vector<Member> Members;
  std::vector<DeviceRecord> Devices;
  std::vector<std::string> RemovedDeviceIDs;
  std::vector<DeviceRemoval> Removals;
  std::vector<RoleChange> RoleChanges;
  Value JSONValue() const override;
  // The current device with this id, or nullptr.
  const DeviceRecord* FindDevice(std::string_view device_id) const;
};

struct WitnessedMembership {
  std::string VaultID;
  int64_t MembershipSeq = 0;
  std::string MembershipHead;
};

// Base64url SHA-256 of the event's signing input (everything but "sig").
Result<std::string> MembershipEventHash(const MembershipEvent& e);
// Returns a signed copy; a signature already in e is replaced.
Result<MembershipEvent> SignMembershipEvent(MembershipEvent e, std::string_view seed);
Result<MembershipEvent> BuildGenesisEvent(std::string_view vault_id, int64_t ts, std::string_view author,
                                          Object body, std::string_view seed);
// Fails for genesis, which has its own builder, and for a type that IsEventType does not know.
Result<MembershipEvent> NextMembershipEvent(std::string_view type, int64_t ts, std::string_view author, Object body,
                                            std::string_view seed, const MembershipState& state);

Result<MembershipEvent> ParseMembershipEvent(const Value& v);
Result<MembershipEvent> ParseMembershipEventAs(const Value& v, std::string_view label);
Result<DeviceRecord> ParseDevice(const Value& v);
// The label names the value in errors, which helps when the device is nested in a larger document.
Result<DeviceRecord> ParseDeviceAs(const Value& v, std::string_view label);
Result<std::vector<DeviceRecord>> ParseDeviceList(const Value& v, std::string_view label);

bool IsEventType(std::string_view t);

}  // namespace zv::zvv1
