#include "secrets/secretsync/membershipaudit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/audit.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/audit.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sign.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using testing::SeededVault;
using testing::StandinDevice;
using testing::VaultFaults;

// The device under audit; its id is what the tests pass as the author whose changes count. kOther
// has the same account and role, so code that matched on either of those instead of the device id
// would fail here.
const zvv1::DeviceKeys kMe = StandinDevice(1, "ada@example.com", "owner");
const zvv1::DeviceKeys kOther = StandinDevice(2, "ada@example.com", "owner");
const zvv1::DeviceKeys kBob1 = StandinDevice(5, "bob@example.com", "editor");
const zvv1::DeviceKeys kBob2 = StandinDevice(6, "bob@example.com", "editor");
// 31 letters and one byte make 32 bytes. The seed is fixed, so the public key and the author id
// derived from it are the same on each run.
const std::string kRecoverySeed = std::string(31, 'r') + '\x07';

std::string RecoveryPub() { return zvv1::B64Encode(*zvv1::SignPublicKey(kRecoverySeed)); }
// Derived from the very key that Genesis names as recovery_sign_pub. An event with this author
// therefore belongs to the recovery key and not to a device listed in the log; the two must keep
// coming from one seed.
std::string RecoveryAuthor() { return *zvv1::DeviceIDFromSignPubB64(RecoveryPub()); }

// Builds an event without signing it or filling its Prev hash, so the logs below suit only code
// that goes by position, author and body. The default time of 5000 lets a test pass another value
// and see that it is carried over.
zvv1::MembershipEvent Ev(std::string type, const std::string& author, zvv1::Object body,
                         int64_t ts = 5000) {
  zvv1::MembershipEvent ev;
  ev.Type = std::move(type);
  ev.Author = author;
  ev.Body = std::move(body);
  ev.TS = ts;
  ev.KeyEpoch = 1;
  return ev;
}

// Lists both of ada's devices, so either can author later events. It is authored by kMe on
// purpose: a log audited from index 0 still yields nothing for it, as the cases with first 0 show.
zvv1::MembershipEvent Genesis() {
  return Ev("genesis", kMe.Record.DeviceID,
            {{"owner_account", "ada@example.com"},
             {"recovery_sign_pub", RecoveryPub()},
             {"devices", zvv1::Array{kMe.Record.JSONValue(), kOther.Record.JSONValue()}}});
}

// Names Bob's second device before his first, while the expected audit lists the ids sorted.
// Output that merely kept the order of the body would depend on how the event was written.
zvv1::MembershipEvent AddBob(const std::string& author) {
  return Ev("member_add", author,
            {{"account", "bob@example.com"},
             {"role", "editor"},
             {"devices", zvv1::Array{kBob2.Record.JSONValue(), kBob1.Record.JSONValue()}}},
            6000);
}

// The fields of an audit event that the table compares. The time is left out, and the defaulted
// comparison makes a whole vector of these comparable in one EXPECT_EQ.
struct Summary {
  std::string type, subject, account, role, previous;
  std::vector<std::string> subjects;
  bool operator==(const Summary&) const = default;
};
// Also checks that each event is reported under this device's id, whatever the log event was
// about. An absent SubjectDeviceIDs and an empty one both come out as an empty list here, so a
// test that cares about the difference must look at the event itself.
std::vector<Summary> Summarise(const std::vector<AuditEvent>& evs) {
  std::vector<Summary> out;
  for (const AuditEvent& e : evs) {
    EXPECT_EQ(e.DeviceID, kMe.Record.DeviceID);
    out.push_back({e.Type, e.SubjectDeviceID, e.Account, e.Role, e.PreviousRole,
                   e.SubjectDeviceIDs.value_or(std::vector<std::string>{})});
  }
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A member change gives one event for the account and then one for each device it brought or took
// along: adding Bob with two devices gives three events, member_add with both ids and two
// device_add events in sorted order.
TEST(MembershipAuditEvents, OwnChangesBecomeEventsInLogOrder) {
  const std::string me = kMe.Record.DeviceID;
  const std::string other = kOther.Record.DeviceID;
  const auto bobs = Sorted({kBob1.Record.DeviceID, kBob2.Record.DeviceID});
  const zvv1::DeviceKeys lone = StandinDevice(8, "cy@example.com", "reader");
  struct Case {
    const char* name;
    std::vector<zvv1::MembershipEvent> log;
    // Index into log of the first event to audit. Earlier entries yield no audit events but still
    // supply the roles and devices that later ones need.
    size_t first;
    std::vector<Summary> want;
  };
  // In the role case Bob is added as editor, another device makes him reader, and this device
  // makes him owner. The previous role has to be reader, which is known only if foreign events are
  // tracked too. In the recovery case the recovery key adds this device and then another one; only
  // the first becomes an event, a bare recover.
  const std::vector<Case> cases = {
      {"a member added with two devices",
       {Genesis(), AddBob(me)},
       1,
       {{"member_add", "", "bob@example.com", "editor", "", bobs},
        {"device_add", bobs[0], "", "", "", {}},
        {"device_add", bobs[1], "", "", "", {}}}},
      {"another device's changes say nothing", {Genesis(), AddBob(other)}, 0, {}},
      {"a member removed with devices from two events",
       {Genesis(), Ev("device_add", other, {{"device", lone.Record.JSONValue()}}),
        Ev("member_add", other,
           {{"account", "cy@example.com"},
            {"role", "reader"},
            {"devices", zvv1::Array{StandinDevice(9, "cy@example.com", "reader").Record.JSONValue()}}}),
        Ev("member_remove", me, {{"account", "cy@example.com"}})},
       3,
       [&] {
         // One id comes from a separate device_add and the other from the member_add itself. The
         // member_remove body names just the account, so both must have been collected while
         // following the log.
         auto ids = Sorted({lone.Record.DeviceID,
                            StandinDevice(9, "cy@example.com", "reader").Record.DeviceID});
         // The account event comes first and carries all ids; the device events follow in the same
         // sorted order and carry one id each.
         return std::vector<Summary>{{"member_remove", "", "cy@example.com", "", "", ids},
                                     {"device_remove", ids[0], "", "", "", {}},
                                     {"device_remove", ids[1], "", "", "", {}}};
       }()},
      {"a role set by another device is the next change's previous role",
       {Genesis(), AddBob(other), Ev("role_set", other, {{"account", "bob@example.com"}, {"role", "reader"}}),
        Ev("role_set", me, {{"account", "bob@example.com"}, {"role", "owner"}})},
       0,
       {{"role_set", "", "bob@example.com", "owner", "reader", {}}}},
      {"a recovery that added this device",
       {Genesis(), Ev("device_remove", other, {{"device_id", me}}),
        Ev("device_add", RecoveryAuthor(), {{"device", kMe.Record.JSONValue()}}),
        Ev("device_add", RecoveryAuthor(), {{"device", lone.Record.JSONValue()}})},
       0,
       {{"recover", "", "", "", "", {}}}},
      {"events before the first index are only tracked",
       {Genesis(), AddBob(me), Ev("rekey", me, {}), Ev("recovery_rotate", me, {{"recovery_sign_pub", RecoveryPub()}})},
       2,
       {{"rekey", "", "", "", "", {}}, {"recovery_rotate", "", "", "", "", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MembershipAuditEvents(c.log, me, c.first);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Summarise(*got), c.want);
    // Validate returns an Error, which is false when there is nothing to report. Whatever is
    // derived from the log has to pass the audit format's own check as well as match the table.
    for (const AuditEvent& e : *got) EXPECT_FALSE(e.Validate()) << e.Type;
  }
}

// The account's only device is removed before the account, so at index 3 there is no device left
// to name. The id list must then be absent, which Summarise could not tell from empty, and no
// device_remove may follow.
TEST(MembershipAuditEvents, MemberRemovedWithoutDevicesNamesNone) {
  const std::string me = kMe.Record.DeviceID;
  std::vector<zvv1::MembershipEvent> log = {
      Genesis(), Ev("member_add", me,
                    {{"account", "dee@example.com"},
                     {"role", "reader"},
                     {"devices", zvv1::Array{StandinDevice(11, "dee@example.com", "reader").Record.JSONValue()}}}),
      Ev("device_remove", me, {{"device_id", StandinDevice(11, "dee@example.com", "reader").Record.DeviceID}}),
      Ev("member_remove", me, {{"account", "dee@example.com"}}, 7777)};
  auto got = MembershipAuditEvents(log, me, 3);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Type, "member_remove");
  EXPECT_FALSE((*got)[0].SubjectDeviceIDs.has_value());
  // Differs from the default of 5000, so this shows the time is taken from the membership event
  // itself.
  EXPECT_EQ((*got)[0].TS, 7777);
}

// A log that cannot be followed is reported as a membership alarm instead of being skipped, since
// a skipped event would leave wrong roles or devices for all later ones. This holds for foreign
// authors too, as the role_set case shows.
TEST(MembershipAuditEvents, BodiesThatCannotBeFollowedAreMembershipAlarms) {
  const std::string me = kMe.Record.DeviceID;
  struct Case {
    const char* name;
    zvv1::MembershipEvent ev;
    bool before_first;  // the event lies before the first index to audit
  };
  const std::vector<Case> cases = {
      {"genesis without owner",
       Ev("genesis", me, {{"recovery_sign_pub", RecoveryPub()}, {"devices", zvv1::Array{}}}), true},
      {"member_add without devices",
       Ev("member_add", me, {{"account", "x"}, {"role", "reader"}, {"devices", zvv1::Array{}}}),
       true},
      {"device_remove without id", Ev("device_remove", me, {}), true},
      {"member_remove of an unknown account", Ev("member_remove", me, {{"account", "nobody"}}),
       true},
      {"role_set of an account that never held a role",
       Ev("role_set", kOther.Record.DeviceID, {{"account", "dee@example.com"}, {"role", "reader"}}),
       true},
      {"own device_remove naming no valid id", Ev("device_remove", me, {{"device_id", "short"}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<zvv1::MembershipEvent> log;
    // The broken genesis takes the place of the good one; every other case needs a valid start so
    // that its own event is what fails.
    if (c.ev.Type != "genesis") log.push_back(Genesis());
    log.push_back(c.ev);
    // With first equal to the log's size there is nothing to audit, so an alarm can come only from
    // tracking. With 0 the event itself is up for auditing.
    auto got = MembershipAuditEvents(log, me, c.before_first ? log.size() : 0);
    ASSERT_FALSE(got.ok());
    ASSERT_NE(AsAlarmError(got.error()), nullptr) << got.error().Message();
    EXPECT_EQ(AsAlarmError(got.error())->Code, "membership");
  }
}

// Once a change has landed at the vault, an ordinary failure of the audit must not make the change
// look failed. Alarms, removal of this device and corrupt state still come back, also when wrapped
// in another error.
TEST(FatalAfterLanding, KeepsOnlyAlarmsRemovalAndCorruptState) {
  const zvvhttp::APIError refused{500, "internal"};
  struct Case {
    const char* name;
    Error err;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"none", Error(), false},
      {"alarm", alarm("fork"), true},
      {"wrapped alarm", Errorf("reading: {}", alarm("withheld")), true},
      {"removed", Errorf("x: {}", ErrDeviceRemoved()), true},
      {"corrupt", ErrCorruptState(), true},
      {"vault refusal", zvvhttp::APIErrorValue(refused), false},
      {"network", Errorf("{}: down", zvvhttp::ErrServerUnreachable()), false},
      {"audit update refused", ErrAuditUpdateRefused(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(FatalAfterLanding(c.err)), c.kept);
  }
}

// home_ is declared before the vault and the engine, so it is destroyed after both, and the engine
// goes before the vault it talks to.
class MembershipAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = std::make_unique<SeededVault>(home_.zolvane_home());
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, in which case there is no engine to
    // close.
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  // Stores the vault's limits in limits_ as a side effect. Tests pass limits_ on to the audit
  // calls, so they have to call this first.
  PullState Pull() {
    auto limits = CheckMeta(bg_, *e_);
    EXPECT_TRUE(limits.ok());
    limits_ = *limits;
    Report r;
    auto ps = PullWithRetry(bg_, *e_, r, limits_);
    EXPECT_TRUE(ps.ok()) << ps.error().Message();
    return ps.ok() ? std::move(ps).value() : PullState{};
  }
  int64_t MetaInt(const char* key) {
    int64_t out = 0;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto v, tx.MetaInt(bg_, key));
      // A key that was never written reads as 0, so 0 in the tests below means that the mark has
      // not moved.
      out = v.value_or(0);
      return {};
    }));
    return out;
  }
  size_t PendingAudit() {
    size_t n = 0;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto rows, PendingAuditRows(bg_, tx));
      n = rows.size();
      return {};
    }));
    return n;
  }
  // Fills the audit outbox to the strict capacity.
  void FillOutbox(const PullState& ps) {
    ServerLimits one = limits_;
    // One event for each batch makes one row for each event, so kAuditRowsStrict events take
    // exactly that many rows. With the vault's own limit several would share a row and the outbox
    // would not be full.
    one.audit_batch_max = 1;
    std::vector<AuditEvent> evs;
    for (size_t i = 0; i < kAuditRowsStrict; ++i) {
      AuditEvent ev;
      ev.Type = "rekey";
      ev.DeviceID = e_->cfg.DeviceID;
      ev.TS = static_cast<int64_t>(i);
      evs.push_back(ev);
    }
    ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(bool all, EnqueueAuditEventsTx(bg_, tx, *e_, ps, evs, true, one));
      EXPECT_TRUE(all);
      return {};
    }));
  }

  ctx::Context bg_ = ctx::Context::Background();
  testing::ScopedHome home_;
  std::unique_ptr<SeededVault> v_;
  std::unique_ptr<Engine> e_;
  ServerLimits limits_;
};

// Queueing and moving the mark must survive a stop between them and the send. The mark is 2 with
// one pending row, because both events fit into a single batch; later cycles send that row and
// must not queue the events again.
TEST_F(MembershipAudit, EachEventIsQueuedOnceAcrossAStop) {
  // The first cycle stops right after queueing its audit.
  e_->crashAt = [](std::string_view point) -> Error {
    if (point == "after_audit_queue") return Error::New("stopped");
    return {};
  };
  Report r;
  // Error is true on failure, so this expects the cycle to fail, while the ASSERT_FALSE calls
  // below expect success.
  ASSERT_TRUE(e_->SyncOnce(bg_, {}, r));
  EXPECT_EQ(MetaInt("audit_membership_seq"), 2);
  EXPECT_EQ(PendingAudit(), 1u);
  EXPECT_TRUE(v_->vault->auditEntries().empty());

  e_->crashAt = nullptr;
  ASSERT_FALSE(e_->SyncOnce(bg_, {}, r));
  // The second full cycle has nothing new to report; if it queued the old events again, the count
  // below would exceed 2.
  ASSERT_FALSE(e_->SyncOnce(bg_, {}, r));
  EXPECT_EQ(v_->vault->auditEntries().size(), 2u);
  EXPECT_EQ(PendingAudit(), 0u);

  // A later change of this device is audited by itself.
  v_->AppendEvent(v_->self, "role_set", zvv1::Object{{"account", "bob@example.com"}, {"role", "editor"}});
  ASSERT_FALSE(e_->SyncOnce(bg_, {}, r));
  EXPECT_EQ(MetaInt("audit_membership_seq"), 3);
  EXPECT_EQ(v_->vault->auditEntries().size(), 3u);
}

// A full outbox is answered with false, not with an error. The mark has to stay at 0: had it
// moved, the unqueued events would never be picked up again.
TEST_F(MembershipAudit, FullOutboxLeavesEventsUnqueuedAndTheCountUnmoved) {
  PullState ps = Pull();
  FillOutbox(ps);
  auto queued = QueueMembershipAuditEvents(bg_, *e_, ps, limits_);
  ASSERT_TRUE(queued.ok()) << queued.error().Message();
  EXPECT_FALSE(*queued);
  EXPECT_EQ(MetaInt("audit_membership_seq"), 0);
  EXPECT_EQ(PendingAudit(), kAuditRowsStrict);
}

TEST_F(MembershipAudit, KeySwitchRefusedWhileTheAuditOutboxStaysFull) {
  PullState ps = Pull();
  FillOutbox(ps);
  VaultFaults f;
  f.auditPostCode = "quota_exceeded";
  // Far more refusals than the test needs, so no retry gets a row through and the outbox stays
  // full.
  f.auditPostRefusals = 1000;
  v_->vault->SetFaults(f);
  Error err = AuditBeforeKeySwitch(bg_, *e_, ps, limits_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrRotationStopped()));
  EXPECT_EQ(err.Message(),
            "secretsync: a device key rotation was stopped; resume it first: the audit outbox is "
            "full; resume once the audit stream accepts entries");
  EXPECT_EQ(MetaInt("audit_membership_seq"), 0);
}

// Here the vault accepts entries, so the send empties rows and the two membership events then find
// room. The final count is the filler plus those two, which shows that nothing was dropped to make
// space.
TEST_F(MembershipAudit, KeySwitchGoesOnOnceTheSendMadeRoom) {
  PullState ps = Pull();
  FillOutbox(ps);
  ASSERT_FALSE(AuditBeforeKeySwitch(bg_, *e_, ps, limits_));
  EXPECT_EQ(MetaInt("audit_membership_seq"), 2);
  ASSERT_FALSE(SendQueuedAudit(bg_, *e_, ps, limits_));
  EXPECT_EQ(PendingAudit(), 0u);
  EXPECT_EQ(v_->vault->auditEntries().size(), kAuditRowsStrict + 2);
}

TEST_F(MembershipAudit, AfterALandedChangeOnlyFatalFailuresComeBack) {
  PullState ps = Pull();
  VaultFaults f;
  f.auditPostCode = "quota_exceeded";
  // A single refusal fails the send inside RecordMembershipAudit and is then used up. The call
  // reports no error and the row stays pending, so the explicit send further down can deliver it.
  f.auditPostRefusals = 1;
  v_->vault->SetFaults(f);
  EXPECT_FALSE(RecordMembershipAudit(bg_, *e_, ps, limits_));
  EXPECT_EQ(PendingAudit(), 1u);

  // A fork found while reading the stream during the send is returned.
  ASSERT_FALSE(SendQueuedAudit(bg_, *e_, ps, limits_));
  // The send above emptied the outbox; this gives the next call a row to send.
  ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
    AuditEvent ev;
    ev.Type = "rekey";
    ev.DeviceID = e_->cfg.DeviceID;
    ZV_ASSIGN_OR_RETURN(bool all, EnqueueAuditEventsTx(bg_, tx, *e_, ps, {ev}, false, limits_));
    EXPECT_TRUE(all);
    return {};
  }));
  VaultFaults fork;
  fork.auditAlterSeq = 1;
  v_->vault->SetFaults(fork);
  Error err = RecordMembershipAudit(bg_, *e_, ps, limits_);
  ASSERT_NE(AsAlarmError(err), nullptr) << err.Message();
  EXPECT_EQ(AsAlarmError(err)->Code, "fork");
}

}  // namespace
}  // namespace zv::secretsync
