/*
 * Checks what one reconciliation decides when remote heads meet the local secrets: write the
 * store, move only the mapping, hand a local change on, or report the head and leave it. A test
 * first arranges local and remote state through the fixture, with a Cycle in between where a
 * mapping at revision 1 must already exist. It then passes a fresh detection and Report to
 * Reconcile, which fills both. The assertions compare these with the stored value and the mapping
 * row, because one decision shows in several places that have to agree.
 */
#include "secrets/secretsync/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "local_sync_fixture.h"

namespace zv::secretsync {
namespace {

using localfix::LocalSync;

bool Has(const Report& r, const Attention& a) {
  return std::find(r.Attention.begin(), r.Attention.end(), a) != r.Attention.end();
}

// Declared early because the two types need each other: a case's change takes a MappedPlans, which
// is itself parameterised by MappedCase.
class MappedPlans;

// A mapped secret, API = v1 at revision 1, then one local and remote
// change and one reconciliation.
struct MappedCase {
  const char* name;
  std::function<void(MappedPlans&, const std::string& item)> change;
  std::optional<std::string> value;  // API afterwards; none: no entry
  // A deletion from the store counts as well as a write; moving only the mapping leaves this at 0.
  int64_t applied;
  // The creation is revision 1 and the remote change revision 2, so 1 here means that the mapping
  // did not take the new head.
  int64_t syncedRevision;
  bool zeroMAC;      // the mapping says no live value
  bool goesOut;      // a local change of the item is in the detection
  std::string attention;  // "code/reason" reported for the item, or empty
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would show as raw bytes instead of its name.
void PrintTo(const MappedCase& c, std::ostream* os) { *os << c.name; }

// The fixture's methods are named again under public because the lambdas of the table are not
// members of the class.
class MappedPlans : public LocalSync, public ::testing::WithParamInterface<MappedCase> {
 public:
  // Makes the detection distrust missing entries, as for an index
  // restored from an older copy.
  void RestoredIndex() {
    // Puts the remembered sequence far above what the few writes of a case reach, so the missing
    // entry is not taken for a deletion by the user.
    ASSERT_FALSE(e_->state->Update(
        bg_, [&](syncstate::Tx& tx) { return tx.SetMetaInt(bg_, "index_seq", 1'000'000); }));
  }
  using LocalSync::Delete;
  using LocalSync::RemoteDelete;
  using LocalSync::RemoteWrite;
  using LocalSync::Set;
};

TEST_P(MappedPlans, Decide) {
  const MappedCase& c = GetParam();
  const std::string item = RemoteCreate("API", "v1");
  ASSERT_FALSE(Cycle());
  ASSERT_EQ(Value("API"), "v1");
  c.change(*this, item);

  detection det;
  Report r;
  ASSERT_FALSE(Reconcile(det, r)) << c.name;
  EXPECT_EQ(Value("API"), c.value) << c.name;
  EXPECT_EQ(r.Applied, c.applied) << c.name;
  // The mapping outlives a deleted entry: the row must still be found under the name, then with
  // the zero MAC and the revision of the deletion.
  auto row = Row("API");
  ASSERT_TRUE(row.has_value()) << c.name;
  EXPECT_EQ(row->ItemID, item);
  EXPECT_EQ(row->SyncedRevision, c.syncedRevision) << c.name;
  EXPECT_EQ(row->ValueMAC == kZeroMAC, c.zeroMAC) << c.name;
  // The item has to be in both changes and changedItems, or in neither.
  const bool out = std::any_of(det.changes.begin(), det.changes.end(), [&](const LocalChange& ch) {
    return ch.row && ch.row->ItemID == item;
  });
  EXPECT_EQ(out, c.goesOut) << c.name;
  EXPECT_EQ(det.changedItems.count(item) > 0, c.goesOut) << c.name;
  if (!c.attention.empty()) {
    // The slash is required even when the reason is empty, as in "repaired_vanished/". Without it
    // find returns npos, npos + 1 wraps to 0, and reason would become the whole text.
    const auto slash = c.attention.find('/');
    const std::string code = c.attention.substr(0, slash), reason = c.attention.substr(slash + 1);
    const std::string ref = code == "repaired_vanished" ? "API" : "";
    EXPECT_TRUE(Has(r, Attention{code, reason, item, ref})) << c.name;
  }
  EXPECT_TRUE(Journal().empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MappedPlans,
    ::testing::Values(
        MappedCase{"remote edit over an unchanged entry is written",
                   [](MappedPlans& m, const std::string& id) {
                     m.RemoteWrite(id, "API", "v2");
                   },
                   "v2", 1, 2, false, false, ""},
        MappedCase{"remote edit over a local edit writes nothing",
                   [](MappedPlans& m, const std::string& id) {
                     m.Set("API", "mine");
                     m.RemoteWrite(id, "API", "v2");
                   },
                   "mine", 0, 1, false, true, ""},
        MappedCase{"remote deletion of an unchanged entry deletes it",
                   [](MappedPlans& m, const std::string& id) {
                     m.RemoteDelete(id);
                   },
                   std::nullopt, 1, 2, true, false, ""},
        MappedCase{"remote deletion of a local edit deletes nothing",
                   [](MappedPlans& m, const std::string& id) {
                     m.Set("API", "mine");
                     m.RemoteDelete(id);
                   },
                   "mine", 0, 1, false, true, ""},
        MappedCase{"remote deletion of an entry already gone moves only the mapping",
                   [](MappedPlans& m, const std::string& id) {
                     // With the index distrusted, the missing entry does not go out as a local
                     // deletion. There is nothing left to delete either, so applied stays 0 while
                     // the mapping still moves to revision 2.
                     m.RestoredIndex();
                     m.Delete("API");
                     m.RemoteDelete(id);
                   },
                   std::nullopt, 0, 2, true, false, ""},
        MappedCase{"a vanished secret is written back from a live head",
                   [](MappedPlans& m, const std::string& id) {
                     // Same start as the case before, but the head is live: the entry is written
                     // again with v2, and the report names the secret.
                     m.RestoredIndex();
                     m.Delete("API");
                     m.RemoteWrite(id, "API", "v2");
                   },
                   "v2", 1, 2, false, false, "repaired_vanished/"},
        MappedCase{"a head that renames the mapped secret is not applied",
                   [](MappedPlans& m, const std::string& id) {
                     // A head cannot move a mapped secret to another name: API keeps v1 and its
                     // mapping stays at revision 1.
                     m.RemoteWrite(id, "OTHER", "v2");
                   },
                   "v1", 0, 1, false, false, "unapplied/invalid_name"}));

class NewRemoteItems : public LocalSync {};

TEST_F(NewRemoteItems, TwoItemsOfOneNameOnlyTheSmallerIdIsApplied) {
  const std::string a = RemoteCreate("DUP", "a");
  const std::string b = RemoteCreate("DUP", "b");
  detection det;
  Report r;
  ASSERT_FALSE(Reconcile(det, r));
  // The ids come from the fixture, so either item may be the smaller; the expected value follows
  // from the comparison, not from the order of creation.
  const std::string canonical = std::min(a, b);
  EXPECT_EQ(Value("DUP"), canonical == a ? "a" : "b");
  EXPECT_EQ(r.Applied, 1);
  ASSERT_TRUE(Row("DUP").has_value());
  EXPECT_EQ(Row("DUP")->ItemID, canonical);
  EXPECT_EQ(Row("DUP")->SyncedRevision, 1);
  EXPECT_EQ(det.claimed.at(NameMAC("DUP")), canonical);
}

TEST_F(NewRemoteItems, ALocalCreateOfTheSameNameIsLinkedOrBranched) {
  struct Case {
    std::string local, remote;
    bool linked;
  };
  // Each case has its own name, NEW_same or NEW_mine, so the entry and item left by the first do
  // not affect the second.
  for (const Case& c : {Case{"same", "same", true}, Case{"mine", "theirs", false}}) {
    const std::string ref = "NEW_" + c.local;
    Set(ref, c.local);
    const std::string item = RemoteCreate(ref, c.remote);
    detection det;
    Report r;
    ASSERT_FALSE(Reconcile(det, r)) << ref;
    EXPECT_EQ(Value(ref), c.local) << "the store is never written over a local create";
    EXPECT_EQ(r.Applied, 0) << ref;
    ASSERT_EQ(det.creates.count(ref), 1u) << ref;
    const LocalChange& creation = *det.creates.at(ref);
    // Equal values link: the creation is marked skip and the mapping points at the remote item.
    // Different values leave the name unmapped, and the creation names the remote item in
    // branchOnto. The item counts as changed either way.
    EXPECT_EQ(creation.skip, c.linked) << ref;
    EXPECT_EQ(creation.branchOnto, c.linked ? "" : item) << ref;
    EXPECT_EQ(det.changedItems.count(item), 1u) << ref;
    auto row = Row(ref);
    EXPECT_EQ(row.has_value(), c.linked) << ref;
    if (row) {
      EXPECT_EQ(row->ItemID, item);
      EXPECT_EQ(row->SyncedRevision, 1);
      EXPECT_EQ(row->EntrySeq, EntrySeq(ref));
    }
  }
}

TEST_F(NewRemoteItems, NothingToDecideReadsAndWritesNothing) {
  RemoteCreate("API", "v1");
  ASSERT_FALSE(Cycle());
  const int64_t seq = EntrySeq("API");
  detection det;
  Report r;
  ASSERT_FALSE(Reconcile(det, r));
  // No value had to be loaded to see that the head and the entry both stand where the mapping left
  // them.
  EXPECT_TRUE(det.values.empty());
  EXPECT_EQ(r.Applied, 0);
  EXPECT_EQ(EntrySeq("API"), seq);
  EXPECT_EQ(det.items.size(), 1u) << "every stored head is known to later steps";
}

// Two devices created DUP before either pulled: this device is mapped to
// its own item L, and the other item R arrives. The name ends on the
// smaller id everywhere.
TEST_F(NewRemoteItems, ConcurrentCreatesMergeOntoTheSmallerId) {
  struct Case {
    const char* name;
    bool remoteSmaller;
    bool sameValue;
    bool remoteBySelf;
    bool finalPass = false;
  };
  const std::vector<Case> cases = {
      {"the last pass of a cycle merges nothing", true, false, false, true},
      {"smaller remote, same value: link to it and retire ours", true, true, false},
      {"smaller remote, other value: ours goes out as its branch", true, false, false},
      {"larger remote by the other device: left to that device", false, false, false},
      {"larger remote written here: retired here", false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string ref = "DUP_" + std::to_string(n);
    // The pairs do not overlap: n = 0 takes 6000 and 6001, n = 1 takes 6002 and 6003. Taking min
    // and max avoids relying on how the ids sort.
    const std::string x = testing::StandinID(6000 + 2 * n), y = testing::StandinID(6001 + 2 * n);
    ++n;
    const std::string small = std::min(x, y), large = std::max(x, y);
    const std::string local = c.remoteSmaller ? large : small;
    const std::string remote = c.remoteSmaller ? small : large;
    // The local item must be mapped by a full cycle before the remote one appears; otherwise both
    // would arrive as new items and no merge would be tested.
    RemoteCreateAs(local, ref, "mine", true);
    ASSERT_FALSE(Cycle()) << c.name;
    ASSERT_EQ(Row(ref)->ItemID, local) << c.name;
    RemoteCreateAs(remote, ref, c.sameValue ? "mine" : "theirs", c.remoteBySelf);

    detection det;
    Report r;
    ASSERT_FALSE(Reconcile(det, r, false, c.finalPass)) << c.name;
    EXPECT_EQ(Value(ref), "mine") << c.name;
    EXPECT_EQ(r.Applied, 0) << c.name;
    std::vector<const LocalChange*> mine;
    for (const LocalChange& ch : det.changes) {
      if (ch.ref == ref) mine.push_back(&ch);
    }
    if (c.finalPass) {
      EXPECT_TRUE(mine.empty()) << c.name;
      EXPECT_EQ(Row(ref)->ItemID, local);
    } else if (c.remoteSmaller) {
      ASSERT_FALSE(mine.empty()) << c.name;
      // The retirement comes before the branch in changes. It keeps naming the old item at base 1,
      // even with equal values, where the mapping has already moved to the remote item.
      const LocalChange& retire = *mine[0];
      EXPECT_TRUE(retire.tombstone && retire.retire && retire.hasBase) << c.name;
      EXPECT_EQ(retire.base, 1);
      EXPECT_EQ(retire.row->ItemID, local);
      EXPECT_EQ(Row(ref)->ItemID, c.sameValue ? remote : local) << c.name;
      ASSERT_EQ(mine.size(), c.sameValue ? 1u : 2u) << c.name;
      if (!c.sameValue) {
        EXPECT_EQ(mine[1]->branchOnto, remote);
        EXPECT_EQ(mine[1]->local.Value, "mine");
      }
    } else if (c.remoteBySelf) {
      // Here the item to retire is the remote one, so the change's row names it while the mapping
      // of the name stays on the local item.
      ASSERT_EQ(mine.size(), 1u) << c.name;
      EXPECT_TRUE(mine[0]->retire);
      EXPECT_EQ(mine[0]->row->ItemID, remote);
      EXPECT_EQ(Row(ref)->ItemID, local);
    } else {
      EXPECT_TRUE(mine.empty()) << c.name;
      EXPECT_EQ(Row(ref)->ItemID, local);
    }
  }
}

TEST_F(NewRemoteItems, AHeadThisDeviceCannotApplyIsReportedAndLeftAlone) {
  struct Case {
    zvv1::Object meta;
    std::string reason;
  };
  // The last two cases keep the v1 schema, so that the kind or the encoding is what gets refused.
  const std::vector<Case> cases = {
      {{{"schema", "zolvane.secret/v9"}}, "unsupported_schema"},
      {{{"schema", "zolvane.secret/v1"}, {"kind", "certificate"}}, "unsupported_kind"},
      {{{"schema", "zolvane.secret/v1"}, {"value_encoding", "hex"}}, "unsupported_value_encoding"},
  };
  int n = 0;
  for (const Case& c : cases) {
    zvv1::ItemPayload p;
    p.Name = "ODD_" + std::to_string(n++);
    p.Value_ = "x";
    p.Meta = c.meta;
    p.Sensitivity = "normal";
    const std::string item = RemoteCreatePayload(p);
    detection det;
    Report r;
    ASSERT_FALSE(Reconcile(det, r)) << c.reason;
    EXPECT_TRUE(Has(r, Attention{"unapplied", c.reason, item, ""})) << c.reason;
    EXPECT_FALSE(Value(p.Name).has_value()) << c.reason;
    EXPECT_FALSE(Row(p.Name).has_value()) << c.reason;
    EXPECT_TRUE(Journal().empty()) << c.reason;
  }
}

}  // namespace
}  // namespace zv::secretsync
