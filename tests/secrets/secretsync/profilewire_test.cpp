/*
 * Checks the translation between the profile kept on this device and the profile carried in a
 * vault item. A slot table ties each wire key to a local member and does the reading and writing
 * of single fields. On the way out, a field is compared with a base profile to decide whether it
 * keeps its old stamp, gets a new one or is left out. On the way in, fields receive a local
 * origin, and local values that the vault cannot carry are kept. The last tests cover reading a
 * profile from a payload and carrying one over to another payload.
 */
#include "secrets/secretsync/profilewire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "secrets/zvv1/cjson.h"

namespace zv::secretsync {
namespace {

using M = secrets::ProfileMember;

const std::string kMe = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kOther = "BBBBBBBBBBBBBBBBBBBBBA";
// Milliseconds since the Unix epoch, the unit of the wire stamp "at".
constexpr int64_t kNow = 1'700'000'000'000;

// Leaves by and at unset, as the stamps on outgoing fields come from the arguments of
// WireProfileFromLocal or from the base.
secrets::ProfileField Text(std::string text, std::string origin) {
  secrets::ProfileField f;
  f.text = std::move(text);
  f.origin = std::move(origin);
  return f;
}
secrets::ProfileField List(std::vector<std::string> items, std::string origin) {
  secrets::ProfileField f;
  f.items = std::move(items);
  f.origin = std::move(origin);
  return f;
}

zvv1::ProfileField Wire(zvv1::ProfileValue v, std::string by, int64_t at,
                        std::string src = "local") {
  zvv1::ProfileField f;
  f.Value_ = std::move(v);
  f.By = std::move(by);
  f.At = at;
  f.Src = std::move(src);
  return f;
}

// Canonical JSON has a fixed key order, so profiles can be compared as plain strings; the expected
// texts below must list at, by, src and value in that order.
std::string JSON(const zvv1::Profile& p) { return zvv1::CJSONString(p.JSONValue()).value(); }

TEST(SyncProfileWire, TheSlotTableCoversTheProtocolKeysInOrder) {
  auto slots = ProfileSlots();
  const auto& keys = zvv1::ProfileKeys();
  ASSERT_EQ(slots.size(), keys.size());
  std::set<M> members;
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].key, keys[i].key);
    EXPECT_EQ(slots[i].list, keys[i].rule == zvv1::ProfileRule::List) << slots[i].key;
    EXPECT_EQ(slots[i].list, secrets::IsListMember(slots[i].member)) << slots[i].key;
    members.insert(slots[i].member);
  }
  // The set drops duplicates, so reaching the full member count proves that no local member lacks
  // a slot.
  EXPECT_EQ(members.size(), secrets::kProfileMembers);
  EXPECT_EQ(FindProfileSlot("usage_hosts")->member, M::kUsageHosts);
  // A lookup needs the whole key; a prefix of "usage_hosts" finds nothing.
  EXPECT_EQ(FindProfileSlot("usage"), nullptr);
}

TEST(SyncProfileWire, GetAndSetCarryValuesOriginsAndStamps) {
  secrets::Profile p;
  const ProfileSlot* tags = FindProfileSlot("tags");
  const ProfileSlot* owner = FindProfileSlot("owner");
  // The origin is passed separately and wins over the wire field's own src, which is "local" here.
  tags->set(p, "sync", Wire(std::vector<std::string>{"a", "b"}, kOther, 1'234));
  EXPECT_EQ(p[M::kTags]->items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p[M::kTags]->origin, "sync");
  EXPECT_EQ(p[M::kTags]->by, kOther);
  EXPECT_EQ(p[M::kTags]->at, secrets::Time(std::chrono::milliseconds(1'234)));
  // A wire value of the other kind leaves the field empty.
  owner->set(p, "local", Wire(std::vector<std::string>{"x"}, kOther, 1));
  EXPECT_EQ(p[M::kOwner]->text, "");
  EXPECT_TRUE(p[M::kOwner]->items.empty());

  auto got = tags->get(p);
  EXPECT_TRUE(got.present);
  EXPECT_EQ(got.origin, "sync");
  EXPECT_EQ(got.value, zvv1::ProfileValue(std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(FindProfileSlot("kind")->get(p).present);
  // A single text and a list holding that same text are different values.
  EXPECT_FALSE(ProfileValueEqual(std::string("a"), std::vector<std::string>{"a"}));
}

// The outcome depends on the value first and the origin second. An equal value takes over the base
// field whole, with its by, at and src. A different value is stamped with this device and the
// current time if its origin is local or import, and left out if it came from sync, since this
// device did not make that change.
TEST(SyncProfileWire, OnlyChangedFieldsOfThisDeviceAreStamped) {
  zvv1::Profile base;
  base.Fields["description"] = Wire(std::string("Stripe key"), kOther, 111, "import");
  base.Fields["projects"] = Wire(std::vector<std::string>{"a", "b"}, kOther, 111);
  base.Fields["provider"] = Wire(std::string("stripe"), kOther, 111);

  struct Case {
    std::string what;
    M member;
    secrets::ProfileField local;
    const zvv1::Profile* base;
    std::string want;  // the field's JSON, or "" when it is not sent
  };
  std::vector<Case> cases = {
      {"unchanged keeps the base stamp", M::kDescription, Text("Stripe key", "local"), &base,
       R"({"description":{"at":111,"by":"BBBBBBBBBBBBBBBBBBBBBA","src":"import","value":"Stripe key"}})"},
      {"changed local is stamped", M::kOwner, Text("infra", "local"), &base,
       R"({"owner":{"at":1700000000000,"by":"AAAAAAAAAAAAAAAAAAAAAA","src":"local","value":"infra"}})"},
      {"changed import keeps its source", M::kOwner, Text("infra", "import"), &base,
       R"({"owner":{"at":1700000000000,"by":"AAAAAAAAAAAAAAAAAAAAAA","src":"import","value":"infra"}})"},
      {"changed sync is not sent", M::kDescription, Text("Other text", "sync"), &base, ""},
      {"sync without a base is not sent", M::kProvider, Text("stripe", "sync"), nullptr, ""},
      {"an invalid local value is not sent", M::kRotateURL, Text("http://rotate", "local"), &base,
       ""},
      {"reordered list counts as changed", M::kProjects, List({"b", "a"}, "local"), &base,
       R"({"projects":{"at":1700000000000,"by":"AAAAAAAAAAAAAAAAAAAAAA","src":"local","value":["b","a"]}})"},
      {"reordered sync list is not sent", M::kProjects, List({"b", "a"}, "sync"), &base, ""},
  };
  for (const Case& c : cases) {
    // One member is set per case, so anything sent can only come from that field.
    secrets::Profile local;
    local[c.member] = c.local;
    zvv1::Profile sent = WireProfileFromLocal(c.base, kMe, kNow, local);
    // An empty result is mapped to "" by hand, so that "nothing sent" can be told apart from any
    // profile text.
    EXPECT_EQ(sent.Fields.empty() ? "" : JSON(sent), c.want) << c.what;
  }
}

TEST(SyncProfileWire, WireFieldsGetTheirOriginsHere) {
  zvv1::Profile wire;
  wire.Fields["owner"] = Wire(std::string("infra"), kMe, 5);
  wire.Fields["tags"] = Wire(std::vector<std::string>{"t"}, kOther, 6, "import");
  wire.Fields["kind"] = Wire(std::string("token"), kOther, 7);

  // Without an origin map, present fields become "sync", even tags, whose wire src is "import".
  // Keys missing on the wire stay unset.
  secrets::Profile all_sync = LocalProfileFromWire(wire, nullptr);
  EXPECT_EQ(all_sync[M::kOwner]->origin, "sync");
  EXPECT_EQ(all_sync[M::kTags]->origin, "sync");
  EXPECT_EQ(all_sync[M::kKind]->text, "token");
  EXPECT_FALSE(all_sync[M::kDescription]);

  // Only a recognised origin is taken from the map. The unknown "bogus" for tags and the missing
  // entry for kind both fall back to "sync", while the by stamp still comes from the wire.
  std::map<std::string, std::string> origins{{"owner", "local"}, {"tags", "bogus"}};
  secrets::Profile mine = LocalProfileFromWire(wire, &origins);
  EXPECT_EQ(mine[M::kOwner]->origin, "local");
  EXPECT_EQ(mine[M::kOwner]->by, kMe);
  EXPECT_EQ(mine[M::kTags]->origin, "sync");
  EXPECT_EQ(mine[M::kKind]->origin, "sync");
}

// The result starts from the head and takes back only local fields that could not be sent, here an
// http address and a text of 1025 characters. Without this, applying a head would erase values
// that the vault never had a chance to hold.
TEST(SyncProfileWire, LocalFieldsTheVaultCouldNeverCarrySurvive) {
  secrets::Profile local;
  secrets::ProfileField url = Text("http://rotate.example", "local");
  url.by = kMe;
  url.at = secrets::Time(std::chrono::milliseconds(99));
  local[M::kRotateURL] = url;
  local[M::kDescription] = Text(std::string(1025, 'd'), "import");
  // A valid field could have been synced, so its absence from the head means it was removed there
  // and it must not come back.
  local[M::kTags] = List({"valid"}, "local");
  local[M::kOwner] = Text("mine", "local");

  secrets::Profile head;
  head[M::kOwner] = Text("theirs", "sync");
  head[M::kKind] = Text("token", "sync");

  secrets::Profile kept = KeepUnsyncableFields(local, head);
  ASSERT_TRUE(kept[M::kRotateURL]);
  EXPECT_EQ(kept[M::kRotateURL]->text, "http://rotate.example");
  EXPECT_EQ(kept[M::kRotateURL]->origin, "local");
  EXPECT_EQ(kept[M::kRotateURL]->by, kMe);
  EXPECT_EQ(kept[M::kRotateURL]->at, url.at);
  ASSERT_TRUE(kept[M::kDescription]);
  EXPECT_EQ(kept[M::kDescription]->origin, "import");
  EXPECT_FALSE(kept[M::kTags]) << "a valid field the head lacks was removed there";
  EXPECT_EQ(kept[M::kOwner]->text, "theirs");
  EXPECT_EQ(kept[M::kKind]->text, "token");
}

// Three outcomes have to be kept apart: no profile at all, a profile that fails validation
// (present, with an error and no value), and a usable one. A deleted payload counts as having
// none.
TEST(SyncProfileWire, APayloadsProfileIsReadAndValidated) {
  zvv1::ItemPayload p;
  p.Name = "K";
  p.Sensitivity = "normal";
  PayloadProfileResult none = PayloadProfile(p);
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(none.profile);
  EXPECT_FALSE(none.invalid);

  p.Meta["profile"] = zvv1::Object{{"colour", Wire(std::string("x"), kMe, 1).JSONValue()}};
  PayloadProfileResult bad = PayloadProfile(p);
  EXPECT_TRUE(bad.present);
  EXPECT_FALSE(bad.profile);
  ASSERT_TRUE(bad.invalid);
  EXPECT_NE(bad.invalid.Message().find("profile has an unknown key"), std::string::npos);

  p.Meta["profile"] = zvv1::Object{{"owner", Wire(std::string("x"), kMe, 1).JSONValue()}};
  PayloadProfileResult good = PayloadProfile(p);
  ASSERT_TRUE(good.profile);
  EXPECT_EQ(std::get<std::string>(good.profile->Fields.at("owner").Value_), "x");

  zvv1::ItemPayload deleted;
  deleted.Deleted = true;
  EXPECT_FALSE(PayloadProfile(deleted).present);
}

// A field survives only if both sides hold an equal value, and then it takes the carried stamp.
// Here owner matches and ends with at 10 instead of 50; kind differs, tags exists only on the
// branch and provider only in the carried profile, so all three go.
TEST(SyncProfileWire, ACarriedProfileKeepsOnlyEqualFieldsWithTheCarriedStamps) {
  zvv1::ItemPayload branch;
  branch.Name = "K";
  branch.Sensitivity = "normal";
  branch.Meta["schema"] = "zolvane.secret/v1";
  zvv1::Profile own;
  own.Fields["owner"] = Wire(std::string("infra"), kOther, 50);
  own.Fields["kind"] = Wire(std::string("token"), kOther, 50);
  own.Fields["tags"] = Wire(std::vector<std::string>{"new"}, kOther, 50);
  branch.Meta["profile"] = own.JSONValue();

  zvv1::Profile carried;
  carried.Fields["owner"] = Wire(std::string("infra"), kMe, 10, "import");
  carried.Fields["kind"] = Wire(std::string("password"), kMe, 10);
  carried.Fields["provider"] = Wire(std::string("stripe"), kMe, 10);

  zvv1::ItemPayload out = WithCarriedProfile(branch, carried);
  EXPECT_EQ(zvv1::CJSONString(out.Meta.at("profile")).value(),
            R"({"owner":{"at":10,"by":"AAAAAAAAAAAAAAAAAAAAAA","src":"import","value":"infra"}})");
  EXPECT_EQ(out.Meta.at("schema"), zvv1::Value("zolvane.secret/v1"));
  EXPECT_EQ(branch.Meta.at("profile"), own.JSONValue()) << "the given payload is unchanged";

  // With nothing carried the profile becomes an empty object; the key itself stays in place.
  EXPECT_EQ(WithCarriedProfile(branch, zvv1::Profile{}).Meta.at("profile"),
            zvv1::Value(zvv1::Object{}));

  // A profile that cannot be read has no fields to compare, so the key is removed altogether. The
  // work is done on a copy, and the input still has its broken value afterwards.
  zvv1::ItemPayload invalid = branch;
  invalid.Meta["profile"] = "not an object";
  zvv1::ItemPayload stripped = WithCarriedProfile(invalid, carried);
  EXPECT_EQ(stripped.Meta.count("profile"), 0u);
  EXPECT_EQ(invalid.Meta.count("profile"), 1u);

  zvv1::ItemPayload deleted;
  // A deleted payload has no profile to adjust and must come out still marked as deleted.
  deleted.Deleted = true;
  EXPECT_TRUE(WithCarriedProfile(deleted, carried).Deleted);
}

}  // namespace
}  // namespace zv::secretsync
