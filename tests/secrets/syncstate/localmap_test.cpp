/*
 * Checks the keyed fingerprints of names, values and metadata, then the table that links a name's
 * MAC to an item id. The MAC tests call the functions directly and need no store; they pin exact
 * outputs, because a MAC already stored would stop matching if the way its input is framed
 * changed. The table tests use filler MACs from Mac, since the table checks only the form of a MAC
 * and not which key made it. Each of them starts with an empty table.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "secrets/syncstate/macs.h"

namespace zv::syncstate {
namespace {

using namespace testfix;
// A fixed 32-byte key with the bytes 0 to 31. The known answers below hold for this key alone.
std::string Key() {
  std::string k(32, '\0');
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(i);
  return k;
}

// Declared in this namespace, so it hides the fixture's ID, which the using directive makes
// visible only as if it stood in the enclosing namespace. Calls here are therefore not ambiguous.
std::string ID(int n) { return zvv1::B64Encode(std::string(16, static_cast<char>(n))); }
std::string Mac(int n) { return zvv1::B64Encode(std::string(32, static_cast<char>(n))); }

// A failure marks the test as failed and gives an empty string, so two failed MACs that compare
// equal cannot let a test pass.
std::string MustMeta(const secrets::Metadata& md) {
  auto m = MetaMAC(Key(), md);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.value_or("");
}

secrets::Metadata BaseMeta() {
  secrets::Metadata md;
  md.Ref = "db";
  md.Creator = "me";
  md.CreatedAt = secrets::Time(std::chrono::milliseconds(1700000000123));
  md.RotateTTLDays = 30;
  return md;
}

// Known answers from an independent HMAC-SHA256 (Python's hmac module) over
// the framed inputs.
TEST(SyncStateMACs, KnownAnswers) {
  EXPECT_EQ(LocalMac(Key(), kNameMACLabel, {"db/password"}).value_or(""),
            "RyZTqDENyvKsU7ouNRxKdGPh5WQY7CrSwEOK1IAMMN0");
  // LocalMac joins its parts with no boundary between them, so these four pieces give the same MAC
  // as "db/password" in one. A caller that needs the parts kept apart has to frame them itself.
  EXPECT_EQ(LocalMac(Key(), kNameMACLabel, {"db/", "pass", "", "word"}).value_or(""),
            "RyZTqDENyvKsU7ouNRxKdGPh5WQY7CrSwEOK1IAMMN0");
  EXPECT_EQ(ValueMAC(Key(), "ab", "c").value_or(""), "EdOitZdTsBD9BNy09HVvFm8Tyk_ftawE7GZChZJyj9Y");
  EXPECT_EQ(MustMeta(BaseMeta()), "xLFMu9LXHjXVFJuOlzt9qbTSzEJWCxvjXbK-NIaYqN4");
}

// The key length is checked exactly, one byte to either side of 32 as well as empty, and by all
// three functions.
TEST(SyncStateMACs, KeyMustBe32Bytes) {
  for (size_t n : {0u, 31u, 33u}) {
    auto m = LocalMac(std::string(n, 'k'), kNameMACLabel, {"x"});
    ASSERT_FALSE(m.ok()) << n;
    EXPECT_TRUE(errors::Is(m.error(), ErrInvalidInput()));
    EXPECT_EQ(m.error().Message(), "syncstate: invalid input: local state key must be 32 bytes");
    EXPECT_FALSE(ValueMAC(std::string(n, 'k'), "a", "b").ok());
    EXPECT_FALSE(MetaMAC(std::string(n, 'k'), BaseMeta()).ok());
  }
  auto m = LocalMac(std::string(32, 'k'), kNameMACLabel, {"x"});
  ASSERT_TRUE(m.ok());
  // 32 bytes are 256 bits, which take 43 base64 characters when the padding is left off.
  EXPECT_EQ(m->size(), 43u);
  EXPECT_EQ(m->find('='), std::string::npos);
}

// In both pairs the ref and the value join to "abc", so the MACs can differ only if ValueMAC marks
// where the ref ends.
TEST(SyncStateMACs, RefAndValueBoundaryIsUnambiguous) {
  EXPECT_NE(ValueMAC(Key(), "ab", "c").value_or("1"), ValueMAC(Key(), "a", "bc").value_or("2"));
  EXPECT_NE(ValueMAC(Key(), "", "abc").value_or("1"), ValueMAC(Key(), "abc", "").value_or("2"));
}

// An edit from the first list must leave the MAC unchanged, and one from the second must change
// it. Every edit works on a new copy of base, so they do not add up.
TEST(SyncStateMACs, MetadataMACCoversOnlyWhatSyncs) {
  secrets::Metadata base = BaseMeta();
  // The entry has to be filled here, because edits in both lists dereference it.
  base.Profile[secrets::ProfileMember::kDescription] =
      secrets::ProfileField{"prod db", {}, "local", "me", secrets::Time(std::chrono::hours(1))};
  std::string want = MustMeta(base);

  std::vector<std::function<void(secrets::Metadata&)>> same = {
      [](secrets::Metadata& m) { m.ExposedAt = secrets::Time(std::chrono::hours(5)); },
      [](secrets::Metadata& m) {
        m.Source = {"dotenv", "/x/.env"};
      },
      [](secrets::Metadata& m) { m.Hint = "starts with sk"; },
      [](secrets::Metadata& m) { m.HintReason = "why"; },
      [](secrets::Metadata& m) {
        // A field's text counts towards the MAC, but where it came from, who set it and when do
        // not.
        auto& f = *m.Profile[secrets::ProfileMember::kDescription];
        f.origin = "import";
        f.by = "someone";
        f.at = secrets::Time(std::chrono::hours(9));
      },
  };
  for (size_t i = 0; i < same.size(); ++i) {
    secrets::Metadata m = base;
    same[i](m);
    EXPECT_EQ(MustMeta(m), want) << i;
  }
  std::vector<std::function<void(secrets::Metadata&)>> differ = {
      [](secrets::Metadata& m) { m.Creator = "you"; },
      [](secrets::Metadata& m) { m.Ref = "db2"; },
      [](secrets::Metadata& m) { m.RotateTTLDays = 31; },
      [](secrets::Metadata& m) { m.RotatedAt = secrets::Time(std::chrono::hours(2)); },
      [](secrets::Metadata& m) { m.Profile[secrets::ProfileMember::kDescription]->text = "dev"; },
      [](secrets::Metadata& m) {
        m.Profile[secrets::ProfileMember::kTags] = secrets::ProfileField{{}, {"a"}, "local"};
      },
  };
  for (size_t i = 0; i < differ.size(); ++i) {
    secrets::Metadata m = base;
    differ[i](m);
    EXPECT_NE(MustMeta(m), want) << i;
  }
}

TEST(SyncStateMACs, MetadataEdgeValues) {
  secrets::Metadata zero_ttl = BaseMeta(), neg_ttl = BaseMeta();
  zero_ttl.RotateTTLDays = 0;
  neg_ttl.RotateTTLDays = -4;
  // A negative TTL is fingerprinted as 0.
  EXPECT_EQ(MustMeta(neg_ttl), MustMeta(zero_ttl));

  // An unset time and one before the epoch are both written as 0.
  secrets::Metadata unset = BaseMeta(), early = BaseMeta(), one = BaseMeta();
  unset.CreatedAt = {};
  early.CreatedAt = secrets::Time(std::chrono::milliseconds(-5));
  one.CreatedAt = secrets::Time(std::chrono::milliseconds(1));
  EXPECT_EQ(MustMeta(unset), MustMeta(early));
  // One millisecond after the epoch already differs from 0, so times are not rounded to whole
  // seconds.
  EXPECT_NE(MustMeta(unset), MustMeta(one));

  // No profile field leaves the member out; an empty value is a field.
  secrets::Metadata empty_field = BaseMeta();
  // A field that is present but empty gives a different MAC from no field at all.
  empty_field.Profile[secrets::ProfileMember::kDescription] = secrets::ProfileField{};
  EXPECT_NE(MustMeta(empty_field), MustMeta(BaseMeta()));

  secrets::Metadata bad = BaseMeta();
  // These bytes cannot occur in UTF-8. The function reports an error and does not replace them, as
  // a replacement would let different texts share a MAC.
  bad.Creator = std::string("\xff\xfe", 2);
  auto m = MetaMAC(Key(), bad);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "syncstate: invalid input: metadata cannot be fingerprinted");
  secrets::Metadata huge = BaseMeta();
  // One past the largest integer accepted; it is refused and not cut down to fit.
  huge.RotateTTLDays = zvv1::kMaxSafeInt + 1;
  EXPECT_FALSE(MetaMAC(Key(), huge).ok());
}

struct SyncStateLocalMap : StoreTest {
  Error Put(const LocalMapRow& r) {
    return st->Update(Bg(), [&](Tx& tx) { return tx.PutLocalMap(Bg(), r); });
  }
  std::vector<LocalMapRow> All() {
    return Read([&](Tx& tx) { return tx.LocalMap(Bg()); });
  }
};

// A valid row whose three MACs are all different: Row(1, 2) uses the bytes 1, 101 and 201. A
// mix-up of the MAC columns would therefore show in the comparisons.
LocalMapRow Row(int name, int item, std::string reason = "") {
  return LocalMapRow{Mac(name), ID(item),         3, Mac(100 + name), Mac(200 + name),
                     2,         std::move(reason)};
}

// Names and items are crossed, name 2 with item 1 and name 1 with item 2, so a lookup on the wrong
// column would find the other row. The list comes in the order of the name MACs, not of insertion,
// and an unmapped item gives nullopt without an error.
TEST_F(SyncStateLocalMap, RowsRoundTripByNameAndByItem) {
  ASSERT_FALSE(Put(Row(2, 1)));
  ASSERT_FALSE(Put(Row(1, 2, "oversize")));
  EXPECT_EQ(All(), (std::vector<LocalMapRow>{Row(1, 2, "oversize"), Row(2, 1)}));
  std::optional<LocalMapRow> by_name, by_item, missing;
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(by_name, tx.LocalMapByName(Bg(), Mac(2)));
    ZV_ASSIGN_OR_RETURN(by_item, tx.LocalMapByItem(Bg(), ID(2)));
    ZV_ASSIGN_OR_RETURN(missing, tx.LocalMapByItem(Bg(), ID(3)));
    return {};
  }));
  EXPECT_EQ(by_name, std::optional<LocalMapRow>(Row(2, 1)));
  EXPECT_EQ(by_item, std::optional<LocalMapRow>(Row(1, 2, "oversize")));
  EXPECT_EQ(missing, std::nullopt);
}

TEST_F(SyncStateLocalMap, EmptyReasonIsStoredAsNull) {
  ASSERT_FALSE(Put(Row(1, 1, "invalid_meta")));
  // The same name again replaces its row, and the empty reason has to clear the one stored before.
  ASSERT_FALSE(Put(Row(1, 1)));
  std::optional<std::string> is_null;
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    // Asks the column directly, because a read through LocalMap shows an empty reason either way.
    // The query needs no condition, as the table holds a single row.
    ZV_ASSIGN_OR_RETURN(
        is_null,
        txAccess::SingleText(tx, Bg(), "SELECT local_only_reason IS NULL FROM local_map", {}));
    return {};
  }));
  EXPECT_EQ(is_null, std::optional<std::string>("1"));
  EXPECT_EQ(All()[0].LocalOnlyReason, "");
}

// Each case spoils one member of a valid row. Lengths matter in both directions: a 16-byte value
// is refused as a MAC, and a 32-byte value as an item id.
TEST_F(SyncStateLocalMap, MalformedRowsAreRefused) {
  struct Case {
    std::function<void(LocalMapRow&)> spoil;
    std::string detail;
  };
  std::vector<Case> cases = {
      {[](LocalMapRow& r) { r.NameMAC.pop_back(); },
       "local map MACs must be base64url HMAC-SHA256 values"},
      {[](LocalMapRow& r) { r.ValueMAC = ID(1); },
       "local map MACs must be base64url HMAC-SHA256 values"},
      {[](LocalMapRow& r) { r.MetaMAC = ""; },
       "local map MACs must be base64url HMAC-SHA256 values"},
      {[](LocalMapRow& r) { r.ItemID = Mac(1); }, "malformed item id"},
      {[](LocalMapRow& r) { r.SyncedRevision = -1; }, "local map sequences out of range"},
      {[](LocalMapRow& r) { r.EntrySeq = -1; }, "local map sequences out of range"},
      {[](LocalMapRow& r) { r.LocalOnlyReason = "Oversize"; },
       "local-only reason must be a short code"},
      {[](LocalMapRow& r) { r.LocalOnlyReason = std::string(33, 'a'); },
       "local-only reason must be a short code"},
  };
  for (const Case& c : cases) {
    LocalMapRow r = Row(1, 1);
    c.spoil(r);
    Error e = Put(r);
    EXPECT_TRUE(errors::Is(e, ErrInvalidInput()));
    EXPECT_EQ(e.Message(), "syncstate: invalid input: " + c.detail);
  }
  EXPECT_TRUE(All().empty());
  // A reason of 32 characters is accepted where 33 was refused above, which fixes the limit.
  EXPECT_FALSE(Put(Row(1, 1, std::string(32, 'a'))));
}

// Both sides of the mapping are unique, but they behave differently. A second name for a mapped
// item is refused, while a known name given an unmapped item has its row replaced, so only Row(1,
// 5) remains.
TEST_F(SyncStateLocalMap, AnItemMapsToOneName) {
  ASSERT_FALSE(Put(Row(1, 1)));
  Error second = Put(Row(2, 1));
  EXPECT_TRUE(errors::Is(second, ErrInvalidInput()));
  EXPECT_EQ(second.Message(),
            "syncstate: invalid input: local map row (an item maps to one name) conflicts with a "
            "stored row");
  // The same name may move to an item not mapped yet.
  ASSERT_FALSE(Put(Row(1, 5)));
  EXPECT_EQ(All(), (std::vector<LocalMapRow>{Row(1, 5)}));
  ASSERT_FALSE(st->Update(Bg(), [](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.DeleteLocalMap(Bg(), Mac(1)));
    // Deleting a name that is no longer there is not an error.
    return tx.DeleteLocalMap(Bg(), Mac(1));
  }));
  EXPECT_TRUE(All().empty());
}

// The default row has no valid MAC or item id, so a check of the arguments ahead of the
// transaction kind would give a different error.
TEST_F(SyncStateLocalMap, WritesInsideAReadTransactionAreRefusedFirst) {
  for (const auto& w : std::vector<std::function<Error(Tx&)>>{
           [](Tx& tx) { return tx.PutLocalMap(Bg(), LocalMapRow{}); },
           [](Tx& tx) { return tx.DeleteLocalMap(Bg(), Mac(1)); }}) {
    Error e = st->View(Bg(), w);
    EXPECT_EQ(e.Identity(), ErrReadOnly().Identity()) << e.Message();
  }
}

}  // namespace
}  // namespace zv::syncstate
