// Membership replay: the rules that turn the events of a membership log,
// in order, into the vault's membership state. VerifyMembershipChain
// drives it; a replay lives for one verification only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/membership.h"

namespace zv::zvv1 {

// UTF-16 code unit order of two UTF-8 strings (an invalid byte reads as
// U+FFFD): the order every device sorts accounts and ids in.
bool UTF16Less(std::string_view a, std::string_view b);

class Replay {
 public:
  // Fills the state from the genesis body; returns the author's record.
  Result<DeviceRecord> ApplyGenesis(const Object& body, std::string_view author);
  // The base64url public key that must have signed an event after the first.
  Result<std::string> AuthorKey(const MembershipEvent& e) const;
  // Applies an event after the first whose signature was checked.
  Status Apply(const MembershipEvent& e);
  MembershipState Snapshot(std::string_view vault_id, int64_t seq, std::string_view head) const;

  int64_t KeyEpoch() const { return key_epoch_; }

 private:
  Status AdmitDevice(const DeviceRecord& d, bool may_return);
  size_t OwnerMembers() const;
  size_t HumanOwnerDevices() const;
  std::vector<std::string> DevicesOf(std::string_view account) const;
  void RemoveDevice(const std::string& id, int64_t seq, int64_t fence, const std::string& head);

  Status ApplyDeviceAdd(const MembershipEvent& e);
  Status ApplyDeviceRemove(const MembershipEvent& e);
  Status ApplyMemberAdd(const MembershipEvent& e);
  Status ApplyMemberRemove(const MembershipEvent& e);
  Status ApplyRoleSet(const MembershipEvent& e);
  Status ApplyRekey(const MembershipEvent& e);
  Status ApplyRecoveryRotate(const MembershipEvent& e);

  std::string vault_kind_ = "personal";
  std::string owner_account_;
  std::string trust_anchor_;
  std::string recovery_sign_pub_;
  std::string recovery_author_;
  int64_t key_epoch_ = 1;
  bool rekey_required_ = false;
  std::string wraps_digest_;
  std::set<std::string> needs_rotate_;
  std::map<std::string, std::string> members_;
  std::map<std::string, DeviceRecord> devices_;
  std::set<std::string> removed_;
  std::vector<DeviceRemoval> removals_;
  std::vector<RoleChange> role_changes_;
  bool fenced_role_set_seen_ = false;
  std::set<std::string> recovery_keys_used_;
};

}  // namespace zv::zvv1
