/*
 * Checks how settling a conflicted item turns a choice of local, remote or one branch into the
 * records that close its open branches. The fixture seeds items with remote writes and runs cycles
 * to bring them in; Prepare then reconciles, calls PrepareSettle and leaves the result in
 * det_.settle, which Records() reads. Malformed choices and a refusal inside a full cycle go
 * through the engine's Settle and SettleItem instead. Expected bases follow from the number of
 * remote writes, so another write in SetUp would shift them.
 */
#include "secrets/secretsync/settle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "local_sync_fixture.h"
#include "secrets/secretsync/errors.h"

namespace zv::secretsync {
namespace {

using localfix::LocalSync;

// API is at revision 2 in the vault with two open branches on revision 1;
// DEL was deleted at revision 3 and has one live branch on revision 1.
class Settlement : public LocalSync {
 protected:
  void SetUp() override {
    LocalSync::SetUp();
    api_ = RemoteCreate("API", "v1");
    del_ = RemoteCreate("DEL", "d1");
    ASSERT_FALSE(Cycle());
    RemoteWrite(api_, "API", "v2");
    b1_ = RemoteBranch(api_, 1, "API", "b1");
    b2_ = RemoteBranch(api_, 1, "API", "b2");
    branches_ = {b1_, b2_};
    // The tests compare resolves as an ordered vector, so the ids are put in ascending order
    // instead of the order the branches were made in.
    std::sort(branches_.begin(), branches_.end());
    RemoteWrite(del_, "DEL", "d2");
    delBranch_ = RemoteBranch(del_, 1, "DEL", "kept");
    RemoteDelete(del_);
    { Error err = Cycle(); ASSERT_FALSE(err) << err.Message(); }
    // The head wins locally and the branch values stay out, so a later choice of local without an
    // edit still carries v2.
    ASSERT_EQ(Value("API"), "v2");
    ASSERT_FALSE(Value("DEL").has_value());
  }
  // Prepares a settlement inside the first half of a cycle.
  Error Prepare(const SettleRequest& req) {
    // Cleared on each call, so a settlement left by an earlier case cannot pass for the result of
    // this one.
    det_ = detection{};
    Report r;
    ZV_TRY_STATUS(Reconcile(det_, r));
    // Marked between the two steps, so that PrepareSettle sees an item with unsent changes. A
    // request by name has an empty ItemID, so {"API", "", "remote"} marks api_.
    if (unsent_) det_.pendingItems.insert(req.ItemID.empty() ? api_ : req.ItemID);
    return PrepareSettle(bg_, *e_, det_, *ps_, req);
  }
  // The reference points into det_ and holds until the next Prepare replaces it. Without a
  // settlement it refers to the static empty vector, so size checks fail normally instead of
  // reading an empty optional.
  const std::vector<NewRecord>& Records() {
    static const std::vector<NewRecord> none;
    return det_.settle ? det_.settle->records : none;
  }

  std::string api_, del_, delBranch_, b1_, b2_;

 public:
  using LocalSync::Delete;
  using LocalSync::Set;

 protected:
  std::vector<std::string> branches_;
  detection det_;
  bool unsent_ = false;
};

TEST_F(Settlement, OneRecordOnTheHeadResolvesEveryOpenBranch) {
  struct Case {
    std::string keep;
    // Called with a plain Settlement reference, through which a test body cannot reach protected
    // members; Set and Delete therefore have to be public in the fixture.
    std::function<void(Settlement&)> before;
    bool tombstone;
    std::string value;
  };
  // Nothing undoes a local edit between cases, so the order matters: the deletion comes last, and
  // the lookup by id after the loop compares only the resolved branches, not a value.
  const std::vector<Case> cases = {
      {"remote", nullptr, false, "v2"},
      {"branch:" + b2_, nullptr, false, "b2"},
      {"local", [](Settlement& t) { t.Set("API", "mine"); }, false, "mine"},
      {"local", [](Settlement& t) { t.Delete("API"); }, true, ""},
  };
  for (const Case& c : cases) {
    if (c.before) c.before(*this);
    ASSERT_FALSE(Prepare({"API", "", c.keep})) << c.keep;
    ASSERT_EQ(det_.settle->itemID, api_);
    ASSERT_EQ(Records().size(), 1u) << c.keep;
    const NewRecord& rec = Records()[0];
    EXPECT_EQ(rec.itemID, api_);
    // The record goes on the head at revision 2, not on revision 1 where the branches started.
    EXPECT_EQ(rec.base, 2) << c.keep;
    EXPECT_EQ(rec.resolves, branches_) << c.keep;
    EXPECT_EQ(rec.tombstone, c.tombstone) << c.keep;
    EXPECT_GT(rec.ts, 0);
    if (!c.tombstone) {
      EXPECT_EQ(rec.payload.Value_, c.value) << c.keep;
      EXPECT_EQ(rec.payload.Name, "API");
    }
  }
  // By item id the same item is found.
  ASSERT_FALSE(Prepare({"", api_, "remote"}));
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].resolves, branches_);
}

// Staying deleted takes two records: a live one that carries the branch's value and resolves it,
// then a tombstone that resolves nothing.
TEST_F(Settlement, ADeletedItemKeptDeletedGetsALiveResolvingRecordThenTheDeletion) {
  for (const SettleRequest& req : {SettleRequest{"DEL", "", "remote"},
                                   SettleRequest{"", del_, "remote"}}) {
    ASSERT_FALSE(Prepare(req)) << req.ItemID;
    ASSERT_EQ(Records().size(), 2u);
    const NewRecord& live = Records()[0];
    EXPECT_FALSE(live.tombstone);
    EXPECT_EQ(live.base, 3);
    EXPECT_EQ(live.payload.Value_, "kept");
    EXPECT_EQ(live.resolves, std::vector<std::string>{delBranch_});
    const NewRecord& gone = Records()[1];
    EXPECT_TRUE(gone.tombstone);
    // The live record on base 3 becomes revision 4, and the deletion has to follow it, so the two
    // must be sent in this order.
    EXPECT_EQ(gone.base, 4);
    EXPECT_TRUE(gone.resolves.empty());
    EXPECT_EQ(gone.ts, 0);
  }
  // Choosing the live branch brings the item back with one record.
  ASSERT_FALSE(Prepare({"DEL", "", "branch:" + delBranch_}));
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_FALSE(Records()[0].tombstone);
  EXPECT_EQ(Records()[0].base, 3);
  EXPECT_EQ(Records()[0].payload.Value_, "kept");
}

// Settling a deleted item starts from a live branch value. GONE's single branch is itself a
// deletion, so there is nothing to build the live record from and no settlement is left behind.
TEST_F(Settlement, ADeletedItemWithOnlyDeletingBranchesCannotStayDeleted) {
  const std::string gone = RemoteCreate("GONE", "g");
  ASSERT_FALSE(Cycle());
  RemoteWrite(gone, "GONE", "g2");
  RemoteDeleteBranch(gone, 1);
  RemoteDelete(gone);
  ASSERT_FALSE(Cycle());
  Error err = Prepare({"GONE", "", "remote"});
  EXPECT_TRUE(errors::Is(err, ErrNoSuchBranch())) << err.Message();
  EXPECT_NE(err.Message().find("every branch of the deleted secret is a deletion"),
            std::string::npos);
  EXPECT_FALSE(det_.settle.has_value());
}

TEST_F(Settlement, Refusals) {
  const std::string plain = RemoteCreate("PLAIN", "p");
  ASSERT_FALSE(Cycle());
  struct Case {
    SettleRequest req;
    bool unsent;
    const Error& want;
  };
  // PLAIN's item id in the last case is well formed but names no branch of API, so the refusal
  // comes from the lookup and not from the form of the choice.
  const std::vector<Case> cases = {
      {{"PLAIN", "", "remote"}, false, ErrNoConflict()},
      {{"NOWHERE", "", "remote"}, false, ErrNotSynced()},
      {{"", testing::StandinID(9999), "remote"}, false, ErrNotSynced()},
      {{"API", "", "remote"}, true, ErrUnsentChanges()},
      {{"API", "", "branch:" + plain}, false, ErrNoSuchBranch()},
  };
  for (const Case& c : cases) {
    unsent_ = c.unsent;
    Error err = Prepare(c.req);
    EXPECT_TRUE(errors::Is(err, c.want)) << c.req.Ref << c.req.ItemID << ": " << err.Message();
    EXPECT_FALSE(det_.settle.has_value());
  }
}

TEST_F(Settlement, KeepingTheRemoteValueNeedsAHeadThisDeviceCanOpen) {
  // The vault's newest head of API is sealed under a key this device does
  // not hold.
  const std::string key = v_->vaultKey;
  v_->vaultKey = std::string(32, '\x13');
  RemoteWrite(api_, "API", "v3");
  // Put back before the cycle, so revision 3 is the one write sealed under the other key.
  v_->vaultKey = key;
  Report r;
  ASSERT_FALSE(Cycle(&r));
  ASSERT_NE(std::find(r.Attention.begin(), r.Attention.end(),
                      Attention{"item_quarantined", "decrypt_failed", api_, ""}),
            r.Attention.end());
  Error err = Prepare({"API", "", "remote"});
  EXPECT_TRUE(errors::Is(err, ErrVaultKeyMissing())) << err.Message();
  // This device's own value can still settle it, on the unreadable head.
  ASSERT_FALSE(Prepare({"API", "", "local"}));
  ASSERT_EQ(Records().size(), 1u);
  // The base still counts the unreadable head: revision 3, while the value is v2, the last one
  // this device could open.
  EXPECT_EQ(Records()[0].base, 3);
  EXPECT_EQ(Records()[0].payload.Value_, "v2");
  EXPECT_EQ(Records()[0].resolves, branches_);
}

TEST_F(Settlement, ABadChoiceOrItemIdIsRefusedBeforeTheVaultIsAsked) {
  const size_t before = v_->vault->requests().size();
  const std::string id = branches_[0];
  // The form must match exactly: no id, an id one character short or long, a capital letter, and a
  // space before the word or after the colon are all refused.
  for (const std::string& keep : {std::string("branch:"), "branch:" + id.substr(1),
                                  "branch:" + id + "A", std::string("Local"),
                                  std::string(" local"), std::string("branch: ") + id}) {
    Report r;
    Error err = e_->Settle(bg_, "API", keep, {}, r);
    EXPECT_TRUE(errors::Is(err, ErrInvalidOptions())) << keep;
    EXPECT_EQ(err.Message(),
              "secretsync: invalid options: keep must be local, remote or branch:<id>");
  }
  Report r;
  Error err = e_->SettleItem(bg_, "not-an-id", "remote", {}, r);
  EXPECT_EQ(err.Message(), "secretsync: invalid options: item ID is not valid");
  EXPECT_EQ(v_->vault->requests().size(), before);
}

// The choice is well formed, so the refusal arises in the cycle itself. It has to reach both the
// caller and the stored last_error, which later status reads show.
TEST_F(Settlement, ASettleCycleRefusalIsTheCyclesOutcome) {
  const std::string plain = RemoteCreate("PLAIN", "p");
  ASSERT_FALSE(Cycle());
  Report r;
  Error err = e_->Settle(bg_, "PLAIN", "local", {}, r);
  EXPECT_TRUE(errors::Is(err, ErrNoConflict())) << err.Message();
  EXPECT_EQ(r.Pulled, 0);
  std::string last;
  ASSERT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto v, tx.MetaString(bg_, "last_error"));
    last = v.value_or("");
    return {};
  }));
  EXPECT_EQ(last, "error");
}

}  // namespace
}  // namespace zv::secretsync
