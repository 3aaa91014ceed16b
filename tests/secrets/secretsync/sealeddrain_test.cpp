#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/secretsync/sealed_fixture.h"

namespace zv::secretsync {
namespace {

using sealedfix::kTTL;
using sealedfix::OpSpec;

class SealedDrain : public sealedfix::SealedSync {
 protected:
  ServerLimits LimitsNow() { return CheckMeta(bg_, *e_).value(); }
  // n secrets created elsewhere and synced here.
  std::vector<std::string> SeedSynced(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back("N" + std::to_string(i));
      RemoteCreate(names.back(), "v");
    }
    // One cycle after all the creates brings the items into this device's store. Without it the
    // deletes queued later would find no entry under these names.
    EXPECT_FALSE(Cycle(nullptr, Accepting()));
    return names;
  }
};

// The table is queued in order, drained by one cycle and checked row by row through the ids that
// Queue returned. The checks after the loop pick rows by position (0, 1, 2 and the last), so
// inserting or moving a row means changing those indexes too.
TEST_F(SealedDrain, EachOperationIsDecidedRecordedReportedAndAcknowledged) {
  const std::string synced = RemoteCreate("SYNCED", "s1");
  // Two separate remote items under one name are what make a sealed write to that name ambiguous.
  RemoteCreate("TWICE", "a");
  RemoteCreate("TWICE", "b");
  RemotePolicy("POLICY");
  ASSERT_FALSE(Cycle(nullptr, Accepting()));
  // Too large to sync: it stays on this device only.
  const std::string big(70000, 'm');
  Set("LOCALONLY", big);
  ASSERT_FALSE(Cycle(nullptr, Accepting()));

  struct Case {
    OpSpec op;
    std::string outcome;  // "" : deferred, neither reported nor acknowledged
    std::string reason;
  };
  // The offsets are in milliseconds from the fixture's fixed clock, while kTTL is in seconds. So
  // -600 * 1000 = -600000 is the oldest time still applied and -600001 is refused; on the other
  // side 300000 passes and 300001 does not. With a running clock these one-millisecond edges could
  // not be tested.
  const std::vector<Case> cases = {
      {{.op = "set", .name = "SYNCED", .value = "s2"}, "applied", ""},
      // A second write of the same name waits for the next cycle.
      {{.op = "set", .name = "SYNCED", .value = "s3"}, "", ""},
      {{.op = "set", .name = "CREATED", .value = "c1", .sensitivity = "high"}, "applied", ""},
      {{.op = "set", .name = "TWICE", .value = "x"}, "refused", "ambiguous_name"},
      {{.op = "set", .name = "POLICY", .value = "x"}, "refused", "policy_item"},
      {{.op = "delete", .name = "NOBODY"}, "refused", "no_such_item"},
      {{.op = "set", .name = " SPACED", .value = "x"}, "refused", "invalid_name"},
      {{.op = "set", .name = "LOCALONLY", .value = "x"}, "refused", "local_entry"},
      {{.op = "set", .name = "OTHER", .value = "x", .account = "mallory"}, "refused",
       "other_account"},
      // The window: exactly the lifetime old and exactly the skew ahead pass.
      {{.op = "set", .name = "OLDEST", .value = "x", .tsOffset = -kTTL * 1000}, "applied", ""},
      {{.op = "set", .name = "TOOOLD", .value = "x", .tsOffset = -kTTL * 1000 - 1}, "refused",
       "out_of_window"},
      {{.op = "set", .name = "AHEAD", .value = "x", .tsOffset = 300000}, "applied", ""},
      {{.op = "set", .name = "TOOAHEAD", .value = "x", .tsOffset = 300001}, "refused",
       "out_of_window"},
      {{.op = "set", .name = "BROKEN", .value = "x", .corrupt = true}, "refused", "unreadable"},
      // An epoch beyond every key held: another device may hold it.
      {{.op = "set", .name = "FUTURE", .value = "x", .epoch = 7}, "", ""},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(Queue(c.op));

  Report r;
  ASSERT_FALSE(Cycle(&r, Accepting()));
  const auto results = ResultsByID(r);
  const auto acks = Acks();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].op.name + " " + std::to_string(i));
    auto got = results.find(ids[i]);
    // A deferred operation must leave no trace in any of the three places. A handled row or an
    // acknowledgement would mark it as done, and the later cycle could not take it.
    if (cases[i].outcome.empty()) {
      EXPECT_EQ(got, results.end());
      EXPECT_EQ(acks.count(ids[i]), 0u);
      EXPECT_FALSE(HandledRow(ids[i]));
      continue;
    }
    ASSERT_NE(got, results.end());
    EXPECT_EQ(got->second.Outcome, cases[i].outcome);
    EXPECT_EQ(got->second.Reason, cases[i].reason);
    EXPECT_EQ(acks.at(ids[i]), cases[i].outcome);
    // An operation that did not open has no row and names no client.
    const bool opened = cases[i].reason != "unreadable";
    EXPECT_EQ(got->second.ClientID, opened ? "agent-1" : "");
    auto row = HandledRow(ids[i]);
    ASSERT_EQ(row.has_value(), opened);
    if (row) {
      EXPECT_EQ(row->Outcome, cases[i].outcome);
    }
  }
  EXPECT_EQ(results.at(ids[0]).ItemID, synced);
  EXPECT_FALSE(results.at(ids[2]).ItemID.empty()) << "a create reports the item it made";
  EXPECT_EQ(Value("SYNCED"), "s2");
  // The fixture seals with origin kind "mcp" and client id "agent-1". The creator on the stored
  // entry reflects the kind and not the client.
  EXPECT_EQ(Creator("SYNCED"), "remote-mcp");
  EXPECT_EQ(Value("CREATED"), "c1");
  EXPECT_EQ(Value("LOCALONLY"), big);
  // Which of the two entries this name reads as is left open; the check rules out just the refused
  // value.
  EXPECT_FALSE(Value("TWICE") == "x");
  for (const auto& a : v_->vault->SealedAcks()) {
    // Calling rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(a.idempotencyKey.rfind("sealedack.", 0), 0u) << a.idempotencyKey;
  }

  // The next cycle takes the deferred write; the handled ones are gone.
  Report again;
  ASSERT_FALSE(Cycle(&again, Accepting()));
  const auto next = ResultsByID(again);
  // Row 1 was the second write to SYNCED. It was held back while row 0 was applied, so the value
  // goes from s1 to s2 in the first cycle and to s3 in this one.
  ASSERT_EQ(next.count(ids[1]), 1u);
  EXPECT_EQ(next.at(ids[1]).Outcome, "applied");
  EXPECT_EQ(Value("SYNCED"), "s3");
  EXPECT_EQ(next.count(ids.back()), 0u) << "still no key for its epoch";
}

TEST_F(SealedDrain, AnOperationHandledBeforeIsAcknowledgedAgainWithItsStoredOutcome) {
  RemoteCreate("KEY", "k1");
  ASSERT_FALSE(Cycle(nullptr, Accepting()));
  // The document is sealed once and kept, because Queue seals anew with a fresh id on each call.
  // Queuing the same text twice is what makes the second delivery a replay; ids_.back() still
  // names it.
  const std::string doc = Sealed({.op = "set", .name = "KEY", .value = "k2"});
  v_->vault->QueueSealed(doc);
  ASSERT_FALSE(Cycle(nullptr, Accepting()));
  const auto first = HandledRow(ids_.back());
  ASSERT_TRUE(first);
  // The acknowledgement was lost: the service serves the operation again.
  v_->vault->QueueSealed(doc);
  // This local value is the probe: if the replay were applied again, KEY would go back to k2.
  Set("KEY", "local");
  Report r;
  ASSERT_FALSE(Cycle(&r, Accepting()));
  ASSERT_EQ(r.Sealed.size(), 1u);
  EXPECT_EQ(r.Sealed[0].Outcome, "applied");
  EXPECT_EQ(r.Sealed[0].Reason, "already_handled");
  EXPECT_EQ(Value("KEY"), "local") << "a replay writes nothing";
  // The row is compared as a whole with the one from the first handling, so a replay may not alter
  // the stored record either.
  EXPECT_EQ(HandledRow(ids_.back()), first);
}

// Ten synced secrets: the threshold is max(5, 10 * 20 / 100) = 5.
TEST_F(SealedDrain, DeletesPastTheMassDeleteThresholdAreHeldBackUnlessAllowed) {
  struct Case {
    int deletes;
    bool allow;
    bool held;
  };
  const std::vector<Case> cases = {{6, false, true}, {6, true, false}, {5, false, false}};
  const std::vector<std::string> names = SeedSynced(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.deletes) + (c.allow ? " allowed" : ""));
    v_->vault->ServeSealedPages({});
    // Held deletes stay in the queue. The second case therefore finds the six operations of the
    // first still waiting and differs from it in the permission alone.
    if (v_->vault->SealedQueued() == 0) {
      for (int i = 0; i < c.deletes; ++i) Queue({.op = "delete", .name = names[i]});
    }
    Report r;
    ASSERT_FALSE(Cycle(&r, Accepting(c.allow)));
    bool attention = false;
    for (const Attention& a : r.Attention) {
      attention |= a.Code == "mass_delete_blocked" && a.Reason == "sealed_deletes_held";
    }
    EXPECT_EQ(attention, c.held);
    // Held deletes are not reported as refused. They are missing from the report, still queued,
    // and their items keep their values.
    EXPECT_EQ(r.Sealed.size(), c.held ? 0u : static_cast<size_t>(c.deletes));
    EXPECT_EQ(v_->vault->SealedQueued(), c.held ? static_cast<size_t>(c.deletes) : 0u);
    EXPECT_EQ(Value(names[0]).has_value(), c.held);
    if (!c.held) break;
  }
}

// Five deletes equal the threshold for ten items and go through; six is the first count that is
// held.
TEST_F(SealedDrain, DeletesUpToTheThresholdGoThrough) {
  const std::vector<std::string> names = SeedSynced(10);
  for (int i = 0; i < 5; ++i) Queue({.op = "delete", .name = names[i]});
  Report r;
  ASSERT_FALSE(Cycle(&r, Accepting()));
  EXPECT_EQ(r.Sealed.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Value(names[i])) << names[i];
  EXPECT_TRUE(Value(names[5]));
}

// Four operations are stopped at the same point, and then the store is put into a different state
// for each. The next cycle has to tell from the store alone whether the write took effect, was
// overtaken or did not happen.
TEST_F(SealedDrain, AStopAfterTheIntentsIsSettledFromTheStoreWithoutWritingAgain) {
  RemoteCreate("APPLIED", "a0");
  RemoteCreate("GONE", "g0");
  RemoteCreate("SUPER", "s0");
  RemoteCreate("LOST", "l0");
  ASSERT_FALSE(Cycle(nullptr, Accepting()));
  const std::string applied = Queue({.op = "set", .name = "APPLIED", .value = "a1"});
  const std::string gone = Queue({.op = "delete", .name = "GONE"});
  const std::string super = Queue({.op = "set", .name = "SUPER", .value = "s1"});
  const std::string lost = Queue({.op = "set", .name = "LOST", .value = "l1"});

  // The first stop: intents recorded, nothing applied.
  bool stopped = false;
  // Returning an error from the hook ends the cycle at that point. The flag makes it fire once.
  e_->crashAt = [&](std::string_view at) -> Error {
    if (at != "after_sealed_intents" || stopped) return {};
    stopped = true;
    return Errorf("stopped at {}", at);
  };
  // An Error is true when it holds a failure, so this requires the cycle to fail, where the
  // ASSERT_FALSE calls on other cycles require success.
  ASSERT_TRUE(Cycle(nullptr, Accepting()));
  for (const std::string& id : {applied, gone, super, lost}) {
    auto row = HandledRow(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Outcome, "pending");
  }
  EXPECT_EQ(Value("APPLIED"), "a0");
  EXPECT_TRUE(Acks().empty());
  // What the interrupted cycle would have written lands by other hands:
  // the sealed write's own effect for two, a newer local write for one.
  ASSERT_FALSE(v_->store->Set(bg_, "APPLIED", "a1", "remote-mcp"));
  Delete("GONE");
  Set("SUPER", "newer");
  // The sequence numbers are taken after the writes above. If they are unchanged after the next
  // cycle, that cycle wrote neither entry again, even with an equal value.
  const int64_t seqApplied = EntrySeq("APPLIED");
  const int64_t seqSuper = EntrySeq("SUPER");

  e_->crashAt = nullptr;
  Report r;
  ASSERT_FALSE(Cycle(&r, Accepting()));
  const auto res = ResultsByID(r);
  // APPLIED holds the intended a1 and GONE is absent, so both count as applied. SUPER holds
  // "newer", which is neither the old s0 nor the intended s1, so it is superseded. LOST still
  // holds l0, so its write did not happen and is refused rather than retried.
  EXPECT_EQ(res.at(applied).Outcome, "applied");
  EXPECT_EQ(res.at(applied).Reason, "");
  EXPECT_EQ(res.at(gone).Outcome, "applied");
  EXPECT_EQ(res.at(super).Outcome, "applied");
  EXPECT_EQ(res.at(super).Reason, "superseded");
  EXPECT_EQ(res.at(lost).Outcome, "refused");
  EXPECT_EQ(res.at(lost).Reason, "interrupted");
  EXPECT_EQ(res.at(lost).ItemID, "");
  // Nothing was written again.
  EXPECT_EQ(EntrySeq("APPLIED"), seqApplied);
  EXPECT_EQ(EntrySeq("SUPER"), seqSuper);
  EXPECT_EQ(Value("SUPER"), "newer");
  EXPECT_EQ(Value("LOST"), "l0");
  EXPECT_EQ(Acks().at(lost), "refused");
  EXPECT_EQ(HandledRow(super)->Outcome, "applied");
}

TEST_F(SealedDrain, AStopAfterTheStoreWriteFinishesApplied) {
  RemoteCreate("KEY", "k0");
  ASSERT_FALSE(Cycle(nullptr, Accepting()));
  const std::string id = Queue({.op = "set", .name = "KEY", .value = "k1"});
  bool stopped = false;
  // The hook stays installed for the second cycle, and the flag is what lets that cycle run past
  // this point.
  e_->crashAt = [&](std::string_view at) -> Error {
    if (at != "after_sealed_apply" || stopped) return {};
    stopped = true;
    return Errorf("stopped at {}", at);
  };
  ASSERT_TRUE(Cycle(nullptr, Accepting()));
  // The store already holds the new value although the cycle failed. The next cycle must finish
  // the bookkeeping without a second write, which the unchanged sequence number shows.
  EXPECT_EQ(Value("KEY"), "k1");
  const int64_t seq = EntrySeq("KEY");
  Report r;
  ASSERT_FALSE(Cycle(&r, Accepting()));
  ASSERT_EQ(r.Sealed.size(), 1u);
  EXPECT_EQ(r.Sealed[0].SealedID, id);
  EXPECT_EQ(r.Sealed[0].Outcome, "applied");
  EXPECT_EQ(EntrySeq("KEY"), seq);
  EXPECT_EQ(Acks().at(id), "applied");
}

TEST_F(SealedDrain, AQueueThatGoesBackwardsFailsTheCycle) {
  ASSERT_FALSE(Cycle(nullptr, Accepting()));
  // One sealed document serves in all the pages, so the cases differ just in their seq and next
  // numbers.
  const std::string op = Sealed({.op = "set", .name = "X", .value = "x"});
  struct Case {
    std::string page;
    std::string want;  // empty: accepted
  };
  // Sequence numbers must rise strictly from above zero: a first seq of 0 fails, and so does 3
  // followed by 3. The cursor may not fall below the last seq seen, so next 2 after seq 3 fails.
  const std::vector<Case> cases = {
      {R"({"sealed":[{"seq":0,"op":)" + op + R"(}],"next":null})", "sealed queue out of order"},
      {R"({"sealed":[{"seq":3,"op":)" + op + R"(},{"seq":3,"op":)" + op + R"(}],"next":null})",
       "sealed queue out of order"},
      {R"({"sealed":[{"seq":3,"op":)" + op + R"(}],"next":2})", "sealed queue cursor went back"},
      // next equal to the last seq is fine; the second page is empty.
      {R"({"sealed":[{"seq":3,"op":)" + op + R"(}],"next":3})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    // The empty second page with a null next gives the accepted case an end to reach when it
    // follows its cursor.
    v_->vault->ServeSealedPages({c.page, R"({"sealed":[],"next":null})"});
    Report r;
    Error err = Cycle(&r, Accepting());
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
}

// One operation stays queued through the whole test. That the last cycle reports it shows that the
// earlier cycles left it alone.
TEST_F(SealedDrain, OnlyAHumanWriterDeviceWithTheLimitsDrains) {
  Queue({.op = "set", .name = "X", .value = "x"});
  Report off;
  ASSERT_FALSE(Cycle(&off, SyncOptions{}));
  EXPECT_TRUE(off.Sealed.empty()) << "not accepting sealed writes";
  v_->vault->SetLimit("sealed_page_max", 0);
  Report noLimit;
  ASSERT_FALSE(Cycle(&noLimit, Accepting()));
  EXPECT_TRUE(noLimit.Sealed.empty());
  v_->vault->SetLimit("sealed_page_max", 50);
  // A reader device never applies sealed writes.
  detection det;
  Report pulled;
  ASSERT_FALSE(Reconcile(det, pulled));
  EXPECT_TRUE(MayDrainSealed(*e_, Accepting(), *ps_, LimitsNow()));
  const std::string self = e_->cfg.DeviceID;
  // Swapping the device id alone turns the answer from yes to no, with the same options, pulled
  // state and limits source. The id is put back before the last cycle, which has to drain as the
  // original device.
  e_->cfg.DeviceID = v_->reader.Record.DeviceID;
  EXPECT_FALSE(MayDrainSealed(*e_, Accepting(), *ps_, LimitsNow()));
  e_->cfg.DeviceID = self;
  Report on;
  ASSERT_FALSE(Cycle(&on, Accepting()));
  EXPECT_EQ(on.Sealed.size(), 1u);
}

}  // namespace
}  // namespace zv::secretsync
