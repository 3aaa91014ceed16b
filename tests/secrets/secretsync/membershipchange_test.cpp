#include "secrets/secretsync/membershipchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/wraps.h"
#include "secrets/zvvhttp/errors.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using enrolfix::Bg;
using std::chrono::milliseconds;

class MembershipChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = seeded_.Open(Bg());
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine_ = std::move(e).value();
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_FALSE(engine_->Close());
    }
  }

  // A valid device_add of a new owner device, signed by author (empty:
  // this device).
  PlanBuilder AddDevice(int n, std::string author = "", std::string seed = "") {
    return [this, n, author, seed](const PullState& ps) -> Result<std::optional<EventPlan>> {
      ++builds_;
      zvv1::DeviceKeys d = testing::StandinDevice(n, "ada@example.com", "owner");
      // Wraps the vault keys for the new device and puts their digest into the body, so the event
      // and the wraps sent with it have to be made from the same state.
      ZV_ASSIGN_OR_RETURN(auto wraps,
                          WrapEpochsTo(ps.vks, ps.mv.state.KeyEpoch, seeded_.vaultID, d.Record));
      ZV_ASSIGN_OR_RETURN(std::string digest, zvv1::WrapsDigest(wraps));
      EventPlan p;
      p.typ = "device_add";
      p.body = zvv1::Object{{"device", d.Record.JSONValue()},
                            {"sas", zvv1::B64Encode(std::string(32, 's'))},
                            {"wraps_digest", digest}};
      p.wraps = wraps;
      p.author = author;
      p.seed = seed;
      return std::optional<EventPlan>(p);
    };
  }

  Result<int64_t> Append(const PlanBuilder& build) {
    Report report;
    // Neither a real position nor the -1 that stands for nothing posted, so a result of -2 would
    // show that the operation succeeded without setting it.
    int64_t seq = -2;
    Error err = LockedOp(Bg(), *engine_, {}, report, [&](Report& r, const ServerLimits& l) {
      auto s = AppendMembership(Bg(), *engine_, r, l, build);
      // The error leaves through LockedOp, so the tests see it as a caller of the whole operation
      // would.
      if (!s.ok()) return s.error();
      seq = *s;
      return Error();
    });
    if (err) return err;
    return seq;
  }

  // Members are initialised in this order and seeded_ takes its path from home_, so home_ has to
  // stay first.
  testing::ScopedHome home_;
  testing::SeededVault seeded_{home_.zolvane_home()};
  std::unique_ptr<Engine> engine_;
  enrolfix::RecordedWaits waits_;
  int builds_ = 0;
};

TEST_F(MembershipChangeTest, ConflictWaitsRepullsAndRebuilds) {
  // The other device's event lands while this one waits: the next attempt
  // must be built on top of it.
  seeded_.vault->QueueMembershipRefusals({"conflict"});
  // Copied before the peer writes. The peer's event takes before + 1 and this device's takes
  // before + 2; as positions start at 0, the log then holds before + 3 events.
  const int64_t before = seeded_.state.Seq;
  waits_.onWait = [this] {
    zvv1::DeviceKeys d = testing::StandinDevice(11, "ada@example.com", "owner");
    seeded_.AppendEvent(seeded_.peer, "device_add",
                        zvv1::Object{{"device", d.Record.JSONValue()},
                                     {"sas", zvv1::B64Encode(std::string(32, 's'))},
                                     {"wraps_digest", zvv1::B64Encode(std::string(32, 'w'))}});
  };
  auto seq = Append(AddDevice(9));
  ASSERT_TRUE(seq.ok()) << seq.error().Message();
  EXPECT_EQ(*seq, before + 2);
  const auto events = seeded_.vault->membershipEvents();
  ASSERT_EQ(events.size(), static_cast<size_t>(before + 3));
  EXPECT_EQ(events.back().Author, seeded_.self.Record.DeviceID);
  // The link to the peer's event proves a rebuild on the new log. Posting the first plan again
  // would have pointed at the event before it.
  EXPECT_EQ(events.back().Prev, zvv1::MembershipEventHash(events[before + 1]).value());
  // Once for the refused attempt and once after the new pull.
  EXPECT_EQ(builds_, 2);
  ASSERT_EQ(waits_.waits.size(), 1u);
  EXPECT_GE(waits_.waits[0], milliseconds(250));
  EXPECT_LT(waits_.waits[0], milliseconds(500));
}

// The error names the reason first and keeps the vault's last refusal inside, so callers can match
// either. Conflicts are waited out; a bad request is not, and for a role_set it is named as a
// refused role change instead of churn.
TEST_F(MembershipChangeTest, ExhaustedAttemptsNameWhyAndKeepTheLastError) {
  struct Case {
    const char* code;
    const char* kind;
    const Error& want;
    size_t waits;
  };
  const std::vector<Case> cases = {
      {"conflict", "device_add", ErrMembershipChurn(), 4},
      {"bad_request", "role_set", ErrRoleChangeRefused(), 0},
      {"bad_request", "device_add", ErrMembershipChurn(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.kind);
    // The recorder is shared by all cases, so waits from the case before would be counted again.
    waits_.waits.clear();
    seeded_.vault->QueueMembershipRefusals({c.code, c.code, c.code, c.code});
    PlanBuilder build = AddDevice(9);
    if (std::string(c.kind) == "role_set") {
      build = [](const PullState&) -> Result<std::optional<EventPlan>> {
        EventPlan p;
        p.typ = "role_set";
        p.body = zvv1::Object{{"account", "bob@example.com"}, {"role", "editor"}};
        return std::optional<EventPlan>(p);
      };
    }
    auto seq = Append(build);
    ASSERT_FALSE(seq.ok());
    EXPECT_TRUE(errors::Is(seq.error(), c.want)) << seq.error().Message();
    EXPECT_TRUE(HasCode(seq.error(), c.code)) << "the last refusal stays matchable";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(seq.error().Message().rfind(c.want.Message() + ": ", 0), 0u) << seq.error().Message();
    ASSERT_EQ(waits_.waits.size(), c.waits);
    for (size_t i = 0; i < waits_.waits.size(); ++i) {
      // The lower bounds are 250, 500, 1000 and 2000 ms, each wait staying below twice its own
      // bound.
      const auto d = milliseconds(250) * (1 << i);
      EXPECT_GE(waits_.waits[i], d);
      EXPECT_LT(waits_.waits[i], 2 * d);
    }
  }
}

// An empty optional from the builder means that the pulled state already needs no change. The call
// succeeds with -1, and the log keeps its Seq + 1 events.
TEST_F(MembershipChangeTest, NothingToDoPostsNothing) {
  auto seq = Append([](const PullState&) -> Result<std::optional<EventPlan>> {
    return std::optional<EventPlan>();
  });
  ASSERT_TRUE(seq.ok()) << seq.error().Message();
  EXPECT_EQ(*seq, -1);
  EXPECT_EQ(seeded_.vault->membershipEvents().size(), static_cast<size_t>(seeded_.state.Seq + 1));
}

// The vault answers forbidden about the author of the event. If that is this device, it has been
// removed; if the event was signed with another identity, the answer says nothing about this
// device and the plain code has to come through.
TEST_F(MembershipChangeTest, ForbiddenMeansRemovedOnlyForThisDevicesOwnEvents) {
  seeded_.vault->QueueMembershipRefusals({"forbidden"});
  auto own = Append(AddDevice(9));
  ASSERT_FALSE(own.ok());
  EXPECT_TRUE(errors::Is(own.error(), ErrDeviceRemoved()));

  seeded_.vault->QueueMembershipRefusals({"forbidden"});
  auto other = Append(AddDevice(10, seeded_.peer.Record.DeviceID, seeded_.peer.SignSeed));
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(errors::Is(other.error(), ErrDeviceRemoved()));
  EXPECT_TRUE(HasCode(other.error(), "forbidden"));
}

TEST_F(MembershipChangeTest, StoredAlarmStopsBeforeTheLockAndTheVault) {
  ASSERT_FALSE(engine_->state->Update(Bg(), [](syncstate::Tx& tx) {
    return tx.SetMetaString(Bg(), "alarm", "fork");
  }));
  // Opening the engine may already have sent requests, so the test compares against this count and
  // not against zero.
  const size_t before = seeded_.vault->requests().size();
  bool ran = false;
  Report report;
  Error err = LockedOp(Bg(), *engine_, {}, report, [&](Report&, const ServerLimits&) {
    ran = true;
    return Error();
  });
  const AlarmError* a = AsAlarmError(err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, "fork");
  EXPECT_FALSE(ran);
  EXPECT_EQ(seeded_.vault->requests().size(), before);
}

// Three entries with one repeat come back as two, in the order in which they were first reported.
TEST_F(MembershipChangeTest, LockedOpReportsRepeatedAttentionOnce) {
  Report report;
  Error err = LockedOp(Bg(), *engine_, {}, report, [](Report& r, const ServerLimits&) {
    r.Attention.push_back({"seal_key_mismatch"});
    r.Attention.push_back({"alias_shadowed", "", "", "A"});
    r.Attention.push_back({"seal_key_mismatch"});
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(report.Attention.size(), 2u);
  EXPECT_EQ(report.Attention[0].Code, "seal_key_mismatch");
  EXPECT_EQ(report.Attention[1].Ref, "A");
}

// Of the held epochs 0, 1, 2, 4 and 5, a target of 4 gives wraps for 1, 2 and 4: epoch 0 is left
// out, the gap at 3 is passed over and 5 lies beyond the target. A target that is itself not held
// fails, as 3 does.
TEST(WrapEpochsTo, WrapsHeldEpochsUpToTheGivenOneInOrder) {
  zvv1::DeviceKeys d = testing::StandinDevice(9, "ada@example.com", "owner");
  const std::string vault = testing::StandinID(1);
  keystore::VaultKeys vks;
  vks[0] = std::string(32, '\x10');
  vks[1] = std::string(32, '\x11');
  vks[2] = std::string(32, '\x12');
  vks[4] = std::string(32, '\x14');
  vks[5] = std::string(32, '\x15');
  auto wraps = WrapEpochsTo(vks, 4, vault, d.Record);
  ASSERT_TRUE(wraps.ok()) << wraps.error().Message();
  std::vector<int64_t> epochs;
  for (const auto& w : *wraps) {
    epochs.push_back(w.KeyEpoch);
    // Opening each wrap with the device's own secret shows that it holds the key of the epoch it
    // claims, which the epoch number alone would not.
    auto key = zvv1::UnwrapFromDevice(w.JSONValue(), vault, d.Record.DeviceID, d.KxSecret);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_EQ(*key, vks[w.KeyEpoch]);
  }
  EXPECT_EQ(epochs, (std::vector<int64_t>{1, 2, 4}));
  auto missing = WrapEpochsTo(vks, 3, vault, d.Record);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrVaultKeyMissing()));
}

TEST(MembershipRetryDelay, DoublesWithJitterBelowTheNextStep) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto d = milliseconds(250) * (1 << attempt);
    // The delay varies from call to call, so each step is drawn many times. Step 1, for instance,
    // has to stay at or above 500 ms and below 1000 ms, which keeps the steps from overlapping.
    for (int i = 0; i < 50; ++i) {
      const auto got = membershipRetryDelay(attempt);
      EXPECT_GE(got, d);
      EXPECT_LT(got, 2 * d);
    }
  }
}

}  // namespace
}  // namespace zv::secretsync
