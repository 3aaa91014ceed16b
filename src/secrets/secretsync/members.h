// Which devices and member accounts the vault has, read from the verified
// membership log this device stores (listing never asks the vault), and the
// changes of member accounts in a shared vault: an account's role, and the
// removal of an account with all its devices.
//
// Only a human owner device changes membership. An owner account keeps its
// role while no other owner account has a human device, so a shared vault
// always keeps someone who can change it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/removal.h"
#include "secrets/zvv1/membership.h"

namespace zv::syncstate {
class Tx;
}  // namespace zv::syncstate

namespace zv::secretsync {

// The roles, in table order.
inline constexpr std::string_view kRoles[] = {"owner", "editor", "reader"};

struct DeviceInfo {
  std::string DeviceID;
  std::string ShortID;  // the first 8 characters
  std::string Label;    // this device's label for it; empty when none
  bool SaysBrowser = false;
  std::string Role;
  std::string Kind;
  bool ThisDevice = false;
  int64_t AddedSeq = 0;  // of its current incarnation; 0 without history
  bool AddedByRecovery = false;
  bool operator==(const DeviceInfo&) const = default;
};

struct MemberInfo {
  std::string Account;
  std::string Role;
  std::vector<std::string> Devices;  // short ids of its current devices, ascending
  bool ThisAccount = false;
  bool operator==(const MemberInfo&) const = default;
};

struct MembersView {
  std::string VaultKind;
  std::string OwnerAccount;
  std::vector<MemberInfo> Members;
  int64_t KeyEpoch = 0;
  bool RekeyRequired = false;
};

struct SetRoleOptions {
  std::string Account;
  std::string Role;
  std::chrono::nanoseconds LockWait{0};
};

struct SetRoleResult {
  std::string Account;
  std::string Role;
  std::string PreviousRole;
  bool Changed = false;
  int64_t MembershipSeq = -1;  // -1: nothing posted
};

struct RemoveMemberOptions {
  std::string Account;  // empty only with Resume
  std::string Password;
  std::optional<std::string> RecoveryKey;
  bool NewRecoveryKey = false;
  KitWriter WriteKit;
  bool Resume = false;
  std::chrono::nanoseconds LockWait{0};

  Status Validate() const;
};

struct RemoveMemberResult {
  std::string Account;
  std::vector<std::string> DeviceIDs;
  int64_t KeyEpoch = 0;
  std::vector<std::string> NeedsRotate;
  std::vector<std::string> NeedsRotateRefs;
  int64_t BundleSeq = 0;
  bool KitWritten = false;
};

Result<std::vector<DeviceInfo>> Devices(const ctx::Context& ctx, Engine& e);
Result<std::vector<DeviceInfo>> StoredDevices(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                              const Config& cfg);
// The one current device whose id begins with the prefix (spaces around it
// ignored).
Result<std::string> ResolveDevice(const ctx::Context& ctx, Engine& e, std::string_view prefix);
Result<MembersView> Members(const ctx::Context& ctx, Engine& e);
// Formerly `membersView`.
MembersView MembersViewOf(std::string_view this_device, const zvv1::MembershipState& state);

Result<SetRoleResult> SetMemberRole(const ctx::Context& ctx, Engine& e, const SetRoleOptions& opts);
// result is filled as far as the removal got, also beside an error.
Error RemoveMember(const ctx::Context& ctx, Engine& e, const RemoveMemberOptions& opts,
                   RemoveMemberResult& result);

// A shared vault, and this device a current human owner.
Error CheckMayChangeMembers(const Engine& e, const zvv1::MembershipState& state);
Error CheckMemberRemovable(const Engine& e, const MembershipView& view, std::string_view account);
Error PostMemberRemoval(const ctx::Context& ctx, Engine& e, Report& report,
                        const ServerLimits& limits, const std::string& account);
// The devices the newest member_remove of the account took away, ascending.
Result<std::vector<std::string>> RemovedDevicesOf(const ctx::Context& ctx, Engine& e,
                                                  std::string_view account);

}  // namespace zv::secretsync
