/*
 * Checks the rules for audit events: which fields a type must or must not carry, the JSON form,
 * strict reading, and the events derived from uploads that landed. Valid builds a correct event
 * for a type; the tables then spoil it and compare the refusal that Detail extracts. Writing and
 * reading differ: Validate refuses a type outside the vocabulary, while ParseAuditEvent keeps a
 * well-formed one whole. The last two tests run on an engine fixture: they queue uploads in the
 * outbox, fill heldApplied by hand and look at what AppliedAuditEvents makes of the difference to
 * an earlier snapshot.
 */
#include "secrets/secretsync/auditevent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/sync_fixture.h"
#include "secrets/zvv1/cjson.h"

namespace zv::secretsync {
namespace {

using namespace testfix;

// Must match the start of the library's refusal text exactly. If that text changes, Detail returns
// strings beginning with "other: " and the cases that expect a refusal fail.
const std::string kRefusal =
    "secretsync: the vault audit stream holds an entry this device cannot accept; nothing was "
    "appended: ";

// "" when err is none; else its detail after the refusal's text.
std::string Detail(const Error& err) {
  if (!err) return "";
  EXPECT_TRUE(errors::Is(err, ErrAuditRefused())) << err.Message();
  const std::string& m = err.Message();
  return m.rfind(kRefusal, 0) == 0 ? m.substr(kRefusal.size()) : "other: " + m;
}

// A valid event of each type.
AuditEvent Valid(const std::string& type) {
  AuditEvent e;
  e.Type = type;
  e.DeviceID = ID(1);
  e.TS = 1'700'000'000'000;
  // Item events share the two required fields. The types without a line of their own below, such
  // as rekey, need just the device and the time.
  if (IsItemEventType(type)) {
    e.ItemID = ID(2);
    e.Revision = 3;
  }
  if (type == "profile_provenance_invalid") e.Field = "owner";
  if (type == "device_add" || type == "device_remove") e.SubjectDeviceID = ID(4);
  if (type == "member_add" || type == "role_set" || type == "member_remove")
    e.Account = "ada@example.com";
  if (type == "member_add" || type == "role_set") e.Role = "editor";
  if (type == "role_set") e.PreviousRole = "reader";
  // The ids must be in ascending order without repeats. member_remove leaves the optional list
  // unset, which is valid for it, whereas an unset list on member_add is refused.
  if (type == "member_add") e.SubjectDeviceIDs = std::vector<std::string>{ID(4), ID(5)};
  if (type == "sealed_applied" || type == "sealed_refused") {
    e.SealedID = ID(6);
    e.ClientID = "claude-code";
  }
  if (type == "mcp_call") {
    e.ClientID = "claude-code";
    e.Tool = "describe";
    e.Outcome = "ok";
  }
  return e;
}

// Written out by hand. A type added to the library is not covered until it is listed here and
// Valid knows its required fields.
const std::vector<std::string> kTypes = {"item_put",
                                         "item_delete",
                                         "conflict_settled",
                                         "profile_invalid",
                                         "profile_provenance_invalid",
                                         "device_add",
                                         "device_remove",
                                         "rekey",
                                         "recover",
                                         "recovery_rotate",
                                         "member_add",
                                         "role_set",
                                         "member_remove",
                                         "sealed_applied",
                                         "sealed_refused",
                                         "mcp_call"};

TEST(SyncAuditEvent, EveryTypeOfTheVocabularyValidatesAndReadsBack) {
  for (const std::string& t : kTypes) {
    AuditEvent e = Valid(t);
    EXPECT_EQ(Detail(e.Validate()), "") << t;
    auto back = ParseAuditEvent(e.JsonValue());
    ASSERT_TRUE(back.ok()) << t << ": " << back.error().Message();
    // Compares the canonical JSON of both events, so a field lost or altered in reading shows up
    // as a different string.
    EXPECT_EQ(zvv1::CJSONString(back->JsonValue()).value(),
              zvv1::CJSONString(e.JsonValue()).value())
        << t;
    // A known type must be read into its fields, not carried along as an unknown one.
    EXPECT_FALSE(back->opaque) << t;
  }
}

TEST(SyncAuditEvent, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    std::string type;
    std::function<void(AuditEvent&)> change;
    std::string want;
  };
  // Each case starts from a valid event and changes it, so the text names the rule that change
  // broke; an empty text means that the event is still valid. Cases on both sides of a limit come
  // in pairs, such as a revision of kMaxSafeInt, which passes, and one more, which does not.
  std::vector<Case> cases = {
      {"item_put", [](auto& e) { e.Revision = 0; },
       "an item event needs an item id and a revision"},
      {"item_put", [](auto& e) { e.Revision = zvv1::kMaxSafeInt; }, ""},
      {"item_put", [](auto& e) { e.Revision = zvv1::kMaxSafeInt + 1; },
       "an item event needs an item id and a revision"},
      {"item_delete", [](auto& e) { e.ItemID = "short"; },
       "an item event needs an item id and a revision"},
      {"rekey", [](auto& e) { e.Revision = 1; }, "a membership event names no item"},
      {"sealed_applied", [](auto& e) { e.ItemID = ""; }, ""},
      {"sealed_applied", [](auto& e) { e.ItemID = ID(9); }, ""},
      {"sealed_applied", [](auto& e) { e.Revision = 2; },
       "an applied sealed operation names at most the item it wrote"},
      {"sealed_refused", [](auto& e) { e.ItemID = ID(9); },
       "a refused sealed operation names no item"},
      {"mcp_call", [](auto& e) { e.ItemID = ID(9); }, "an MCP call event names no item"},
      {"Item_put", [](auto&) {}, "unknown event type"},
      {"device_add", [](auto& e) { e.SubjectDeviceID = ""; },
       "a device event needs the device it added or removed"},
      {"rekey", [](auto& e) { e.SubjectDeviceID = ID(4); },
       "only a device event names a subject device"},
      {"device_add", [](auto& e) { e.Account = "ada"; }, "only a member event names an account"},
      {"member_remove", [](auto& e) { e.Account = ""; },
       "a member event needs the account it changed"},
      {"member_remove", [](auto& e) { e.Account = std::string(128 * 2, 'a'); }, ""},
      {"member_remove",
       [](auto& e) {
         e.Account = "";
         // Each emoji is one code point, four bytes in UTF-8 and two units in UTF-16. 128 of them
         // make 256 units and pass, like the 256 plain letters above, although they take 512
         // bytes.
         for (int i = 0; i < 128; ++i) e.Account += "\U0001F600";
       },
       ""},
      {"member_remove",
       [](auto& e) {
         e.Account = "";
         // 258 UTF-16 units in 129 code points. The refusal shows that length is counted neither
         // in code points nor in bytes, but as UTF-16 units.
         for (int i = 0; i < 129; ++i) e.Account += "\U0001F600";
       },
       "a member event needs the account it changed"},
      {"member_add", [](auto& e) { e.Role = "admin"; },
       "a member addition or role change needs the new role"},
      {"member_remove", [](auto& e) { e.Role = "owner"; },
       "only a member addition or role change names a role"},
      {"role_set", [](auto& e) { e.PreviousRole = ""; }, "a role change needs the previous role"},
      {"member_add", [](auto& e) { e.PreviousRole = "owner"; },
       "only a role change names a previous role"},
      {"member_add", [](auto& e) { e.SubjectDeviceIDs.reset(); },
       "a member event names each device it added or removed once, in order"},
      {"member_add", [](auto& e) { e.SubjectDeviceIDs = std::vector<std::string>{}; },
       "a member event names each device it added or removed once, in order"},
      {"member_add",
       [](auto& e) {
         // Both devices are valid and distinct; the order alone is wrong.
         e.SubjectDeviceIDs = std::vector<std::string>{ID(5), ID(4)};
       },
       "a member event names each device it added or removed once, in order"},
      {"member_add",
       [](auto& e) {
         // A repeated id breaks the strict ascending order as well.
         e.SubjectDeviceIDs = std::vector<std::string>{ID(4), ID(4)};
       },
       "a member event names each device it added or removed once, in order"},
      {"member_remove", [](auto& e) { e.SubjectDeviceIDs.reset(); }, ""},
      {"role_set", [](auto& e) { e.SubjectDeviceIDs = std::vector<std::string>{}; },
       "only a member addition or removal names subject devices"},
      {"profile_provenance_invalid", [](auto& e) { e.Field = "colour"; },
       "a profile provenance event needs a profile key"},
      {"profile_invalid", [](auto& e) { e.Field = "owner"; },
       "only a profile provenance event names a field"},
      {"sealed_refused", [](auto& e) { e.ClientID = "a\tb"; },
       "a sealed event needs a sealed id and a client id"},
      {"sealed_refused", [](auto& e) { e.ClientID = std::string(257, 'c'); },
       "a sealed event needs a sealed id and a client id"},
      {"sealed_refused", [](auto& e) { e.ClientID = std::string(256, '~'); }, ""},
      {"sealed_applied", [](auto& e) { e.SealedID = ""; },
       "a sealed event needs a sealed id and a client id"},
      {"mcp_call", [](auto& e) { e.SealedID = ID(6); },
       "an MCP call event needs a client id, a tool and an outcome"},
      {"mcp_call", [](auto& e) { e.Tool = "exec"; },
       "an MCP call event needs a client id, a tool and an outcome"},
      {"mcp_call", [](auto& e) { e.Outcome = "expired"; },
       "an MCP call event needs a client id, a tool and an outcome"},
      {"item_put", [](auto& e) { e.ClientID = "x"; },
       "only a sealed event names a sealed operation"},
      {"sealed_applied", [](auto& e) { e.Tool = "run"; }, "only an MCP call event names a tool"},
      {"rekey", [](auto& e) { e.Outcome = "ok"; }, "only an MCP call event names a tool"},
      {"rekey", [](auto& e) { e.DeviceID = ""; }, "malformed device id"},
      {"rekey", [](auto& e) { e.TS = -1; }, "malformed timestamp"},
      {"rekey", [](auto& e) { e.TS = zvv1::kMaxSafeInt + 1; }, "malformed timestamp"},
      {"rekey", [](auto& e) { e.TS = 0; }, ""},
  };
  for (const Case& c : cases) {
    AuditEvent e = Valid(c.type);
    // Works on a fresh event each time, so no change carries over to the next case.
    c.change(e);
    EXPECT_EQ(Detail(e.Validate()), c.want) << c.type << " / " << c.want;
  }
}

// The comparison is on the whole string, so an extra member fails as surely as a missing one. Keys
// come out sorted.
TEST(SyncAuditEvent, TheJSONFormWritesExactlyTheMembersOfTheType) {
  AuditEvent removal = Valid("member_remove");
  // The list was left unset in the event, yet the JSON has it as an empty array: a removal always
  // writes this member.
  EXPECT_EQ(zvv1::CJSONString(removal.JsonValue()).value(),
            R"({"account":"ada@example.com","device_id":")" + ID(1) +
                R"(","subject_device_ids":[],"ts":1700000000000,"type":"member_remove","v":1})");
  AuditEvent applied = Valid("sealed_applied");
  // For sealed_applied the item is optional. It is left out when empty, not written as an empty
  // string, because reading refuses an empty value where a field may be absent.
  EXPECT_EQ(applied.JsonValue().count("item_id"), 0u);
  applied.ItemID = ID(2);
  EXPECT_EQ(applied.JsonValue().at("item_id"), zvv1::Value(ID(2)));
  AuditEvent call = Valid("mcp_call");
  EXPECT_EQ(
      zvv1::CJSONString(call.JsonValue()).value(),
      R"({"client_id":"claude-code","device_id":")" + ID(1) +
          R"(","outcome":"ok","tool":"describe","ts":1700000000000,"type":"mcp_call","v":1})");
}

TEST(SyncAuditEvent, ReadingIsStrictForKnownTypesAndKeepsUnknownOnesWhole) {
  const std::string dev = ID(1), item = ID(2);
  // n distinct ids in ascending order (257 repeats one; the count is
  // refused before the order is looked at).
  auto ids = [](int n) {
    std::vector<std::string> list;
    for (int i = 0; i < n; ++i) list.push_back(ID(i));
    // ID(i) need not grow with i as text, while the event rules ask for ascending ids, so the list
    // is sorted before it is written.
    std::sort(list.begin(), list.end());
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i)
      out += std::string(i ? "," : "") + "\"" + list[i] + "\"";
    return out + "]";
  };
  struct Case {
    std::string json;
    std::string want;  // "" when it reads
  };
  // The opening members shared by most cases. It ends in a comma, so a case must go on with at
  // least one more member.
  const std::string head = R"("device_id":")" + dev + R"(","ts":5,)";
  // Reading is stricter than the field rules alone. An empty account on rekey is refused although
  // leaving it out is fine, and an empty subject list passes on member_remove but not on other
  // types. Up to 256 subject devices are read. An unknown type needs a lower-case name that starts
  // with a letter and has at most 64 characters, and its device id is still checked.
  std::vector<Case> cases = {
      {"{" + head + R"("type":"item_put","item_id":")" + item + R"(","revision":1,"v":1})", ""},
      {"{" + head + R"("type":"item_put","item_id":")" + item + R"(","revision":1,"v":2})",
       "unknown event version"},
      {"{" + head + R"("type":"item_put","item_id":")" + item + R"(","revision":1})",
       "unknown event version"},
      {"{" + head + R"("type":"item_put","item_id":")" + item + R"(","revision":1,"v":1,"note":1})",
       "unknown field"},
      {R"({"device_id":")" + dev + R"(","ts":5,"type":7,"v":1})", "missing event type"},
      {R"({"ts":5,"type":"rekey","v":1})", "missing device id"},
      {R"({"device_id":")" + dev + R"(","ts":"5","type":"rekey","v":1})", "missing timestamp"},
      {"{" + head + R"("type":"item_put","item_id":")" + item + R"(","revision":0,"v":1})",
       "malformed revision"},
      {"{" + head + R"("type":"rekey","v":1})", ""},
      {"{" + head + R"("type":"rekey","account":"","v":1})", "malformed account"},
      {"{" + head + R"("type":"rekey","item_id":3,"v":1})", "malformed item_id"},
      {"{" + head + R"("type":"rekey","subject_device_ids":[],"v":1})",
       "subject_device_ids on rekey"},
      {"{" + head + R"("type":"member_add","account":"a","role":"owner","v":1})",
       "missing subject_device_ids"},
      {"{" + head +
           R"("type":"member_add","account":"a","role":"owner","subject_device_ids":[],"v":1})",
       "a member event names each device it added or removed once, in order"},
      {"{" + head + R"("type":"member_remove","account":"a","subject_device_ids":[],"v":1})", ""},
      {"{" + head + R"("type":"member_remove","account":"a","subject_device_ids":[1],"v":1})",
       "malformed subject_device_ids"},
      {"{" + head + R"("type":"member_remove","account":"a","subject_device_ids":)" + ids(256) +
           R"(,"v":1})",
       ""},
      {"{" + head + R"("type":"member_remove","account":"a","subject_device_ids":)" + ids(257) +
           R"(,"v":1})",
       "malformed subject_device_ids"},
      {"{" + head + R"("type":"device_add","subject_device_id":")" + dev +
           R"(","account":"a","v":1})",
       "only a member event names an account"},
      // Outside the vocabulary: kept whole when well formed.
      {"{" + head + R"("type":"quota_note","note":{"x":[1]},"v":1})", ""},
      {"{" + head + R"("type":"Quota","v":1})", "unknown event type"},
      {"{" + head + R"("type":")" + std::string(65, 'q') + R"(","v":1})", "unknown event type"},
      {"{" + head + R"("type":")" + std::string(64, 'q') + R"(","v":1})", ""},
      {"{" + head + R"("type":"9lives","v":1})", "unknown event type"},
      {R"({"device_id":"nope","ts":5,"type":"quota_note","v":1})", "malformed device id"},
  };
  for (const Case& c : cases) {
    auto v = zvv1::ParseJSON(c.json);
    // The text itself must be valid JSON, so that a refusal below comes from the event rules.
    ASSERT_TRUE(v.ok()) << c.json;
    auto e = ParseAuditEvent(v->as_object());
    EXPECT_EQ(e.ok() ? "" : Detail(e.error()), c.want) << c.json;
  }
  // An unset list and an empty one are different things here: the first is acceptable, the second
  // is not.
  EXPECT_TRUE(ValidAuditSubjectDevices(std::nullopt));
  EXPECT_FALSE(ValidAuditSubjectDevices(std::vector<std::string>{}));

  auto kept = zvv1::ParseJSON("{" + head + R"("type":"quota_note","note":{"x":[1]},"v":1})");
  auto opaque = ParseAuditEvent(kept->as_object());
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->Type, "quota_note");
  EXPECT_EQ(opaque->DeviceID, dev);
  EXPECT_EQ(opaque->TS, 5);
  // The member "note" is foreign to this code, yet it must survive reading and writing unchanged.
  EXPECT_EQ(zvv1::Value(opaque->JsonValue()), *kept);
  // A newer device may write types this one does not know, so they can be read, but this device
  // may not produce them.
  EXPECT_FALSE(opaque->Validate().ok()) << "a producer can never queue an unknown type";
}

class SyncAppliedAudit : public EngineTest {
 protected:
  // Queues the upload of rec as an outbox row of kind "item".
  std::string Enqueue(const zvv1::SignedRecord& rec) {
    // The digest ties a landed position to its row: heldApplied maps a position to a digest, and
    // the outbox row with that digest supplies the record the event describes.
    std::string digest = zvv1::RecordDigest(rec).value();
    syncstate::OutboxRow row;
    row.Kind = "item";
    row.ItemID = rec.ItemID;
    row.Method = "PUT";
    row.Path = "/v1/vaults/" + kVault + "/items/" + rec.ItemID;
    row.Body = zvv1::CJSONString(rec.JSONValue()).value();
    // A random suffix keeps the keys of several queued uploads apart.
    row.IdempotencyKey = "item." + zvv1::RandomID();
    row.RecordDigest = digest;
    row.CreatedAtMS = 1;
    EXPECT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
      auto id = tx.EnqueueOutbox(Bg(), row);
      return id.ok() ? Error() : id.error();
    }));
    return digest;
  }
};

// The snapshot holds positions 3 and 9. Afterwards 5 and 7 are new and 9 has another digest, so
// these three give events, in order of position: b at 5, c at 7 and a at 9. Position 3 is
// unchanged and gives none, although it carries the same digest as 9.
TEST_F(SyncAppliedAudit, OnlyThePositionsThisPushLandedAreAudited) {
  // With nothing held there is no snapshot at all, which the event derivation accepts as an empty
  // starting point.
  EXPECT_FALSE(HeldAppliedSnapshot(engine_));
  RecordSpec a, b, c;
  a.item = ID(0x41);
  b.item = ID(0x42);
  // The event names the revision the upload created, one above its base: 4 becomes 5 for b and 1
  // becomes 2 for c, while a, with no base set, gets 1.
  b.base = 4;
  b.tombstone = true;
  c.item = ID(0x43);
  c.base = 1;
  c.tombstone = true;
  // A record that resolves a conflict is reported as conflict_settled even though it is also a
  // deletion like b.
  c.resolves = {ID(0x70)};
  std::string da = Enqueue(SealRecord(me_, a, Live()));
  std::string db = Enqueue(SealRecord(me_, b, Deleted()));
  std::string dc = Enqueue(SealRecord(me_, c, Deleted()));

  engine_.heldApplied[3] = da;
  engine_.heldApplied[9] = Digest(9);  // its row is gone: no event
  auto before = HeldAppliedSnapshot(engine_);
  ASSERT_TRUE(before);
  // Entered before position 5, to show that the events do not follow the order of insertion.
  engine_.heldApplied[7] = dc;
  engine_.heldApplied[5] = db;
  engine_.heldApplied[9] = da;  // the digest at a held position changed

  auto events = AppliedAuditEvents(Bg(), engine_, before);
  ASSERT_TRUE(events.ok()) << events.error().Message();
  std::vector<std::string> got;
  for (const AuditEvent& e : *events) {
    EXPECT_FALSE(e.Validate()) << e.Validate().Message();
    EXPECT_EQ(e.DeviceID, me_.id);
    EXPECT_EQ(e.TS, NowMS());
    got.push_back(e.Type + " " + e.ItemID + " " + std::to_string(e.Revision));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"item_delete " + b.item + " 5",
                                           "conflict_settled " + c.item + " 2",
                                           "item_put " + a.item + " 1"}));

  // A snapshot taken now equals the current state, so there is no difference to report.
  auto none = AppliedAuditEvents(Bg(), engine_, HeldAppliedSnapshot(engine_));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A landed digest without a row is passed over, but a row that is there and can't be read is an
// error: skipping it would drop an event without notice.
TEST_F(SyncAppliedAudit, AnOutboxBodyThatIsNoRecordIsCorruptState) {
  syncstate::OutboxRow row;
  row.Kind = "item";
  row.ItemID = ID(0x41);
  row.Method = "PUT";
  row.Path = "/v1/vaults/" + kVault + "/items/" + row.ItemID;
  // Valid JSON of the wrong shape, so the failure comes from reading the record and not from
  // parsing the text.
  row.Body = R"({"record":{"v":1}})";
  row.IdempotencyKey = "item." + zvv1::RandomID();
  row.RecordDigest = Digest(3);
  row.CreatedAtMS = 1;
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
    auto id = tx.EnqueueOutbox(Bg(), row);
    return id.ok() ? Error() : id.error();
  }));
  engine_.heldApplied[1] = Digest(3);
  // Without an earlier snapshot each held position counts as new, so position 1 is looked up and
  // its row is read.
  auto events = AppliedAuditEvents(Bg(), engine_, std::nullopt);
  ASSERT_FALSE(events.ok());
  EXPECT_TRUE(errors::Is(events.error(), ErrCorruptState()));
}

}  // namespace
}  // namespace zv::secretsync
