/*
 * Checks the parts a device or member removal is built from: option validation, reading a removal
 * and its rekey back out of the membership log, the check on the device to remove, and the mapping
 * from item ids to local secret names. The option and log tests run on hand-built values alone.
 * The fixture tests open a seeded vault, pull its state and close the engine at the end. An Error
 * or Status is true when it holds a failure, so EXPECT_FALSE on a call means that the call
 * succeeded.
 */
#include "secrets/secretsync/removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/pull.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using enrolfix::Bg;

zvv1::MembershipEvent Event(std::string type, zvv1::Object body, std::string author = "a") {
  zvv1::MembershipEvent ev;
  ev.Type = std::move(type);
  ev.Body = std::move(body);
  ev.Author = std::move(author);
  return ev;
}

// Takes an Array and not a list of strings, so that a test can put an entry that is not text among
// the ids.
zvv1::MembershipEvent Rekey(zvv1::Array ids, std::string author = "a") {
  return Event("rekey", zvv1::Object{{"needs_rotate", std::move(ids)}}, std::move(author));
}

// Sets the events alone and leaves the folded state at its default, so the answers below come from
// the order of the log.
MembershipView ViewOf(std::vector<zvv1::MembershipEvent> events) {
  MembershipView v;
  v.events = std::move(events);
  return v;
}

TEST(RemoveOptions, Validate) {
  const std::string id = testing::StandinID(5);
  auto kit = [](const RecoveryKit&) { return Error(); };
  const std::optional<std::string> key = std::string(32, 'k');
  struct Case {
    RemoveOptions o;
    std::string detail;  // empty: accepted
  };
  // Rows fill RemoveOptions by position, so a field added or moved in that struct shifts every
  // row. Each refused row breaks one rule and keeps the rest valid, so the message shows which
  // rule fired.
  const std::vector<Case> cases = {
      {{"", "lost", "pw", key, false, nullptr, false, {}}, "a device to remove is required"},
      {{"not-an-id", "lost", "pw", key, false, nullptr, false, {}}, "malformed device id"},
      {{id, "misplaced", "pw", key, false, nullptr, false, {}},
       "reason must be lost, stolen, retired or compromised"},
      {{id, "", "pw", key, false, nullptr, false, {}}, "reason must be"},
      {{id, "stolen", "", key, false, nullptr, false, {}}, "the recovery password is required"},
      {{id, "stolen", "pw", key, true, kit, false, {}},
       "give the current recovery key or ask for a new one"},
      {{id, "stolen", "pw", std::nullopt, false, kit, false, {}}, "give the current recovery key"},
      {{id, "stolen", "pw", std::nullopt, true, nullptr, false, {}},
       "a recovery kit writer is required for a new recovery key"},
      {{id, "compromised", "pw", key, false, nullptr, false, {}}, ""},
      {{id, "retired", "pw", std::nullopt, true, kit, false, {}}, ""},
      // A resume names no device, so no reason is looked at.
      {{"", "", "pw", key, false, nullptr, true, {}}, ""},
  };
  for (const Case& c : cases) {
    Status st = c.o.Validate();
    if (c.detail.empty()) {
      EXPECT_FALSE(st) << st.Message();
      continue;
    }
    ASSERT_TRUE(st) << c.detail;
    EXPECT_TRUE(errors::Is(st, ErrInvalidOptions()));
    // A substring match: the row with the empty reason gives just the start of the message.
    EXPECT_NE(st.Message().find(c.detail), std::string::npos) << st.Message();
  }
}

// RemovalRekeyList reads the first rekey after the newest removal, while LastRekeyList reads the
// newest rekey wherever it stands. With a removal, then a rekey of i1, 7, i2, then one of i3, the
// first gives i1 and i2, dropping the number, and the second gives i3.
TEST(RemovalLists, ReadTheRekeyAfterTheNewestRemoval) {
  const zvv1::Object dev_remove{{"device_id", "D1"}, {"reason", "lost"}};
  struct Case {
    std::string name;
    std::vector<zvv1::MembershipEvent> events;
    std::vector<std::string> removal_list;
    std::vector<std::string> last_list;
    removal removed;
  };
  // A rekey older than the removal does not count for it, so "old" shows up in the last list only.
  // A newer member removal hides the device removal before it: i1 gives way to i9, and only the
  // account is reported. A device id that is a number reads as empty text.
  const std::vector<Case> cases = {
      {"empty log", {}, {}, {}, {}},
      {"removal without rekey",
       {Rekey({"old"}), Event("device_remove", dev_remove)},
       {},
       {"old"},
       {"D1", ""}},
      {"first rekey after the removal",
       {Event("device_remove", dev_remove), Rekey({"i1", 7, "i2"}), Rekey({"i3"})},
       {"i1", "i2"},
       {"i3"},
       {"D1", ""}},
      {"member removal is newer",
       {Event("device_remove", dev_remove), Rekey({"i1"}),
        Event("member_remove", zvv1::Object{{"account", "bob@example.com"}}), Rekey({"i9"})},
       {"i9"},
       {"i9"},
       {"", "bob@example.com"}},
      {"removal body without text",
       {Event("device_remove", zvv1::Object{{"device_id", 5}})},
       {},
       {},
       {"", ""}},
  };
  for (const Case& c : cases) {
    const MembershipView v = ViewOf(c.events);
    EXPECT_EQ(RemovalRekeyList(v), c.removal_list) << c.name;
    EXPECT_EQ(LastRekeyList(v), c.last_list) << c.name;
    const removal r = LastRemoval(v);
    EXPECT_EQ(r.deviceID, c.removed.deviceID) << c.name;
    EXPECT_EQ(r.account, c.removed.account) << c.name;
  }
  // The author filter: another device's rekey gives nothing.
  const MembershipView v = ViewOf({Rekey({"i1"}, "me"), Rekey({"i2"}, "other")});
  // The filter tests the author of the newest rekey and does not search further back: "me" did
  // write i1, yet the answer is empty because "other" wrote the last one.
  EXPECT_TRUE(LastRekeyList(v, "me").empty());
  EXPECT_EQ(LastRekeyList(v, "other"), std::vector<std::string>{"i2"});
}

class RemovalSeeded : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = v_.Open(Bg());
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }
  // TearDown also runs after a fatal failure in SetUp, when no engine was opened.
  void TearDown() override {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  PullState Pull() {
    auto limits = CheckMeta(Bg(), *e_);
    EXPECT_TRUE(limits.ok()) << limits.error().Message();
    Report r;
    auto ps = PullWithRetry(Bg(), *e_, r, *limits);
    EXPECT_TRUE(ps.ok()) << ps.error().Message();
    return ps.ok() ? std::move(ps).value() : PullState{};
  }

  // Declaration order matters: the vault is built from the home's path, and the engine is
  // destroyed before the vault it was opened on.
  testing::ScopedHome home_;
  testing::SeededVault v_{home_.zolvane_home()};
  std::unique_ptr<Engine> e_;
  enrolfix::RecordedWaits waits_;
};

TEST_F(RemovalSeeded, CheckRemovable) {
  PullState ps = Pull();
  // An empty id passes, which fits a resume, where no device is named.
  EXPECT_FALSE(CheckRemovable(*e_, ps, ""));
  EXPECT_FALSE(CheckRemovable(*e_, ps, v_.peer.Record.DeviceID));
  EXPECT_TRUE(errors::Is(CheckRemovable(*e_, ps, v_.self.Record.DeviceID), ErrCannotRemoveSelf()));
  EXPECT_TRUE(errors::Is(CheckRemovable(*e_, ps, testing::StandinID(77)), ErrNoSuchDevice()));
  // Removed by an earlier attempt: accepted, so the removal goes on.
  ps.mv.state.RemovedDeviceIDs.push_back(testing::StandinID(77));
  EXPECT_FALSE(CheckRemovable(*e_, ps, testing::StandinID(77)));
}

TEST_F(RemovalSeeded, RefsOfItemsNamesOnlyLocalSecretsInIndexOrder) {
  v_.SeedItems(3);
  Report r;
  // The sync comes first because refs are looked up among this device's local secrets.
  ASSERT_FALSE(e_->SyncOnce(Bg(), {}, r));
  std::vector<std::string> ids;
  for (const auto& [id, rev] : v_.revisions) ids.push_back(id);
  ASSERT_EQ(ids.size(), 3u);
  // A local secret that is not in the asked set, and an item with no local
  // entry, give no ref.
  ASSERT_FALSE(v_.store->Set(Bg(), "LOCAL_ONLY", "x", "test"));
  // The ids are asked for out of order with an unknown one between them; the two names come back
  // sorted, whatever the order of the request.
  auto refs = RefsOfItems(Bg(), *e_, {ids[2], testing::StandinID(99), ids[0]});
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  std::vector<std::string> want = {testing::SeededVault::SeedName(ids[0]),
                                   testing::SeededVault::SeedName(ids[2])};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*refs, want);
  // Asking for no items gives an empty list, neither an error nor the names of all secrets.
  auto none = RefsOfItems(Bg(), *e_, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zv::secretsync
