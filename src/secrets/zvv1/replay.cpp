/*
 * Rebuilds a vault's membership by applying its events one after another. ApplyGenesis sets up the
 * vault, its owner, recovery key and first devices; Apply then sends each later event to the
 * method for its type, and Snapshot copies the outcome into a MembershipState. AuthorKey judges an
 * author by the current state, so it must be asked before Apply: a device that removes itself is
 * gone afterwards. Several methods change state before their last check and nothing is rolled
 * back, so a Replay that has returned an error must not be used further.
 */
#include "secrets/zvv1/replay.h"

#include <algorithm>

#include "secrets/zvv1/changelog.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
namespace {


// Next code point of s at i (U+FFFD for an invalid byte); advances i.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length of the sequence; 0 marks a continuation byte (0x80 to 0xBF)
  // standing where a lead byte should be.
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 1) {
    ++i;
    return c;
  }
  // Just one byte is skipped on bad input, so decoding resumes at the next one: the cut-off
  // sequence E2 82 gives U+FFFD twice. The length test also keeps the reads of s[i + k] below
  // inside the string.
  if (n == 0 || i + n > s.size() || !ValidUTF8(s.substr(i, n))) {
    ++i;
    return 0xFFFD;
  }
  // The mask strips the length bits from the lead byte, and each further byte adds six bits. For
  // E2 82 AC, 0xE2 & 0x0F is 2, then 0x82, then 0x20AC.
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

void AppendUnits(uint32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Above U+FFFF the code point is split into a surrogate pair. U+1F600 leaves 0xF600, whose
    // upper bits 0x3D give D83D and lower bits 0x200 give DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

std::u16string Units(std::string_view s) {
  std::u16string out;
  // Enough without regrowth: one to three bytes make one unit, and four bytes make two.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) AppendUnits(NextCodePoint(s, i), out);
  return out;
}

// Takes a set of strings or a map keyed by strings, and gives an order that does not depend on the
// container's own.
template <typename C>
std::vector<std::string> SortedKeys(const C& c) {
  std::vector<std::string> out;
  out.reserve(c.size());
  for (const auto& k : c) {
    if constexpr (std::is_same_v<std::decay_t<decltype(k)>, std::string>) out.push_back(k);
    else out.push_back(k.first);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return UTF16Less(a, b); });
  return out;
}

std::string L(std::string_view type, std::string_view key) {
  return std::string(type) + ".body." + std::string(key);
}

Status Hash32(const Object& body, std::string_view type, std::string_view key) {
  return AsB64(Field(body, key), L(type, key), 32).error();
}

Result<LogPosition> Fence(const Object& body, std::string_view type) {
  return ParseLogPosition(Field(body, "log_fence"), Field(body, "log_head"), L(type, "log_fence"),
                          L(type, "log_head"));
}

}  // namespace

bool UTF16Less(std::string_view a, std::string_view b) {
  // ASCII on both sides is by far the common case (ids, most accounts) and
  // orders the same in bytes as in UTF-16 units.
  bool ascii = true;
  for (char c : a) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  for (char c : b) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return a < b;
  // Byte order would differ here: U+FF5E (EF BD 9E) sorts before U+1F600 (F0 9F 98 80) in bytes,
  // but after it in units, since D83D is less than FF5E.
  return Units(a) < Units(b);
}

// Keeps an id from being a current device and a recovery key or removed device at once. All
// refusals come before the first change. With may_return the id leaves removed_, but its entry in
// removals_ stays as history.
Status Replay::AdmitDevice(const DeviceRecord& d, bool may_return) {
  if (devices_.count(d.DeviceID)) return BadRequest("device is already a member");
  if (recovery_keys_used_.count(d.DeviceID)) return BadRequest("device key collides with a recovery key");
  if (removed_.count(d.DeviceID)) {
    if (!may_return) return NewErr(kForbidden, "removed device reappears without a fresh device_add");
    removed_.erase(d.DeviceID);
  }
  devices_[d.DeviceID] = d;
  return {};
}

size_t Replay::OwnerMembers() const {
  size_t n = 0;
  for (const auto& [a, r] : members_) n += r == "owner";
  return n;
}

size_t Replay::HumanOwnerDevices() const {
  size_t n = 0;
  for (const auto& [id, d] : devices_) n += d.Role == "owner" && d.Kind == "human";
  return n;
}

// Returns copies of the ids, so that a caller may erase from devices_ while it walks the list.
// Sorting fixes the order in which removals and role changes are recorded.
std::vector<std::string> Replay::DevicesOf(std::string_view account) const {
  std::vector<std::string> ids;
  for (const auto& [id, d] : devices_)
    if (d.Account == account) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return UTF16Less(a, b); });
  return ids;
}

// Precondition: id is in devices_, as the iterator is used without a test. The record is filled
// before the erase, which ends the iterator, and id is read again after it, so id must not refer
// to the map's own key.
void Replay::RemoveDevice(const std::string& id, int64_t seq, int64_t fence, const std::string& head) {
  auto it = devices_.find(id);
  DeviceRemoval r;
  r.DeviceID = id;
  r.SignPub = it->second.SignPub;
  r.RemovedSeq = seq;
  // The epoch in force at the removal: if a rekey from 3 to 4 follows, the record still says 3.
  r.KeyEpoch = key_epoch_;
  r.LogFence = fence;
  r.LogHead = head;
  r.Role = it->second.Role;
  r.Kind = it->second.Kind;
  devices_.erase(it);
  removed_.insert(id);
  removals_.push_back(std::move(r));
}

Result<DeviceRecord> Replay::ApplyGenesis(const Object& body, std::string_view author) {
  ZV_TRY_STATUS(ExactKeys(body, {"vault_kind", "owner_account", "recovery_sign_pub", "devices", "wraps_digest"},
                          "genesis.body"));
  ZV_TRY_STATUS(Hash32(body, "genesis", "wraps_digest"));
  ZV_ASSIGN_OR_RETURN(vault_kind_,
                      AsEnum(Field(body, "vault_kind"), {"personal", "shared", "ci"}, L("genesis", "vault_kind")));
  ZV_ASSIGN_OR_RETURN(owner_account_, AsString(Field(body, "owner_account"), L("genesis", "owner_account"), 256, 1));
  ZV_ASSIGN_OR_RETURN(recovery_sign_pub_,
                      AsB64(Field(body, "recovery_sign_pub"), L("genesis", "recovery_sign_pub"), 32));
  ZV_ASSIGN_OR_RETURN(recovery_author_, DeviceIDFromSignPubB64(recovery_sign_pub_));
  // Registered before any device is admitted, so that AdmitDevice refuses a genesis device that
  // has the recovery key's id.
  recovery_keys_used_.insert(recovery_author_);
  ZV_ASSIGN_OR_RETURN(std::vector<DeviceRecord> devs, ParseDeviceList(Field(body, "devices"), L("genesis", "devices")));
  if (devs.empty()) return BadRequest("genesis needs at least one device");
  members_[owner_account_] = "owner";
  for (const DeviceRecord& d : devs) {
    if (d.Account != owner_account_ || d.Role != "owner")
      return BadRequest("genesis devices must be owner devices of owner_account");
    ZV_TRY_STATUS(AdmitDevice(d, false));
  }
  // The trust anchor is the signing key of the author itself, which must be a human device from
  // the list just admitted; being the owner's device is not enough.
  for (const DeviceRecord& d : devs) {
    if (d.DeviceID == author && d.Kind == "human") {
      trust_anchor_ = d.SignPub;
      return d;
    }
  }
  return NewErr(kForbidden, "genesis author must be a human owner device in genesis");
}

// Two kinds of author are accepted: the current recovery key, for device_add alone, and a human
// owner device. A recovery key that was rotated away no longer matches recovery_author_ and is
// refused.
Result<std::string> Replay::AuthorKey(const MembershipEvent& e) const {
  if (e.Author == recovery_author_) {
    if (e.Type != "device_add") return NewErr(kForbidden, "recovery key may only author device_add");
    return recovery_sign_pub_;
  }
  auto it = devices_.find(e.Author);
  if (it == devices_.end()) return NewErr(kForbidden, "author is not a current device");
  if (it->second.Role != "owner" || it->second.Kind != "human")
    return NewErr(kForbidden, "author is not a human owner device");
  return it->second.SignPub;
}

Status Replay::Apply(const MembershipEvent& e) {
  if (e.Type == "device_add") return ApplyDeviceAdd(e);
  if (e.Type == "device_remove") return ApplyDeviceRemove(e);
  if (e.Type == "member_add") return ApplyMemberAdd(e);
  if (e.Type == "member_remove") return ApplyMemberRemove(e);
  if (e.Type == "role_set") return ApplyRoleSet(e);
  if (e.Type == "rekey") return ApplyRekey(e);
  if (e.Type == "recovery_rotate") return ApplyRecoveryRotate(e);
  // A second genesis ends up here, as does a type that none of the tests above matches.
  return BadRequest("genesis must be the first event only");
}

Status Replay::ApplyDeviceAdd(const MembershipEvent& e) {
  const Object& b = e.Body;
  ZV_TRY_STATUS(ExactKeys(b, {"device", "sas", "wraps_digest"}, "device_add.body"));
  ZV_TRY_STATUS(Hash32(b, "device_add", "wraps_digest"));
  ZV_ASSIGN_OR_RETURN(DeviceRecord d, ParseDeviceAs(Field(b, "device"), L("device_add", "device")));
  // The two kinds of author have opposite rules for sas: a device must supply a 32-byte value, the
  // recovery key an empty string.
  if (e.Author == recovery_author_) {
    const Value& sas = Field(b, "sas");
    if (!sas.is_string() || !sas.as_string().empty())
      return BadRequest("recovery-authored device_add must carry sas \"\"");
    if (d.Role != "owner") return NewErr(kForbidden, "recovery key may only add owner devices");
  } else {
    ZV_TRY_STATUS(Hash32(b, "device_add", "sas"));
  }
  auto m = members_.find(d.Account);
  if (m == members_.end()) return NewErr(kForbidden, "device account is not a member");
  // Together with the owner test above, this means the recovery key can add devices only to an
  // account that is already an owner; it cannot bring in or promote an account.
  if (m->second != d.Role) return BadRequest("device role must equal its account role");
  return AdmitDevice(d, true);
}

Status Replay::ApplyDeviceRemove(const MembershipEvent& e) {
  const Object& b = e.Body;
  ZV_TRY_STATUS(ExactKeys(b, {"device_id", "reason", "log_fence", "log_head"}, "device_remove.body"));
  ZV_ASSIGN_OR_RETURN(std::string id, AsID(Field(b, "device_id"), L("device_remove", "device_id")));
  ZV_TRY_STATUS(AsEnum(Field(b, "reason"), {"lost", "stolen", "retired", "compromised"}, L("device_remove", "reason"))
                    .error());
  ZV_ASSIGN_OR_RETURN(LogPosition pos, Fence(b, "device_remove"));
  if (!devices_.count(id)) return BadRequest("device is not a current member");
  RemoveDevice(id, e.Seq, pos.Seq, pos.Head);
  // Counted after the removal, so the test sees the resulting state. With no human owner device
  // left, AuthorKey would accept nobody but the recovery key.
  if (HumanOwnerDevices() == 0) return NewErr(kForbidden, "cannot remove the last human owner device");
  rekey_required_ = true;
  return {};
}

Status Replay::ApplyMemberAdd(const MembershipEvent& e) {
  const Object& b = e.Body;
  ZV_TRY_STATUS(ExactKeys(b, {"account", "role", "devices", "wraps_digest"}, "member_add.body"));
  ZV_TRY_STATUS(Hash32(b, "member_add", "wraps_digest"));
  if (vault_kind_ != "shared") return NewErr(kForbidden, "member_add is only allowed in shared vaults");
  ZV_ASSIGN_OR_RETURN(std::string account, AsString(Field(b, "account"), L("member_add", "account"), 256, 1));
  ZV_ASSIGN_OR_RETURN(std::string role, AsEnum(Field(b, "role"), {"owner", "editor", "reader"}, L("member_add", "role")));
  if (members_.count(account)) return BadRequest("account is already a member");
  ZV_ASSIGN_OR_RETURN(std::vector<DeviceRecord> devs, ParseDeviceList(Field(b, "devices"), L("member_add", "devices")));
  if (devs.empty()) return BadRequest("member_add needs at least one device");
  members_[account] = role;
  for (const DeviceRecord& d : devs) {
    if (d.Account != account || d.Role != role) return BadRequest("member device account/role mismatch");
    // Passing false keeps removed device ids out. An account that comes back after member_remove
    // therefore needs a device whose id is not in removed_; its old devices can follow by
    // device_add.
    ZV_TRY_STATUS(AdmitDevice(d, false));
  }
  return {};
}

Status Replay::ApplyMemberRemove(const MembershipEvent& e) {
  const Object& b = e.Body;
  ZV_TRY_STATUS(ExactKeys(b, {"account", "log_fence", "log_head"}, "member_remove.body"));
  if (vault_kind_ != "shared") return NewErr(kForbidden, "member_remove is only allowed in shared vaults");
  ZV_ASSIGN_OR_RETURN(std::string account, AsString(Field(b, "account"), L("member_remove", "account"), 256, 1));
  ZV_ASSIGN_OR_RETURN(LogPosition pos, Fence(b, "member_remove"));
  if (!members_.erase(account)) return BadRequest("account is not a member");
  // The account has already left members_, but DevicesOf goes by the devices' own Account, so it
  // still finds them.
  for (const std::string& id : DevicesOf(account)) RemoveDevice(id, e.Seq, pos.Seq, pos.Head);
  if (OwnerMembers() == 0 || HumanOwnerDevices() == 0) return NewErr(kForbidden, "cannot remove the last owner");
  rekey_required_ = true;
  return {};
}

Status Replay::ApplyRoleSet(const MembershipEvent& e) {
  const Object& b = e.Body;
  ZV_TRY_STATUS(ExactKeys(b, {"account", "role"}, "role_set.body", {"log_fence", "log_head"}));
  ZV_ASSIGN_OR_RETURN(std::string account, AsString(Field(b, "account"), L("role_set", "account"), 256, 1));
  ZV_ASSIGN_OR_RETURN(std::string role, AsEnum(Field(b, "role"), {"owner", "editor", "reader"}, L("role_set", "role")));
  // Either key alone counts as fenced, so that a half-given position goes to the parser and is not
  // passed over. Once a fenced role_set has been seen, unfenced ones are refused for good.
  bool fenced = b.count("log_fence") || b.count("log_head");
  LogPosition pos;
  if (fenced) {
    ZV_ASSIGN_OR_RETURN(pos, Fence(b, "role_set"));
    fenced_role_set_seen_ = true;
  } else if (fenced_role_set_seen_) {
    return BadRequest("role_set must carry log_fence and log_head after a fenced role_set");
  }
  auto m = members_.find(account);
  if (m == members_.end()) return BadRequest("account is not a member");
  m->second = role;
  for (const std::string& id : DevicesOf(account)) {
    DeviceRecord& d = devices_[id];
    // The change is recorded before d.Role is overwritten, or PrevRole would show the new role.
    // Setting the role an account already has still adds a record for each of its devices.
    RoleChange c;
    c.DeviceID = id;
    c.ChangedSeq = e.Seq;
    c.PrevRole = d.Role;
    c.Role = role;
    if (fenced) {
      c.LogFence = pos.Seq;
      c.LogHead = pos.Head;
    }
    role_changes_.push_back(std::move(c));
    d.Role = role;
  }
  if (OwnerMembers() == 0 || HumanOwnerDevices() == 0) return NewErr(kForbidden, "cannot demote the last owner");
  return {};
}

Status Replay::ApplyRekey(const MembershipEvent& e) {
  const Object& b = e.Body;
  ZV_TRY_STATUS(ExactKeys(b, {"new_key_epoch", "wraps_digest", "needs_rotate"}, "rekey.body"));
  ZV_ASSIGN_OR_RETURN(int64_t next, AsInt(Field(b, "new_key_epoch"), L("rekey", "new_key_epoch"), 1, kMaxSafeInt));
  // At epoch 3 the one accepted value is 4, and the event's own KeyEpoch must say 4 too.
  if (next != key_epoch_ + 1 || next != e.KeyEpoch) return BadRequest("rekey must advance key_epoch by exactly 1");
  ZV_ASSIGN_OR_RETURN(std::string digest, AsB64(Field(b, "wraps_digest"), L("rekey", "wraps_digest"), 32));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                      AsIDList(Field(b, "needs_rotate"), L("rekey", "needs_rotate"), 100000));
  // State changes start here, after everything has been parsed. The ids add up over rekeys: a and
  // b, then b and c, leave a, b and c.
  wraps_digest_ = std::move(digest);
  needs_rotate_.insert(ids.begin(), ids.end());
  key_epoch_ = next;
  rekey_required_ = false;
  return {};
}

Status Replay::ApplyRecoveryRotate(const MembershipEvent& e) {
  const Object& b = e.Body;
  ZV_TRY_STATUS(ExactKeys(b, {"recovery_sign_pub"}, "recovery_rotate.body"));
  ZV_ASSIGN_OR_RETURN(std::string pub,
                      AsB64(Field(b, "recovery_sign_pub"), L("recovery_rotate", "recovery_sign_pub"), 32));
  ZV_ASSIGN_OR_RETURN(std::string id, DeviceIDFromSignPubB64(pub));
  // The current key is in this set too, so a rotation to the same key or back to an earlier one is
  // refused.
  if (recovery_keys_used_.count(id))
    return BadRequest("recovery_rotate must move to a recovery key never used before");
  bool collides = devices_.count(id) > 0;
  // removals_ keeps its entries, so the key of a device that has left counts as taken as well.
  for (const DeviceRemoval& r : removals_) collides = collides || r.DeviceID == id;
  if (collides) return BadRequest("recovery key collides with a device key");
  recovery_sign_pub_ = pub;
  recovery_author_ = id;
  recovery_keys_used_.insert(id);
  return {};
}

// Seq and Head are the caller's, and MembershipEpoch is simply seq. Lists taken from sets and maps
// are sorted, while Removals and RoleChanges keep the order of events. RemovedDeviceIDs leaves out
// a device that has returned; Removals still shows it.
MembershipState Replay::Snapshot(std::string_view vault_id, int64_t seq, std::string_view head) const {
  MembershipState s;
  s.VaultID = std::string(vault_id);
  s.VaultKind = vault_kind_;
  s.OwnerAccount = owner_account_;
  s.TrustAnchor = trust_anchor_;
  s.RecoverySignPub = recovery_sign_pub_;
  s.RecoveryAuthor = recovery_author_;
  s.Seq = seq;
  s.Head = std::string(head);
  s.MembershipEpoch = seq;
  s.KeyEpoch = key_epoch_;
  s.RekeyRequired = rekey_required_;
  s.WrapsDigest = wraps_digest_;
  s.NeedsRotate = SortedKeys(needs_rotate_);
  for (const std::string& a : SortedKeys(members_)) {
    Member m;
    m.Account = a;
    m.Role = members_.at(a);
    s.Members.push_back(std::move(m));
  }
  for (const std::string& id : SortedKeys(devices_)) s.Devices.push_back(devices_.at(id));
  s.RemovedDeviceIDs = SortedKeys(removed_);
  s.Removals = removals_;
  s.RoleChanges = role_changes_;
  return s;
}

}  // namespace zv::zvv1
