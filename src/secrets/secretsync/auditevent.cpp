/*
 * Validates, encodes and decodes audit events, and derives item events from the records a push
 * landed. A received object enters through ParseAuditEvent, which reads the common members, then
 * either hands an unrecognised type to OpaqueAuditEvent or fills the typed fields and finishes
 * with Validate. Validate returns the first refusal, so the order of its checks decides which
 * detail is reported. JsonValue goes the other way and picks members by type with the same type
 * lists the checks use. Around a push, HeldAppliedSnapshot has to run before and
 * AppliedAuditEvents after, since the events come from the difference between the two maps.
 */
#include "secrets/secretsync/auditevent.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/strutil/strutil.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/profile.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/relay.h"

namespace zv::secretsync {

namespace {

// Shared by the parser and the validator of the id list, so both stop at the same count: 256 ids
// pass, 257 are refused.
constexpr size_t kMaxSubjectDevices = 256;
constexpr size_t kMaxClientID = 256;
// Counted in UTF-16 code units, not bytes or characters: a character that needs a surrogate pair
// counts as two, so 128 of those fill the limit.
constexpr size_t kMaxAccountUnits = 256;
constexpr size_t kMaxOpaqueType = 64;

// The two profile types belong to this family as well, so they must carry an item id and a
// revision just as a put does.
constexpr std::array<std::string_view, 5> kItemTypes = {
    "item_put", "item_delete", "conflict_settled", "profile_invalid", "profile_provenance_invalid"};
constexpr std::array<std::string_view, 8> kMembershipTypes = {
    "device_add",      "device_remove", "rekey",    "recover",
    "recovery_rotate", "member_add",    "role_set", "member_remove"};
constexpr std::array<std::string_view, 2> kDeviceTypes = {"device_add", "device_remove"};
constexpr std::array<std::string_view, 3> kMemberTypes = {"member_add", "role_set",
                                                          "member_remove"};
constexpr std::array<std::string_view, 2> kSealedTypes = {"sealed_applied", "sealed_refused"};
constexpr std::string_view kMCPCall = "mcp_call";
constexpr std::array<std::string_view, 3> kRoles = {"owner", "editor", "reader"};
constexpr std::array<std::string_view, 11> kOutcomes = {
    "ok",        "started",      "duplicate", "guard_incomplete", "denied",  "pending_approval",
    "not_found", "invalid_args", "conflict",  "unsupported",      "internal"};
// Every member a known event may hold.
constexpr std::array<std::string_view, 16> kMembers = {"v",
                                                       "type",
                                                       "item_id",
                                                       "revision",
                                                       "subject_device_id",
                                                       "account",
                                                       "role",
                                                       "previous_role",
                                                       "subject_device_ids",
                                                       "field",
                                                       "sealed_id",
                                                       "client_id",
                                                       "tool",
                                                       "outcome",
                                                       "device_id",
                                                       "ts"};
// The text members checked for form, in the order they are checked.
constexpr std::array<std::string_view, 10> kTextMembers = {
    "item_id", "subject_device_id", "account",   "role", "previous_role",
    "field",   "sealed_id",         "client_id", "tool", "outcome"};

template <typename List>
bool Among(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Puts ErrAuditRefused in front of the detail, so a caller can match one error whichever rule was
// broken.
Error Refused(std::string_view detail) { return Errorf("{}: {}", ErrAuditRefused(), detail); }

bool ValidId(std::string_view id) { return !zvv1::ValidateID(id); }

bool ValidClientId(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientID) return false;
  // Printable ASCII only, space included. A byte of 0x80 or above fails whether char is signed
  // (negative, so below 0x20) or unsigned (above 0x7E).
  for (char c : id)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Revisions start at 1, which leaves 0 free to mean "no revision" in an AuditEvent.
bool ValidRevision(int64_t r) { return r >= 1 && r <= zvv1::kMaxSafeInt; }

bool IsProfileKey(std::string_view key) { return zvv1::FindProfileKey(key) != nullptr; }

// Step 1 of the rules: the item fields by family.
Error CheckItemFields(const AuditEvent& e) {
  const std::string& t = e.Type;
  // Empty text and revision 0 are the defaults of an unfilled event, so together they mean that no
  // item is named.
  const bool no_item = e.ItemID.empty() && e.Revision == 0;
  if (IsItemEventType(t)) {
    if (!ValidId(e.ItemID) || !ValidRevision(e.Revision)) {
      return Refused("an item event needs an item id and a revision");
    }
  } else if (IsMembershipEventType(t)) {
    if (!no_item) return Refused("a membership event names no item");
  } else if (t == "sealed_applied") {
    // The item id is optional here but the revision is not allowed at all: an id with revision 3
    // is refused even if the id is valid.
    if (!(e.ItemID.empty() || ValidId(e.ItemID)) || e.Revision != 0) {
      return Refused("an applied sealed operation names at most the item it wrote");
    }
  } else if (t == "sealed_refused") {
    if (!no_item) return Refused("a refused sealed operation names no item");
  } else if (t == kMCPCall) {
    if (!no_item) return Refused("an MCP call event names no item");
  } else {
    // An opaque event would end here too, which is why ParseAuditEvent returns one without calling
    // Validate.
    return Refused("unknown event type");
  }
  return {};
}

// Runs for every type, not just membership ones. Each field is tested in both directions: required
// where the type takes it, empty everywhere else, so an item_put that carries a role is refused
// here.
Error CheckMembershipFields(const AuditEvent& e) {
  const std::string& t = e.Type;
  if (Among(kDeviceTypes, t)) {
    if (!ValidId(e.SubjectDeviceID)) {
      return Refused("a device event needs the device it added or removed");
    }
  } else if (!e.SubjectDeviceID.empty()) {
    return Refused("only a device event names a subject device");
  }
  if (Among(kMemberTypes, t)) {
    if (!ValidAuditAccount(e.Account))
      return Refused("a member event needs the account it changed");
  } else if (!e.Account.empty()) {
    return Refused("only a member event names an account");
  }
  if (t == "member_add" || t == "role_set") {
    if (!Among(kRoles, e.Role)) {
      return Refused("a member addition or role change needs the new role");
    }
  } else if (!e.Role.empty()) {
    return Refused("only a member addition or role change names a role");
  }
  if (t == "role_set") {
    if (!Among(kRoles, e.PreviousRole)) return Refused("a role change needs the previous role");
  } else if (!e.PreviousRole.empty()) {
    return Refused("only a role change names a previous role");
  }
  if (t == "member_add" || t == "member_remove") {
    // ValidAuditSubjectDevices accepts an absent list, which suits a member_remove that took no
    // devices along. A member_add must have the list, hence the extra test.
    if (!ValidAuditSubjectDevices(e.SubjectDeviceIDs) ||
        (t == "member_add" && !e.SubjectDeviceIDs)) {
      return Refused("a member event names each device it added or removed once, in order");
    }
  } else if (e.SubjectDeviceIDs) {
    // Tests presence, not content, so a present but empty list is refused as well.
    return Refused("only a member addition or removal names subject devices");
  }
  return {};
}

Error CheckOtherFields(const AuditEvent& e) {
  const std::string& t = e.Type;
  if (t == "profile_provenance_invalid") {
    if (!IsProfileKey(e.Field)) return Refused("a profile provenance event needs a profile key");
  } else if (!e.Field.empty()) {
    return Refused("only a profile provenance event names a field");
  }
  if (Among(kSealedTypes, t)) {
    if (!ValidId(e.SealedID) || !ValidClientId(e.ClientID)) {
      return Refused("a sealed event needs a sealed id and a client id");
    }
  } else if (t == kMCPCall) {
    // The client id is shared by sealed events and MCP calls, but a sealed id is not, so it must
    // be empty here.
    if (!e.SealedID.empty() || !ValidClientId(e.ClientID) || !Among(zvv1::kRelayTools, e.Tool) ||
        !Among(kOutcomes, e.Outcome)) {
      return Refused("an MCP call event needs a client id, a tool and an outcome");
    }
  } else if (!e.SealedID.empty() || !e.ClientID.empty()) {
    return Refused("only a sealed event names a sealed operation");
  }
  // Stands apart from the chain above because sealed types leave that chain in its first branch,
  // where a stray tool or outcome would go unnoticed.
  if (t != kMCPCall && (!e.Tool.empty() || !e.Outcome.empty())) {
    return Refused("only an MCP call event names a tool");
  }
  return {};
}

Error CheckAuthor(const AuditEvent& e) {
  if (!ValidId(e.DeviceID)) return Refused("malformed device id");
  // Zero is accepted, so an event whose time was never filled in passes this check.
  if (e.TS < 0 || e.TS > zvv1::kMaxSafeInt) return Refused("malformed timestamp");
  return {};
}

bool ValidOpaqueType(std::string_view t) {
  // The empty test must come before t[0] is read. A name such as "key_v2" passes, while "2key" and
  // "Key" fail on the first character.
  if (t.empty() || t.size() > kMaxOpaqueType || t[0] < 'a' || t[0] > 'z') return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The member of an event a text member names.
std::string* TextMember(AuditEvent& e, std::string_view name) {
  if (name == "item_id") return &e.ItemID;
  if (name == "subject_device_id") return &e.SubjectDeviceID;
  if (name == "account") return &e.Account;
  if (name == "role") return &e.Role;
  if (name == "previous_role") return &e.PreviousRole;
  if (name == "field") return &e.Field;
  if (name == "sealed_id") return &e.SealedID;
  if (name == "client_id") return &e.ClientID;
  if (name == "tool") return &e.Tool;
  // Every name other than the nine above lands in Outcome. A name added to kTextMembers therefore
  // needs its own branch here, or its text would overwrite the outcome.
  return &e.Outcome;
}

// The record an outbox row of kind "item" uploads: its body is the put
// body, the record's JSON form alone or {"record", "name_tag"}.
Result<zvv1::SignedRecord> OutboxRecord(std::string_view body) {
  auto v = zvv1::CJSONParse(body);
  if (!v.ok() || !v->is_object()) return ErrCorruptState();
  const zvv1::Value* rec = v->Find("record");
  auto parsed = zvv1::ParseRecord(rec ? *rec : *v);
  if (!parsed.ok()) return ErrCorruptState();
  return std::move(parsed).value();
}

}  // namespace

bool IsItemEventType(std::string_view type) { return Among(kItemTypes, type); }
bool IsMembershipEventType(std::string_view type) { return Among(kMembershipTypes, type); }
// Leaves out "mcp_call"; a caller that means the whole vocabulary has to test for it separately,
// as ParseAuditEvent does.
bool IsKnownAuditEventType(std::string_view type) {
  return IsItemEventType(type) || IsMembershipEventType(type) || Among(kSealedTypes, type);
}

bool ValidAuditAccount(std::string_view account) {
  return !account.empty() && strutil::ValidUTF8(account) &&
         zvv1::UTF16Length(account) <= kMaxAccountUnits;
}

bool ValidAuditSubjectDevices(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return true;
  if (ids->empty() || ids->size() > kMaxSubjectDevices) return false;
  for (size_t i = 0; i < ids->size(); ++i) {
    if (!ValidId((*ids)[i])) return false;
    // The strict comparison rejects disorder and duplicates in one pass: "a", "b" passes, while
    // "b", "a" and "a", "a" both fail.
    if (i > 0 && !((*ids)[i - 1] < (*ids)[i])) return false;
  }
  return true;
}

Error AuditEvent::Validate() const {
  ZV_TRY_STATUS(CheckItemFields(*this));
  ZV_TRY_STATUS(CheckMembershipFields(*this));
  ZV_TRY_STATUS(CheckOtherFields(*this));
  return CheckAuthor(*this);
}

zvv1::Object AuditEvent::JsonValue() const {
  // Returned before any typed field is looked at, so members that have no field in AuditEvent
  // survive re-encoding.
  if (opaque) return *opaque;
  zvv1::Object o{{"v", 1}, {"type", Type}, {"device_id", DeviceID}, {"ts", TS}};
  if (IsItemEventType(Type)) {
    o["item_id"] = ItemID;
    o["revision"] = Revision;
  }
  // The id is left out when empty because ParseAuditEvent refuses a text member that is present
  // but empty.
  if (Type == "sealed_applied" && !ItemID.empty()) o["item_id"] = ItemID;
  if (Among(kDeviceTypes, Type)) o["subject_device_id"] = SubjectDeviceID;
  if (Among(kMemberTypes, Type)) o["account"] = Account;
  if (Type == "member_add" || Type == "role_set") o["role"] = Role;
  if (Type == "role_set") o["previous_role"] = PreviousRole;
  if (Type == "member_add" || Type == "member_remove") {
    zvv1::Array ids;
    // An absent list is written as an empty array, not left out. ParseAuditEvent demands the
    // member on both types and reads an empty array back as absent, so a member_remove without
    // devices survives the round trip.
    if (SubjectDeviceIDs)
      for (const std::string& id : *SubjectDeviceIDs) ids.emplace_back(id);
    o["subject_device_ids"] = std::move(ids);
  }
  if (Type == "profile_provenance_invalid") o["field"] = Field;
  if (Among(kSealedTypes, Type)) {
    o["sealed_id"] = SealedID;
    o["client_id"] = ClientID;
  }
  if (Type == kMCPCall) {
    o["tool"] = Tool;
    o["outcome"] = Outcome;
    o["client_id"] = ClientID;
  }
  return o;
}

// Checks only the shape and the count; the form, order and uniqueness of the ids are left to
// Validate.
Result<std::optional<std::vector<std::string>>> ParseAuditSubjectDevices(const zvv1::Value& v) {
  if (!v.is_array() || v.as_array().size() > kMaxSubjectDevices) {
    return Refused("malformed subject_device_ids");
  }
  std::vector<std::string> out;
  for (const zvv1::Value& e : v.as_array()) {
    if (!e.is_string()) return Refused("malformed subject_device_ids");
    out.push_back(e.as_string());
  }
  // After this an empty array and no list look the same to Validate, which then accepts it on
  // member_remove and refuses it on member_add.
  if (out.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<AuditEvent> OpaqueAuditEvent(const zvv1::Object& obj, AuditEvent ev) {
  if (!ValidOpaqueType(ev.Type)) return Refused("unknown event type");
  if (!ValidId(ev.DeviceID)) return Refused("malformed device id");
  if (ev.TS < 0 || ev.TS > zvv1::kMaxSafeInt) return Refused("malformed timestamp");
  // Built afresh from the three common values, so the typed fields stay at their defaults and the
  // received object is the sole source for re-encoding.
  AuditEvent out;
  out.Type = std::move(ev.Type);
  out.DeviceID = std::move(ev.DeviceID);
  out.TS = ev.TS;
  out.opaque = obj;
  return out;
}

Result<AuditEvent> ParseAuditEvent(const zvv1::Object& obj) {
  const zvv1::Value& v = zvv1::Field(obj, "v");
  // Comes before the type is looked at, so an unfamiliar type is kept opaque only within version
  // 1; any other version is refused outright.
  if (!v.is_int() || v.as_int() != 1) return Refused("unknown event version");
  const zvv1::Value& type = zvv1::Field(obj, "type");
  const bool known =
      type.is_string() && (IsKnownAuditEventType(type.as_string()) || type.as_string() == kMCPCall);
  // Only a known type is held to the member list. Extra members on an unknown type are kept with
  // the object.
  if (known) {
    for (const auto& [name, _] : obj)
      if (!Among(kMembers, name)) return Refused("unknown field");
  }
  // A type that is not text made known false above, so it reaches this line and gets its own
  // detail.
  if (!type.is_string()) return Refused("missing event type");
  const zvv1::Value& device = zvv1::Field(obj, "device_id");
  if (!device.is_string()) return Refused("missing device id");
  const zvv1::Value& ts = zvv1::Field(obj, "ts");
  if (!ts.is_int()) return Refused("missing timestamp");

  AuditEvent ev;
  ev.Type = type.as_string();
  ev.DeviceID = device.as_string();
  ev.TS = ts.as_int();
  if (!known) return OpaqueAuditEvent(obj, std::move(ev));

  if (const zvv1::Value* r = obj.count("revision") ? &obj.find("revision")->second : nullptr) {
    // An explicit 0 must be caught here: once stored it would look like an absent revision, and a
    // "rekey" carrying "revision": 0 would pass Validate.
    if (!r->is_int() || r->as_int() == 0) return Refused("malformed revision");
    ev.Revision = r->as_int();
  }
  for (std::string_view name : kTextMembers) {
    auto it = obj.find(name);
    if (it == obj.end()) continue;
    // Empty text is refused for the same reason as revision 0: in the event it could not be told
    // from a missing member.
    if (!it->second.is_string() || it->second.as_string().empty()) {
      return Refused("malformed " + std::string(name));
    }
    *TextMember(ev, name) = it->second.as_string();
  }
  auto ids = obj.find("subject_device_ids");
  const bool takes_ids = ev.Type == "member_add" || ev.Type == "member_remove";
  if (!takes_ids && ids != obj.end()) return Refused("subject_device_ids on " + ev.Type);
  if (takes_ids) {
    // Validate accepts an absent list on member_remove, so a missing member has to be refused
    // here. An empty array is the way to say that there were no devices.
    if (ids == obj.end()) return Refused("missing subject_device_ids");
    ZV_ASSIGN_OR_RETURN(ev.SubjectDeviceIDs, ParseAuditSubjectDevices(ids->second));
  }
  ZV_TRY_STATUS(ev.Validate());
  return ev;
}

std::optional<std::map<int64_t, std::string>> HeldAppliedSnapshot(const Engine& e) {
  if (e.heldApplied.empty()) return std::nullopt;
  return e.heldApplied;
}

Result<std::vector<AuditEvent>> AppliedAuditEvents(
    const ctx::Context& ctx, Engine& e,
    const std::optional<std::map<int64_t, std::string>>& before) {
  std::vector<std::pair<int64_t, std::string>> landed;  // std::map: already ascending
  for (const auto& [seq, digest] : e.heldApplied) {
    if (before) {
      auto b = before->find(seq);
      // Position and digest must both match to count as old. With {5: a, 6: b} before and {5: a,
      // 6: c, 7: d} now, positions 6 and 7 have landed. Without a snapshot every held position
      // counts as landed.
      if (b != before->end() && b->second == digest) continue;
    }
    landed.emplace_back(seq, digest);
  }
  std::vector<AuditEvent> out;
  // Leaves before sync.db is read when the push landed nothing.
  if (landed.empty()) return out;

  // Rows are moved into this map inside the view and used after it has closed. If two item rows
  // share a digest, the later one replaces the earlier.
  std::map<std::string, syncstate::OutboxRow> by_digest;
  Error err = e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto rows, tx.PendingOutbox(ctx));
    for (auto& row : rows)
      if (row.Kind == "item") by_digest[row.RecordDigest] = std::move(row);
    return {};
  });
  if (err) return err;

  // Read once, so all events of one push carry the same time; their order in the result is what
  // keeps the log order.
  const int64_t now = e.NowMs();
  for (const auto& [seq, digest] : landed) {
    auto row = by_digest.find(digest);
    if (row == by_digest.end()) continue;
    // One unreadable body fails the whole call, and events already built for earlier positions are
    // not returned.
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, OutboxRecord(row->second.Body));
    AuditEvent ev;
    // Resolves is tested first, so a tombstone that also settles a conflict is reported as
    // conflict_settled, not as item_delete.
    ev.Type = !rec.Resolves.empty() ? "conflict_settled"
              : rec.Tombstone       ? "item_delete"
                                    : "item_put";
    ev.ItemID = rec.ItemID;
    // A record names the revision it was built on, and the event names the one it produced: base 4
    // gives 5, and base 0 gives 1, the lowest ValidRevision accepts.
    ev.Revision = rec.BaseRevision + 1;
    ev.DeviceID = e.cfg.DeviceID;
    ev.TS = now;
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace zv::secretsync
