/*
 * Checks which profile fields of a replayed head are kept, what origin is stored for each, and how
 * the result reaches the local secret. The fixture seals a record, runs it through
 * CheckReplayedProfile in a write transaction, then reads back the stored origins row, the audit
 * events and the result cached in the replay state. Successive checks share that cache, so a test
 * that wants the base read from the store clears it first. The last tests need no engine and pass
 * payloads and origins rows in directly.
 */
#include "secrets/secretsync/provenance.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "secrets/secretsync/sync_fixture.h"

namespace zv::secretsync {
namespace {

using namespace testfix;
using M = secrets::ProfileMember;
using Origins = std::map<std::string, std::string>;

constexpr int64_t kT1 = 1'700'000'001'000;
constexpr int64_t kT2 = 1'700'000'002'000;
constexpr int64_t kT3 = 1'700'000'003'000;

class SyncProvenance : public EngineTest {
 protected:
  // The context keeps pointers into the fixture, and the item id in r_ has to match the sealed
  // records.
  SyncProvenance() {
    pc_.vks = &vks_;
    pc_.deviceID = me_.id;
    pc_.nowMS = 1'800'000'000'000;
    pc_.audit = &audit_;
    r_.st.VaultID = kVault;
    r_.st.ItemID = kItem;
  }

  // A record of the item by author at ts on base, carrying profile.
  zvv1::SignedRecord Rec(const Device& author, int64_t base, int64_t ts,
                         const zvv1::Profile& profile) {
    RecordSpec s;
    s.item = kItem;
    s.base = base;
    s.ts = ts;
    return SealRecord(author, s, WithProfile(profile));
  }

  // Checks rec as the head at revision rev (base + 1) of r_, whose
  // previous head was prev (none: no previous head).
  void Check(const zvv1::SignedRecord& rec, const zvv1::SignedRecord* prev) {
    ItemSnapshot before;
    if (prev) {
      before.present = true;
      // A record becomes the revision after its base, so a head sealed on base 0 is revision 1.
      before.revision = prev->BaseRevision + 1;
      before.tombstone = prev->Tombstone;
      before.head = *prev;
    }
    // A dropped field or an invalid profile is a finding, not an error: the check must still
    // succeed, and its findings are read from the audit events and the stored row.
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) {
      return CheckReplayedProfile(Bg(), tx, pc_, r_, rec.BaseRevision + 1, before, rec);
    }));
  }

  std::optional<syncstate::ProfileOriginsRow> Stored() {
    std::optional<syncstate::ProfileOriginsRow> row;
    EXPECT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(row, LoadProfileOrigins(Bg(), tx, kItem));
      return {};
    }));
    return row;
  }

  // Renders an event as type, then :field if there is one, then @revision, for example
  // profile_invalid@2 or profile_provenance_invalid:tags@1. Reading empties the list, so a call
  // reports only what happened since the previous one.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const AuditEvent& e : audit_) {
      EXPECT_FALSE(e.Validate()) << e.Validate().Message();
      EXPECT_EQ(e.ItemID, kItem);
      EXPECT_EQ(e.DeviceID, me_.id);
      EXPECT_EQ(e.TS, pc_.nowMS);
      out.push_back(e.Type + (e.Field.empty() ? "" : ":" + e.Field) + "@" +
                    std::to_string(e.Revision));
    }
    audit_.clear();
    return out;
  }

  const std::string kItem = ID(0x41);
  // Only the key of epoch 1 is held; a record sealed under epoch 2 therefore cannot be opened.
  keystore::VaultKeys vks_{{1, kKeyE1}};
  std::vector<AuditEvent> audit_;
  ProvenanceContext pc_;
  // Carried from one Check to the next: prov holds the revision and filtered profile of the head
  // checked last, which serves as the base of the record after it.
  ItemReplay r_;
};

// A create has nothing to be compared with, so each field counts as set by this record and must
// carry the record author's id and the record's time. Here owner meets both, description names
// another device and tags is one millisecond late.
TEST_F(SyncProvenance, ACreateDropsFieldsStampedByAnotherDeviceOrAtAnotherTime) {
  zvv1::Profile p;
  p.Fields["owner"] = WireField(std::string("infra"), other_.id, kT1);
  p.Fields["description"] = WireField(std::string("stolen stamp"), me_.id, kT1);
  p.Fields["tags"] = WireField(std::vector<std::string>{"late"}, other_.id, kT1 + 1);
  Check(Rec(other_, 0, kT1, p), nullptr);

  EXPECT_EQ(Events(), (std::vector<std::string>{"profile_provenance_invalid:description@1",
                                                "profile_provenance_invalid:tags@1"}));
  auto row = Stored();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Revision, 1);
  EXPECT_EQ(row->Origins, (Origins{{"owner", "sync"}}));
  ASSERT_TRUE(r_.prov && r_.prov->profile);
  EXPECT_EQ(r_.prov->revision, 1);
  EXPECT_EQ(r_.prov->profile->Fields.size(), 1u);
  EXPECT_TRUE(r_.prov->profile->Fields.count("owner"));
}

// Equal values mean unchanged, and then the stamp must equal the one in the base. The re-stamped
// owner fails although its author and time fit the second record; kind is missing from the base
// and is judged as a change.
TEST_F(SyncProvenance, AnUnchangedFieldMustKeepTheBaseStamp) {
  zvv1::Profile p1;
  p1.Fields["owner"] = WireField(std::string("infra"), other_.id, kT1);
  zvv1::SignedRecord first = Rec(other_, 0, kT1, p1);
  Check(first, nullptr);

  zvv1::Profile p2;
  p2.Fields["owner"] = WireField(std::string("infra"), other_.id, kT2);  // re-stamped
  p2.Fields["kind"] = WireField(std::string("token"), other_.id, kT2);   // a real change
  Check(Rec(other_, 1, kT2, p2), &first);
  EXPECT_EQ(Events(), (std::vector<std::string>{"profile_provenance_invalid:owner@2"}));
  EXPECT_EQ(Stored()->Origins, (Origins{{"kind", "sync"}}));
  EXPECT_EQ(Stored()->Revision, 2);
}

TEST_F(SyncProvenance, ARecordOnAnUnknownBaseIsAcceptedWholeAsSync) {
  zvv1::Profile p;
  p.Fields["owner"] = WireField(std::string("infra"), me_.id, 5, "import");  // any stamp
  // Base 3 while this device's previous head is revision 1.
  zvv1::SignedRecord first = Rec(other_, 0, kT1, zvv1::Profile{});
  Check(first, nullptr);
  // This record becomes revision 4 on base 3, but the head held here is revision 1, so there is
  // nothing to compare its fields with. The stamped device and the source import do not count: the
  // origin is sync.
  Check(Rec(other_, 3, kT2, p), &first);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Stored()->Origins, (Origins{{"owner", "sync"}}));
  EXPECT_EQ(Stored()->Revision, 4);

  // Base above 0 for an item this device holds no head of.
  ItemReplay fresh;
  fresh.st.ItemID = kItem;
  r_ = fresh;
  Check(Rec(other_, 7, kT3, p), nullptr);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Stored()->Origins, (Origins{{"owner", "sync"}}));
}

// Walks owner through three heads: set by this device, local; carried unchanged by the other
// device, still local; changed there, sync.
TEST_F(SyncProvenance, AFieldThisDeviceSetStaysLocalUntilAnotherDeviceChangesIt) {
  zvv1::Profile mine;
  mine.Fields["owner"] = WireField(std::string("infra"), me_.id, kT1);
  zvv1::SignedRecord first = Rec(me_, 0, kT1, mine);
  Check(first, nullptr);
  EXPECT_EQ(Stored()->Origins, (Origins{{"owner", "local"}}));

  // A new pull, so the base is read from the store, not the cache.
  r_.prov.reset();
  // Copying the profile keeps owner's value and its kT1 stamp, so owner is unchanged and takes its
  // origin from the stored row even though other_ seals this record.
  zvv1::Profile theirs = mine;
  theirs.Fields["description"] = WireField(std::string("added"), other_.id, kT2);
  zvv1::SignedRecord second = Rec(other_, 1, kT2, theirs);
  Check(second, &first);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Stored()->Origins, (Origins{{"description", "sync"}, {"owner", "local"}}));

  r_.prov.reset();
  zvv1::Profile changed = theirs;
  changed.Fields["owner"] = WireField(std::string("platform"), other_.id, kT3);
  Check(Rec(other_, 2, kT3, changed), &second);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Stored()->Origins, (Origins{{"description", "sync"}, {"owner", "sync"}}));
}

TEST_F(SyncProvenance, TheSecondRecordOfAPageIsCheckedAgainstTheCachedFirst) {
  zvv1::Profile mine;
  mine.Fields["owner"] = WireField(std::string("infra"), me_.id, kT1);
  zvv1::SignedRecord first = Rec(me_, 0, kT1, mine);
  Check(first, nullptr);
  // Were the store read, no origins row would leave no base and "sync".
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) { return tx.DeleteProfileOrigins(Bg(), kItem); }));
  Check(Rec(other_, 1, kT2, mine), &first);
  EXPECT_EQ(Stored()->Origins, (Origins{{"owner", "local"}}));
}

TEST_F(SyncProvenance, AnInvalidProfileIsReportedAndForgotten) {
  zvv1::Profile ok;
  ok.Fields["owner"] = WireField(std::string("infra"), other_.id, kT1);
  zvv1::SignedRecord first = Rec(other_, 0, kT1, ok);
  Check(first, nullptr);
  ASSERT_TRUE(Stored());

  RecordSpec s;
  s.item = kItem;
  s.base = 1;
  s.ts = kT2;
  zvv1::ItemPayload bad = Live();
  bad.Meta["profile"] =
      zvv1::Object{{"colour", WireField(std::string("red"), other_.id, kT2).JSONValue()}};
  zvv1::SignedRecord second = SealRecord(other_, s, bad);
  Check(second, &first);
  EXPECT_EQ(Events(), (std::vector<std::string>{"profile_invalid@2"}));
  EXPECT_FALSE(Stored());
  // The cache moves on to revision 2 with no profile in it. This differs from the cached empty
  // profile a deletion leaves, which is a known base without fields.
  ASSERT_TRUE(r_.prov);
  EXPECT_EQ(r_.prov->revision, 2);
  EXPECT_FALSE(r_.prov->profile);

  // Applying such a head keeps the current local profile.
  HeadProfile head = HeadLocalProfile(bad, std::nullopt, 2);
  EXPECT_FALSE(head.present);
  secrets::Metadata current;
  current.Profile[M::kOwner] = secrets::ProfileField{.text = "mine", .origin = "local"};
  LocalSecret pulled;
  pulled.Value = "v";
  pulled.Meta.Ref = "API_KEY";
  LocalSecret applied = WithHeadProfile(&current, pulled, head);
  EXPECT_TRUE(applied.Meta.Profile.Equal(current.Profile));
}

TEST_F(SyncProvenance, DeletionsAndUnreadableHeadsDropTheStoredOrigins) {
  zvv1::Profile ok;
  ok.Fields["owner"] = WireField(std::string("infra"), other_.id, kT1);
  zvv1::SignedRecord first = Rec(other_, 0, kT1, ok);
  Check(first, nullptr);
  ASSERT_TRUE(Stored());

  RecordSpec s;
  s.item = kItem;
  s.base = 1;
  s.tombstone = true;
  zvv1::SignedRecord gone = SealRecord(other_, s, Deleted());
  Check(gone, &first);
  EXPECT_FALSE(Stored());
  // A deletion has no origins to store but is still a base: a known profile with no fields.
  ASSERT_TRUE(r_.prov && r_.prov->profile);
  EXPECT_TRUE(r_.prov->profile->Fields.empty());

  // A re-create on the deletion has an empty base: a field stamped by its
  // author at its time passes.
  zvv1::SignedRecord again = Rec(other_, 2, kT3, [&] {
    zvv1::Profile p;
    p.Fields["owner"] = WireField(std::string("infra"), other_.id, kT3);
    return p;
  }());
  // With the cache gone, the empty base has to come from the previous head being a tombstone, as
  // no origins row is left either.
  r_.prov.reset();
  Check(again, &gone);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Stored()->Origins, (Origins{{"owner", "sync"}}));

  // A head of an epoch whose key is not held.
  s.base = 3;
  s.tombstone = false;
  s.epoch = 2;
  // The payload cannot be read, so no field is judged: no event, no stored origins and no cached
  // profile, although the cache entry itself exists.
  Check(SealRecord(other_, s, WithProfile(ok), kKeyE2), &again);
  EXPECT_FALSE(Stored());
  EXPECT_FALSE(r_.prov->profile);
  EXPECT_TRUE(Events().empty());
}

TEST_F(SyncProvenance, TheRuleAsATable) {
  // Each case: the item's first head (revision 1) carries owner as
  // first_by/first_src, set by its author at kT1; the second record, by
  // second_author at kT2 on base second_base, carries owner as given.
  struct Case {
    std::string what;
    bool first_mine;  // the first head is this device's
    std::string value;
    bool second_mine;
    std::string by;  // "me", "other"
    int64_t at;
    std::string src;
    int64_t second_base;
    std::string want;  // the stored origin, or "dropped"
  };
  const int64_t T1 = kT1, T2 = kT2;
  // The value picks the rule: infra at T2 equals the base, needs the T1 stamp and is dropped,
  // while platform at T2 is a change by the author at its time and passes. A second_base of 4 does
  // not match the head at revision 1, so even a time of 5 is accepted.
  std::vector<Case> cases = {
      {"unchanged with the base stamp", false, "infra", false, "other", T1, "local", 1, "sync"},
      {"unchanged but re-stamped", false, "infra", false, "other", T2, "local", 1, "dropped"},
      {"changed by the author at its time", false, "platform", false, "other", T2, "local", 1,
       "sync"},
      {"changed under another device's id", false, "platform", false, "me", T2, "local", 1,
       "dropped"},
      {"changed at another time", false, "platform", false, "other", T2 - 1, "local", 1, "dropped"},
      {"changed here, imported", false, "platform", true, "me", T2, "import", 1, "import"},
      {"set here, unchanged elsewhere", true, "infra", false, "me", T1, "local", 1, "local"},
      {"set here, changed elsewhere", true, "platform", false, "other", T2, "local", 1, "sync"},
      {"an unknown base accepts any stamp", false, "platform", false, "me", 5, "import", 4, "sync"},
  };
  // Each case gets an item of its own, so a row stored by an earlier case cannot pass for its
  // result.
  int n = 0x60;
  for (const Case& c : cases) {
    ItemReplay r;
    r.st.ItemID = ID(n++);
    r_ = r;
    const Device& first_author = c.first_mine ? me_ : other_;
    zvv1::Profile p1;
    p1.Fields["owner"] = WireField(std::string("infra"), first_author.id, kT1);
    RecordSpec s;
    s.item = r.st.ItemID;
    s.ts = kT1;
    zvv1::SignedRecord first = SealRecord(first_author, s, WithProfile(p1));
    Check(first, nullptr);
    r_.prov.reset();  // read the base from the store, as a later pull does

    zvv1::Profile p2;
    p2.Fields["owner"] = WireField(c.value, c.by == "me" ? me_.id : other_.id, c.at, c.src);
    s.base = c.second_base;
    s.ts = kT2;
    Check(SealRecord(c.second_mine ? me_ : other_, s, WithProfile(p2)), &first);

    std::optional<syncstate::ProfileOriginsRow> row;
    ASSERT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(row, LoadProfileOrigins(Bg(), tx, s.item));
      return {};
    }));
    // A row is stored even if its only field was dropped; it then holds no origins, which the next
    // check reads as dropped.
    ASSERT_TRUE(row) << c.what;
    auto o = row->Origins.find("owner");
    EXPECT_EQ(o == row->Origins.end() ? "dropped" : o->second, c.want) << c.what;
    bool reported = false;
    // Events is not used here because it expects its events to be about kItem.
    for (const AuditEvent& e : audit_) {
      if (e.ItemID == s.item && e.Type == "profile_provenance_invalid" && e.Field == "owner" &&
          e.Revision == c.second_base + 1) {
        reported = true;
      }
    }
    EXPECT_EQ(reported, c.want == "dropped") << c.what;
    audit_.clear();
  }
}

// The row counts only for the revision it was stored at. At revision 4 it matches and acts as a
// filter: owner keeps its local origin and tags, not listed, is left out. At revision 5 it is
// stale, so both fields of the payload come through as sync.
TEST(SyncHeadProfile, StoredOriginsDecideWhatIsAppliedAndHow) {
  Device me = MakeDevice(1), other = MakeDevice(2);
  zvv1::Profile wire;
  wire.Fields["owner"] = WireField(std::string("infra"), me.id, 10);
  wire.Fields["tags"] = WireField(std::vector<std::string>{"a"}, other.id, 11);
  zvv1::ItemPayload p = WithProfile(wire);

  syncstate::ProfileOriginsRow row{ID(0x41), 4, {{"owner", "local"}}};
  HeadProfile at4 = HeadLocalProfile(p, row, 4);
  ASSERT_TRUE(at4.present);
  EXPECT_EQ(at4.profile[M::kOwner]->origin, "local");
  EXPECT_FALSE(at4.profile[M::kTags]) << "a field the check dropped stays dropped";

  HeadProfile at5 = HeadLocalProfile(p, row, 5);
  ASSERT_TRUE(at5.present);
  EXPECT_EQ(at5.profile[M::kOwner]->origin, "sync");
  EXPECT_EQ(at5.profile[M::kTags]->origin, "sync");

  // No profile in the payload and a profile without fields are different results: the first leaves
  // the local profile alone, the second is a real, empty profile.
  EXPECT_FALSE(HeadLocalProfile(Live(), std::nullopt, 1).present);
  HeadProfile empty = HeadLocalProfile(WithProfile(zvv1::Profile{}), std::nullopt, 1);
  EXPECT_TRUE(empty.present);
  EXPECT_TRUE(empty.profile.IsZero());
}

// The head decides what the merged profile holds, with two exceptions: a head field quoting the
// secret's value is left out, and a local field that could not have been synced is kept.
TEST(SyncHeadProfile, ThePulledSecretGetsTheHeadProfileWithoutItsValue) {
  const std::string value = "sk_live_123456789";
  secrets::Metadata current;
  current.Profile[M::kDescription] =
      secrets::ProfileField{.text = std::string(1025, 'd'), .origin = "local"};
  current.Profile[M::kTags] = secrets::ProfileField{.items = {"valid"}, .origin = "local"};

  HeadProfile head;
  head.present = true;
  head.profile[M::kOwner] = secrets::ProfileField{.text = "infra", .origin = "sync"};
  head.profile[M::kWhenToUse] =
      secrets::ProfileField{.text = "use " + value + " for billing", .origin = "sync"};

  LocalSecret pulled;
  pulled.Value = value;
  pulled.Meta.Ref = "STRIPE";
  LocalSecret out = WithHeadProfile(&current, pulled, head);
  EXPECT_EQ(out.Meta.Ref, "STRIPE");
  EXPECT_EQ(out.Value, value);
  EXPECT_EQ(out.Meta.Profile[M::kOwner]->text, "infra");
  EXPECT_FALSE(out.Meta.Profile[M::kWhenToUse]) << "a field holding the value is not stored";
  ASSERT_TRUE(out.Meta.Profile[M::kDescription]) << "too long ever to sync: kept";
  EXPECT_FALSE(out.Meta.Profile[M::kTags]) << "valid and absent from the head: removed there";

  // A value under 8 bytes removes nothing; a secret new here starts empty.
  pulled.Value = "short";
  head.profile[M::kWhenToUse] = secrets::ProfileField{.text = "the short one", .origin = "sync"};
  LocalSecret fresh = WithHeadProfile(nullptr, pulled, head);
  EXPECT_TRUE(fresh.Meta.Profile[M::kWhenToUse]);
  EXPECT_FALSE(fresh.Meta.Profile[M::kDescription]);
}

// BaseProfileFor gives the profile a new record is compared with. It has none for a missing,
// deleted or invalid payload; otherwise it is the payload's profile, reduced to the fields listed
// in the origins row if that row is of the same revision.
TEST(SyncHeadProfile, TheBaseOfANewRecord) {
  Device other = MakeDevice(2);
  zvv1::Profile wire;
  wire.Fields["owner"] = WireField(std::string("infra"), other.id, 10);
  wire.Fields["kind"] = WireField(std::string("token"), other.id, 10);
  zvv1::ItemPayload p = WithProfile(wire);
  syncstate::ProfileOriginsRow row{ID(0x41), 3, {{"owner", "sync"}}};

  auto keys = [](const std::optional<zvv1::Profile>& b) {
    if (!b) return std::string("none");
    std::string out;
    for (const auto& [k, _] : b->Fields) out += k + ";";
    return out;
  };
  zvv1::ItemPayload deleted = Deleted();
  zvv1::ItemPayload invalid = Live();
  invalid.Meta["profile"] = 5;
  EXPECT_EQ(keys(BaseProfileFor(nullptr, row, 3)), "none");
  EXPECT_EQ(keys(BaseProfileFor(&deleted, row, 3)), "none");
  EXPECT_EQ(keys(BaseProfileFor(&invalid, row, 3)), "none");
  EXPECT_EQ(keys(BaseProfileFor(&p, std::nullopt, 3)), "kind;owner;");
  EXPECT_EQ(keys(BaseProfileFor(&p, row, 4)), "kind;owner;");
  // The row of revision 3 does not list kind, so the check dropped it and it is no part of the
  // base.
  EXPECT_EQ(keys(BaseProfileFor(&p, row, 3)), "owner;");
}

}  // namespace
}  // namespace zv::secretsync
