/*
 * Turns membership events, device records and the replayed state into JSON values, and reads
 * events and devices back with strict checks. An event is signed and hashed over its JSON value
 * under one shared context, so the field names and values its JSONValue writes are part of what a
 * signature covers. The builders fill in an event's position, genesis from fixed numbers and later
 * events from the current state, then hand it to SignMembershipEvent. The parsers stop at the
 * first bad field and pass a label down so that errors can name it.
 */
#include "secrets/zvv1/membership.h"

#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
namespace {

// NextMembershipEvent and the event parser accept only names from this list, so a new type must be
// added here first.
constexpr std::string_view kEventTypes[] = {"genesis",       "device_add", "device_remove", "member_add",
                                            "member_remove", "role_set",   "rekey",         "recovery_rotate"};

template <typename T>
Array ToArray(const std::vector<T>& v) {
  Array a;
  a.reserve(v.size());
  for (const T& x : v) {
    // A string has no JSONValue method, so it goes into the array directly; other element types
    // must provide one.
    if constexpr (std::is_same_v<T, std::string>) a.emplace_back(x);
    else a.push_back(x.JSONValue());
  }
  return a;
}

}  // namespace

bool IsEventType(std::string_view t) {
  for (std::string_view k : kEventTypes)
    if (k == t) return true;
  return false;
}

Value DeviceRecord::JSONValue() const {
  return Object{{"device_id", DeviceID}, {"sign_pub", SignPub}, {"kx_pub", KxPub},
                {"account", Account},    {"role", Role},        {"kind", Kind}};
}

Value Member::JSONValue() const { return Object{{"account", Account}, {"role", Role}}; }

Value DeviceRemoval::JSONValue() const {
  return Object{{"device_id", DeviceID}, {"sign_pub", SignPub}, {"removed_seq", RemovedSeq},
                {"key_epoch", KeyEpoch}, {"log_fence", LogFence}, {"log_head", LogHead},
                {"role", Role},          {"kind", Kind}};
}

Value RoleChange::JSONValue() const {
  // Both values become null unless both are set, so a LogFence without its LogHead is not written,
  // and the two keys are present either way.
  Value fence = Fenced() ? Value(*LogFence) : Value();
  Value head = Fenced() ? Value(*LogHead) : Value();
  return Object{{"device_id", DeviceID}, {"changed_seq", ChangedSeq}, {"prev_role", PrevRole},
                {"role", Role},          {"log_fence", fence},        {"log_head", head}};
}

Value MembershipEvent::JSONValue() const {
  Object o{{"v", 1},
           {"type", Type},
           {"vault_id", VaultID},
           {"seq", Seq},
           {"prev", Prev},
           {"membership_epoch", MembershipEpoch},
           {"key_epoch", KeyEpoch},
           {"ts", TS},
           {"author", Author},
           {"body", Body}};
  // An unsigned event has no sig key at all rather than an empty one.
  if (!Sig.empty()) o.emplace("sig", Sig);
  return o;
}

// An empty WrapsDigest is written as null, while Head and the other plain strings are written as
// they stand, even when empty.
Value MembershipState::JSONValue() const {
  return Object{{"vault_id", VaultID},
                {"vault_kind", VaultKind},
                {"owner_account", OwnerAccount},
                {"trust_anchor", TrustAnchor},
                {"recovery_sign_pub", RecoverySignPub},
                {"recovery_author", RecoveryAuthor},
                {"seq", Seq},
                {"head", Head},
                {"membership_epoch", MembershipEpoch},
                {"key_epoch", KeyEpoch},
                {"rekey_required", RekeyRequired},
                {"needs_rotate", ToArray(NeedsRotate)},
                {"wraps_digest", WrapsDigest.empty() ? Value() : Value(WrapsDigest)},
                {"members", ToArray(Members)},
                {"devices", ToArray(Devices)},
                {"removed_device_ids", ToArray(RemovedDeviceIDs)},
                {"removals", ToArray(Removals)},
                {"role_changes", ToArray(RoleChanges)}};
}

// Scans in order and returns a pointer into Devices, which stops being valid when that vector
// reallocates or the state is destroyed.
const DeviceRecord* MembershipState::FindDevice(std::string_view device_id) const {
  for (const DeviceRecord& d : Devices)
    if (d.DeviceID == device_id) return &d;
  return nullptr;
}

Result<std::string> MembershipEventHash(const MembershipEvent& e) {
  ZV_ASSIGN_OR_RETURN(Bytes input, SigningInput(kCtxMembership, e.JSONValue()));
  return SHA256B64(input);
}

Result<MembershipEvent> SignMembershipEvent(MembershipEvent e, std::string_view seed) {
  // Drops a signature left from an earlier signing, so that signing again starts from the unsigned
  // form.
  e.Sig.clear();
  ZV_ASSIGN_OR_RETURN(e.Sig, SignDetached(kCtxMembership, e.JSONValue(), seed));
  return e;
}

// Prev stays empty because no event comes before this one, and the key epoch starts at 1, the
// lowest value the parser accepts.
Result<MembershipEvent> BuildGenesisEvent(std::string_view vault_id, int64_t ts, std::string_view author,
                                          Object body, std::string_view seed) {
  MembershipEvent e;
  e.Type = "genesis";
  e.VaultID = std::string(vault_id);
  e.Seq = 0;
  e.MembershipEpoch = 0;
  e.KeyEpoch = 1;
  e.TS = ts;
  e.Author = std::string(author);
  e.Body = std::move(body);
  return SignMembershipEvent(std::move(e), seed);
}

// Places the new event right after state: with Seq 4 and KeyEpoch 2, a rekey event gets Seq 5,
// MembershipEpoch 5 and KeyEpoch 3, while another type keeps KeyEpoch 2. The state is not advanced
// here, so two calls with the same state give two events with the same Seq and Prev.
Result<MembershipEvent> NextMembershipEvent(std::string_view type, int64_t ts, std::string_view author, Object body,
                                            std::string_view seed, const MembershipState& state) {
  if (type == "genesis" || !IsEventType(type)) return NewErr(kUnsupportedVersion, "unsupported event type");
  MembershipEvent e;
  e.Type = std::string(type);
  e.VaultID = state.VaultID;
  e.Seq = state.Seq + 1;
  e.Prev = state.Head;
  e.MembershipEpoch = state.Seq + 1;
  e.KeyEpoch = state.KeyEpoch + (type == "rekey" ? 1 : 0);
  e.TS = ts;
  e.Author = std::string(author);
  e.Body = std::move(body);
  return SignMembershipEvent(std::move(e), seed);
}

Result<MembershipEvent> ParseMembershipEventAs(const Value& v, std::string_view label) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, label));
  ZV_TRY_STATUS(CheckVersion(o, label));
  // The type is checked before the key set, so an event of an unknown type reports an unsupported
  // version even when its fields differ too.
  const Value& type = Field(o, "type");
  if (!type.is_string() || !IsEventType(type.as_string()))
    return NewErr(kUnsupportedVersion, fmt::format("{}: unsupported event type", label));
  ZV_TRY_STATUS(ExactKeys(o,
                          {"v", "type", "vault_id", "seq", "prev", "membership_epoch", "key_epoch", "ts", "author",
                           "body", "sig"},
                          label));
  MembershipEvent e;
  e.Type = type.as_string();
  const Value& prev = Field(o, "prev");
  // Genesis is built with an empty prev, so the empty string is let through; another value must be
  // base64 of 32 bytes, the length of a SHA-256 hash.
  if (prev.is_string() && prev.as_string().empty()) {
    e.Prev.clear();
  } else {
    ZV_ASSIGN_OR_RETURN(e.Prev, AsB64(prev, Sub(label, "prev"), 32));
  }
  ZV_ASSIGN_OR_RETURN(e.VaultID, AsB64(Field(o, "vault_id"), Sub(label, "vault_id"), 16));
  ZV_ASSIGN_OR_RETURN(e.Seq, AsInt(Field(o, "seq"), Sub(label, "seq"), 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(e.MembershipEpoch,
                      AsInt(Field(o, "membership_epoch"), Sub(label, "membership_epoch"), 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(e.KeyEpoch, AsInt(Field(o, "key_epoch"), Sub(label, "key_epoch"), 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(e.TS, AsInt(Field(o, "ts"), Sub(label, "ts"), 0, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(e.Author, AsB64(Field(o, "author"), Sub(label, "author"), 16));
  ZV_ASSIGN_OR_RETURN(e.Body, AsObject(Field(o, "body"), Sub(label, "body")));
  // Only the form of the signature is checked; verifying it needs a public key, which the parser
  // is not given.
  ZV_ASSIGN_OR_RETURN(e.Sig, AsB64(Field(o, "sig"), Sub(label, "sig"), 64));
  return e;
}

Result<MembershipEvent> ParseMembershipEvent(const Value& v) { return ParseMembershipEventAs(v, "membership event"); }

Result<DeviceRecord> ParseDeviceAs(const Value& v, std::string_view label) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, label));
  ZV_TRY_STATUS(ExactKeys(o, {"device_id", "sign_pub", "kx_pub", "account", "role", "kind"}, label));
  DeviceRecord d;
  ZV_ASSIGN_OR_RETURN(d.DeviceID, AsB64(Field(o, "device_id"), Sub(label, "device_id"), 16));
  ZV_ASSIGN_OR_RETURN(d.SignPub, AsB64(Field(o, "sign_pub"), Sub(label, "sign_pub"), 32));
  ZV_ASSIGN_OR_RETURN(d.KxPub, AsB64(Field(o, "kx_pub"), Sub(label, "kx_pub"), 32));
  ZV_ASSIGN_OR_RETURN(d.Account, AsString(Field(o, "account"), Sub(label, "account"), 256, 1));
  ZV_ASSIGN_OR_RETURN(d.Role, AsEnum(Field(o, "role"), {"owner", "editor", "reader"}, Sub(label, "role")));
  ZV_ASSIGN_OR_RETURN(d.Kind, AsEnum(Field(o, "kind"), {"human", "machine"}, Sub(label, "kind")));
  // The id is derived from the signing key, so a record cannot pair a device id with another
  // device's key.
  ZV_ASSIGN_OR_RETURN(std::string id, DeviceIDFromSignPubB64(d.SignPub));
  if (id != d.DeviceID) return BadRequestf("{}.device_id does not match sign_pub", label);
  return d;
}

Result<DeviceRecord> ParseDevice(const Value& v) { return ParseDeviceAs(v, "device"); }

Result<std::vector<DeviceRecord>> ParseDeviceList(const Value& v, std::string_view label) {
  ZV_ASSIGN_OR_RETURN(Array arr, AsArray(v, label, kMaxDevicesPerList));
  std::string elem = std::string(label) + "[]";
  std::vector<DeviceRecord> out;
  out.reserve(arr.size());
  for (const Value& e : arr) {
    ZV_ASSIGN_OR_RETURN(DeviceRecord d, ParseDeviceAs(e, elem));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace zv::zvv1
