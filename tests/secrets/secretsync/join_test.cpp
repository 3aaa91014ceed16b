/*
 * Takes a new device through joining a vault: BeginJoin produces a code, the member prepares an
 * offer from it, both sides derive six digits, the member approves, and CompleteJoin opens the
 * joined engine. Two homes share one in-process vault, and the joiner's time comes from clock_,
 * which stands still until a test moves it. Other tests stop the join halfway, cancel it, let it
 * expire, or alter the offer or the vault's answers, then check which keys and files remain. The
 * last part pages through the membership chain with scripted answers.
 */
#include "secrets/secretsync/join.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "secrets/secretsync/approve.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/joincomplete.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/wraps.h"
#include "secrets/zvvhttp/errors.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using enrolfix::Bg;
using enrolfix::Exists;
using enrolfix::Home;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Home a is a member of a seeded vault; home b, beside it, joins it.
class JoinTest : public ::testing::Test {
 public:
  void SetUp() override { Reset(scoped_.zolvane_home()); }
  // The engines are closed here rather than left to their destructors, so that an error from Close
  // fails the test.
  void TearDown() override {
    if (approver_) {
      EXPECT_FALSE(approver_->Close());
    }
    if (joined_) {
      EXPECT_FALSE(joined_->Close());
    }
  }

  // A fresh vault, approver and joiner below root.
  void Reset(const std::string& root) {
    // SetUp and the alarm cases both come through here. A previous approver is closed and
    // destroyed before the vault it was opened from is replaced.
    if (approver_) {
      EXPECT_FALSE(approver_->Close());
    }
    approver_.reset();
    a_ = std::make_unique<testing::SeededVault>(root + "/a");
    b_ = std::make_unique<Home>(root + "/b");
    auto e = a_->Open(Bg());
    ASSERT_TRUE(e.ok()) << e.error().Message();
    approver_ = std::move(e).value();
  }

  JoinOptions Opts() {
    JoinOptions o = enrolfix::JoinFor(*b_, *a_->vault);
    // Captures the fixture and not the time, so options made earlier also see later changes to
    // clock_.
    o.Now = [this] { return clock_; };
    return o;
  }

  PendingJoin Begin() {
    auto p = BeginJoin(Bg(), Opts());
    EXPECT_TRUE(p.ok()) << p.error().Message();
    // After a failure the caller goes on with an empty value; the failure has already been
    // recorded.
    return p.ok() ? *p : PendingJoin{};
  }

  Approval Prepare(const std::string& code) {
    auto ap = PrepareApproval(Bg(), *approver_, code, {});
    EXPECT_TRUE(ap.ok()) << ap.error().Message();
    return ap.ok() ? *ap : Approval{};
  }

  // The offer re-encoded after change.
  std::string Tampered(const Approval& ap, const std::function<void(Offer&)>& change) {
    // Works on a copy, so the approval keeps its original offer and can still be compared with the
    // changed code.
    Offer o = ap.offer;
    change(o);
    auto code = o.Encode();
    EXPECT_TRUE(code.ok()) << code.error().Message();
    return code.ok() ? *code : "";
  }

  // On success the opened engine lands in joined_, which TearDown closes. The result is copied out
  // on failure as well.
  Error Complete(const std::string& offer, const std::string& sas,
                 std::chrono::nanoseconds wait = {}, JoinResult* out = nullptr) {
    JoinResult r;
    Error err = CompleteJoin(Bg(), offer, sas, wait, Opts(), joined_, r);
    if (out != nullptr) *out = r;
    return err;
  }

  // A join leaves four traces: the device key, the vault keys, the database and the config. An
  // undone join must have removed all of them.
  bool JoiningHomeUndone() {
    return !b_->keys->device && b_->keys->vaultKeys.empty() && !Exists(b_->dir + "/sync.db") &&
           !Exists(b_->dir + "/config.json");
  }

  testing::ScopedHome scoped_;
  std::unique_ptr<testing::SeededVault> a_;
  std::unique_ptr<Home> b_;
  std::unique_ptr<Engine> approver_;
  std::unique_ptr<Engine> joined_;
  // Taken once when the fixture is built, so elapsed time in these tests is exactly what a test
  // adds.
  Clock::time_point clock_ = Clock::now();
  enrolfix::RecordedWaits waits_;
};

TEST_F(JoinTest, JoinsEndToEndWithTheSixDigits) {
  const PendingJoin p = Begin();
  // Finding the text at position 0 with a search that starts at 0 is a prefix test.
  EXPECT_EQ(p.Code.rfind("zvj1-", 0), 0u);
  Approval ap = Prepare(p.Code);
  EXPECT_EQ(ap.DeviceID(), p.DeviceID);
  EXPECT_EQ(ap.Describe(), "a device labelled \"laptop\"");

  // The joiner derives the digits from the offer code by itself; they must equal the ones the
  // approver shows.
  auto sas = JoinSAS(Bg(), ap.OfferCode(), Opts());
  ASSERT_TRUE(sas.ok()) << sas.error().Message();
  EXPECT_EQ(*sas, ap.SAS());
  EXPECT_EQ(sas->size(), 6u);

  // The approval lands while the new device waits: its first read is
  // refused as it is no member yet, and the approver confirms meanwhile.
  a_->vault->ForbidMembershipReads(1);
  ApproveResult approved;
  // Runs inside the joiner's wait, so the approval falls between the refused read and the next one
  // without a second thread.
  waits_.onWait = [&] {
    auto r = Approve(Bg(), *approver_, &ap, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    approved = *r;
  };
  JoinResult result;
  // The digits are passed as two groups of three with a space between them, which must be accepted
  // like the plain six.
  Error err = Complete(ap.OfferCode(), sas->substr(0, 3) + " " + sas->substr(3), {}, &result);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(joined_);
  ASSERT_EQ(waits_.waits.size(), 1u);
  // The limit was left at zero, yet one wait of three seconds took place, so zero does not mean
  // giving up at the first refusal.
  EXPECT_EQ(waits_.waits[0], seconds(3));
  EXPECT_EQ(result.MembershipSeq, approved.MembershipSeq);
  EXPECT_EQ(result.DeviceID, p.DeviceID);
  EXPECT_EQ(result.VaultID, a_->vaultID);

  auto cfg = ReadConfig(b_->dir);
  ASSERT_TRUE(cfg.ok() && *cfg);
  EXPECT_TRUE((*cfg)->Enabled);
  EXPECT_EQ((*cfg)->SetupState, kSetupComplete);
  // The joiner holds the same key for epoch 1 as the vault was seeded with.
  EXPECT_EQ(b_->keys->vaultKeys.at(1), a_->vaultKey);
  EXPECT_FALSE(ReadPendingJoin(Bg(), b_->dir, clock_).value().has_value())
      << "the first cycle drops the pending record";

  // The approver keeps the new device's label.
  std::map<std::string, std::string> labels;
  ASSERT_FALSE(approver_->state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
    labels = tx.DeviceLabels(Bg()).value();
    return {};
  }));
  EXPECT_EQ(labels[p.DeviceID], "laptop");

  // A second approval of the same code adds nothing and reports the same
  // event.
  const size_t events = a_->vault->membershipEvents().size();
  auto again = Approve(Bg(), *approver_, &ap, {});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->MembershipSeq, approved.MembershipSeq);
  EXPECT_EQ(a_->vault->membershipEvents().size(), events);
}

TEST_F(JoinTest, StopAfterKeysResumesWithTheSameDevice) {
  JoinOptions o = Opts();
  // The hook fails at the one named point and returns an empty error, meaning carry on, at the
  // others.
  o.CrashAt = [](std::string_view point) -> Error {
    return point == "after_join_keys" ? Error::New("stopped") : Error();
  };
  auto stopped = BeginJoin(Bg(), o);
  ASSERT_FALSE(stopped.ok());
  // The call failed, but the device key and the pending record were already written. The next
  // BeginJoin picks them up instead of making a second device.
  ASSERT_TRUE(b_->keys->device);
  auto pending = ReadPendingJoin(Bg(), b_->dir, clock_);
  ASSERT_TRUE(pending.ok() && pending->has_value());
  const PendingJoin again = Begin();
  EXPECT_EQ(again.DeviceID, (*pending)->DeviceID);
  EXPECT_EQ(again.Code, (*pending)->Code);
}

// A join stopped once config.json was written: running it again, with no
// offer and no digits, only runs the first cycle.
TEST_F(JoinTest, StopAfterEnablingFinishesWithTheFirstCycleOnly) {
  const PendingJoin p = Begin();
  Approval ap = Prepare(p.Code);
  ASSERT_TRUE(Approve(Bg(), *approver_, &ap, {}).ok());
  // Keeps a copy of the raw pending record now, because the completed join below removes it and
  // the test has to put it back.
  auto doc = ReadPendingEnroll(Bg(), b_->dir, std::chrono::duration_cast<milliseconds>(
                                                  clock_.time_since_epoch()).count());
  ASSERT_TRUE(doc.ok() && doc->has_value());
  ASSERT_FALSE(Complete(ap.OfferCode(), ap.SAS()));
  // The engine must be closed and released before the same home is opened again.
  ASSERT_FALSE(joined_->Close());
  joined_.reset();
  // What a stop between config.json and the first cycle leaves behind.
  auto accepted = (*doc)->WithCheckpoint(a_->vaultID, ap.offer.Checkpoint);
  ASSERT_TRUE(accepted.ok());
  ASSERT_FALSE(WritePendingEnroll(Bg(), b_->dir, 0, *accepted));
  OpenOptions oo = Opts().MakeOpenOptions();
  // An ordinary open is refused while the pending record is there, so CompleteJoin has to finish
  // the work.
  auto refused = Open(Bg(), oo);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnfinishedEnrollment()));

  JoinResult r;
  Error err = Complete("", "", {}, &r);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(joined_);
  // No offer was processed in this run, so there is no membership event to report and the sequence
  // is -1.
  EXPECT_EQ(r.MembershipSeq, -1);
  EXPECT_EQ(r.VaultID, a_->vaultID);
  EXPECT_FALSE(ReadPendingJoin(Bg(), b_->dir, clock_).value().has_value());
}

TEST_F(JoinTest, NonceLastsFifteenMinutes) {
  const PendingJoin first = Begin();
  // Ten minutes is within the nonce's life, so the same code is returned and the life is not
  // extended.
  clock_ += minutes(10);
  const PendingJoin same = Begin();
  EXPECT_EQ(same.Code, first.Code);
  EXPECT_EQ(same.DeviceID, first.DeviceID);

  // An offer for the code is good exactly 900 seconds after the nonce.
  Approval ap = Prepare(first.Code);
  // Goes back to the moment the nonce was made, so the 900 seconds count from there and not from
  // the second BeginJoin.
  clock_ -= minutes(10);
  clock_ += seconds(900);
  EXPECT_TRUE(JoinSAS(Bg(), ap.OfferCode(), Opts()).ok());
  // One millisecond past 900 seconds the pending join counts as gone, which gives ErrNoJoin and
  // not a mismatch.
  clock_ += milliseconds(1);
  auto late = JoinSAS(Bg(), ap.OfferCode(), Opts());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(errors::Is(late.error(), ErrNoJoin()));

  const PendingJoin renewed = Begin();
  EXPECT_NE(renewed.Code, first.Code);
  // Renewal replaces the nonce but keeps the device, so keys already stored remain in use.
  EXPECT_EQ(renewed.DeviceID, first.DeviceID);
  auto stale = JoinSAS(Bg(), ap.OfferCode(), Opts());
  ASSERT_FALSE(stale.ok());
  // A join is pending again, but with another nonce, so the old offer is now answered with a
  // mismatch.
  EXPECT_TRUE(errors::Is(stale.error(), ErrOfferMismatch()));
}

TEST_F(JoinTest, BeginJoinRefusesBeforeWriting) {
  struct Case {
    const char* name;
    std::function<void(JoinOptions&)> change;
    const char* detail;
  };
  // An empty detail marks the case that must succeed. The label pair sits on either side of the
  // limit: 64 bytes pass and 65 are refused.
  const std::vector<Case> cases = {
      {"64-byte label is fine", [](JoinOptions& o) { o.Label = std::string(64, 'x'); }, ""},
      {"65-byte label", [](JoinOptions& o) { o.Label = std::string(65, 'x'); },
       "label must be printable ASCII of at most 64 bytes"},
      {"tab", [](JoinOptions& o) { o.Label = "a\tb"; },
       "label must be printable ASCII of at most 64 bytes"},
      {"byte 127", [](JoinOptions& o) { o.Label = "a\x7f"; },
       "label must be printable ASCII of at most 64 bytes"},
      {"install id", [](JoinOptions& o) { o.InstallID = "x"; }, "malformed install id"},
      {"no account", [](JoinOptions& o) { o.Account.clear(); },
       "vault origin and account are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts in an empty home, so the device key from the accepted case cannot hide or
    // cause a failure in a later one.
    testing::ScopedHome scoped;
    Home h(scoped.zolvane_home());
    JoinOptions o = enrolfix::JoinFor(h, *a_->vault);
    c.change(o);
    auto p = BeginJoin(Bg(), o);
    if (std::string(c.detail).empty()) {
      EXPECT_TRUE(p.ok()) << p.error().Message();
      continue;
    }
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(errors::Is(p.error(), ErrInvalidOptions()));
    EXPECT_NE(p.error().Message().find(c.detail), std::string::npos) << p.error().Message();
    // Options must be checked before the first write, so a refused call leaves neither database
    // nor key.
    EXPECT_FALSE(Exists(h.dir + "/sync.db"));
    EXPECT_FALSE(h.keys->device);
  }
}

TEST_F(JoinTest, AnotherJoinHereMustBeCancelledFirst) {
  const PendingJoin first = Begin();
  JoinOptions other = Opts();
  // Another install id is enough to make this a different join, even with the same account and
  // vault.
  other.InstallID = testing::StandinID(99);
  auto refused = BeginJoin(Bg(), other);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find(
                "another join is in progress here; cancel it first with `zv secrets devices add --cancel`"),
            std::string::npos)
      << refused.error().Message();
  JoinOptions account = Opts();
  account.Account = "eve@example.com";
  auto wrongAccount = BeginJoin(Bg(), account);
  ASSERT_FALSE(wrongAccount.ok());
  EXPECT_NE(wrongAccount.error().Message().find("a join request for another account"),
            std::string::npos);

  ASSERT_FALSE(CancelJoin(Bg(), Opts()));
  EXPECT_FALSE(b_->keys->device);
  EXPECT_FALSE(Exists(b_->dir + "/sync.db"));
  // The first cancel removed everything, so a second one has nothing to act on and says so.
  EXPECT_TRUE(errors::Is(CancelJoin(Bg(), Opts()), ErrNoJoin()));
  auto fresh = BeginJoin(Bg(), other);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  // Cancelling dropped the device key, so the next join makes a new device instead of reusing the
  // old id.
  EXPECT_NE(fresh->DeviceID, first.DeviceID);
}

TEST_F(JoinTest, CancelLeavesAConfiguredHomeAlone) {
  Begin();
  Config cfg;
  cfg.InstallID = testing::StandinID(8);
  cfg.VaultOrigin = testing::kStandinVaultOrigin;
  cfg.VaultID = a_->vaultID;
  cfg.DeviceID = a_->self.Record.DeviceID;
  cfg.Account = "ada@example.com";
  cfg.SetupState = std::string(kSetupSealed);
  cfg.Target = b_->target;
  // With a config in place the home counts as set up in part, and its device key may belong to
  // that setup. Cancelling must therefore refuse and delete nothing.
  ASSERT_FALSE(WriteConfig(b_->dir, cfg));
  Error err = CancelJoin(Bg(), Opts());
  EXPECT_TRUE(errors::Is(err, ErrSetupIncomplete())) << err.Message();
  EXPECT_TRUE(b_->keys->device);
  EXPECT_TRUE(Exists(b_->dir + "/sync.db"));
}

TEST_F(JoinTest, ReadPendingJoinCreatesNothing) {
  auto none = ReadPendingJoin(Bg(), b_->dir, clock_);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  // Looking for a pending join must not open the database in a way that creates it.
  EXPECT_FALSE(Exists(b_->dir + "/sync.db"));
  const PendingJoin p = Begin();
  auto found = ReadPendingJoin(Bg(), b_->dir, clock_);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->Code, p.Code);
}

TEST_F(JoinTest, WrongDigitsChangeNothing) {
  const PendingJoin p = Begin();
  Approval ap = Prepare(p.Code);
  // Chooses digits sure to differ: if the real ones happen to be 000000, it sends 111111.
  Error err = Complete(ap.OfferCode(), ap.SAS() == "000000" ? "111111" : "000000");
  EXPECT_TRUE(errors::Is(err, ErrSASMismatch()));
  // A mistyped code is no alarm, so the key and the pending record stay and the user can try
  // again.
  EXPECT_TRUE(b_->keys->device);
  EXPECT_TRUE(ReadPendingJoin(Bg(), b_->dir, clock_).value().has_value());
}

TEST_F(JoinTest, ApprovalThatNeverComesEndsTheWaitWithoutSleeping) {
  const PendingJoin p = Begin();
  Approval ap = Prepare(p.Code);
  a_->vault->ForbidMembershipReads(1000);
  Error err = Complete(ap.OfferCode(), ap.SAS(), seconds(1));
  EXPECT_TRUE(errors::Is(err, ErrNotAddedInTime())) << err.Message();
  // The limit of one second is shorter than the three-second wait recorded in the end-to-end test,
  // and here no wait is recorded at all.
  EXPECT_TRUE(waits_.waits.empty());
  EXPECT_TRUE(b_->keys->device) << "a timeout is no alarm: the join can be run again";
}

// Each way the vault can lie about the addition raises its alarm and
// leaves the joining home as if it never began.
TEST_F(JoinTest, EveryIntegrityFailureRaisesItsAlarmAndUndoesTheJoin) {
  struct Case {
    const char* name;
    std::function<std::string(JoinTest&, Approval&)> act;  // the offer code b completes with
    const char* alarm;
  };
  const std::vector<Case> cases = {
      {"sas digest of another transcript",
       [](JoinTest& t, Approval& ap) {
         Approval wrong = ap;
         wrong.sasDigest = zvv1::B64Encode(std::string(32, 'w'));
         // Approves a copy that carries another digest but returns the untouched offer. The digits
         // then match, while the membership event does not fit the transcript.
         EXPECT_TRUE(Approve(Bg(), *t.approver_, &wrong, {}).ok());
         return ap.OfferCode();
       },
       "membership"},
      {"initiator is not a human owner",
       [](JoinTest& t, Approval& ap) {
         EXPECT_TRUE(Approve(Bg(), *t.approver_, &ap, {}).ok());
         // Names the reader's device as initiator after a valid approval, so the role of the
         // initiator is the one thing altered.
         return t.Tampered(ap, [&](Offer& o) { o.Initiator = t.a_->reader.Record.DeviceID; });
       },
       "forbidden_author"},
      {"checkpoint signature broken",
       [](JoinTest& t, Approval& ap) {
         EXPECT_TRUE(Approve(Bg(), *t.approver_, &ap, {}).ok());
         return t.Tampered(ap, [](Offer& o) {
           // Swaps the first character for another valid one, so the signature still has the right
           // form and length but different content.
           o.Checkpoint.Sig[0] = o.Checkpoint.Sig[0] == 'A' ? 'B' : 'A';
         });
       },
       "invalid_signature"},
      {"checkpoint names another head",
       [](JoinTest& t, Approval& ap) {
         EXPECT_TRUE(Approve(Bg(), *t.approver_, &ap, {}).ok());
         return t.Tampered(ap, [](Offer& o) {
           // The signature is left as it was, yet the expected alarm is rollback and not
           // invalid_signature.
           o.Checkpoint.MembershipHead = zvv1::B64Encode(std::string(32, 'h'));
         });
       },
       "rollback"},
      {"wraps withheld",
       [](JoinTest& t, Approval& ap) {
         auto r = Approve(Bg(), *t.approver_, &ap, {});
         EXPECT_TRUE(r.ok());
         // The approval itself went through; emptying the wraps at its sequence leaves the new
         // member without its vault key.
         t.a_->vault->SetWraps(r.ok() ? r->MembershipSeq : 0, {});
         return ap.OfferCode();
       },
       "wrap_substituted"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh joiner and a fresh vault for every case.
    JoinTest* t = this;
    // A numbered directory per case keeps the remains of one failed join out of the next.
    Reset(scoped_.zolvane_home() + "/case" + std::to_string(++n));
    const PendingJoin p = Begin();
    Approval ap = Prepare(p.Code);
    const std::string offer = c.act(*t, ap);
    // The digits are taken from the altered offer, so they are right for it. This gets each case
    // past the digit check and on to the check it is meant for.
    auto sas = JoinSAS(Bg(), offer, Opts());
    ASSERT_TRUE(sas.ok()) << sas.error().Message();
    Error err = Complete(offer, *sas);
    const AlarmError* a = AsAlarmError(err);
    ASSERT_NE(a, nullptr) << err.Message();
    EXPECT_EQ(a->Code, c.alarm);
    // An alarm must not hand back an engine, even though the join had got as far as completing.
    EXPECT_FALSE(joined_);
    EXPECT_TRUE(JoiningHomeUndone());
  }
}

TEST_F(JoinTest, ApproverRefusesWhoMayNotJoin) {
  struct Case {
    const char* name;
    std::function<std::string(JoinTest&)> code;
    const Error& want;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"another account",
       [](JoinTest& t) {
         JoinOptions o = t.Opts();
         o.Account = "eve@example.com";
         auto p = BeginJoin(Bg(), o);
         return p.ok() ? p->Code : "";
       },
       ErrEnrollmentCodeMalformed(), "the joining device belongs to another account"},
      {"a current member",
       [](JoinTest& t) {
         // Builds the request by hand around a device that is already a member, since BeginJoin
         // would make a new device.
         JoinRequest r;
         r.Account = "ada@example.com";
         r.Device = t.a_->peer.Record;
         r.NonceJ = testing::StandinID(5);
         return r.Encode().value();
       },
       ErrAlreadyMember(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = c.code(*this);
    auto ap = PrepareApproval(Bg(), *approver_, code, {});
    ASSERT_FALSE(ap.ok());
    EXPECT_TRUE(errors::Is(ap.error(), c.want)) << ap.error().Message();
    // An empty detail is found at position 0, so this check passes for the case that names no
    // text.
    EXPECT_NE(ap.error().Message().find(c.detail), std::string::npos);
    size_t postsAfter = 0;
    for (const auto& r : a_->vault->requests()) {
      // The comparison adds 1 for each post to a checkpoints path and 0 for other requests.
      postsAfter += r.method == "POST" && r.path.find("/checkpoints") != std::string::npos;
    }
    EXPECT_EQ(postsAfter, 0u) << "nothing is signed for a refused code";
    // The first case ran BeginJoin in home b; its database and device key are cleared before the
    // next case.
    RemoveSyncDb(b_->dir);
    b_->keys->device.reset();
  }
  Approval foreign;
  foreign.offer.VaultID = testing::StandinID(77);
  // The initiator is the approver's own device, so the foreign vault id is what gets this refused.
  foreign.offer.Initiator = a_->self.Record.DeviceID;
  const size_t before = a_->vault->requests().size();
  auto r = Approve(Bg(), *approver_, &foreign, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidOptions()));
  // An equal request count shows that the refusal came before the vault was contacted.
  EXPECT_EQ(a_->vault->requests().size(), before);
  EXPECT_FALSE(Approve(Bg(), *approver_, nullptr, {}).ok());
}

TEST(ApprovalDescribe, NamesTheDeviceAsItSaysItIs) {
  struct Case {
    std::string label;
    std::string origin;
    std::string want;
  };
  // The browser wording needs the exact label "Browser"; lower case is treated as an ordinary
  // label. The host loses its port and the brackets of an IPv6 address, and quotes and backslashes
  // in a label are escaped.
  const std::vector<Case> cases = {
      {"Browser", "https://vault.example.com:8443", "a device that says it is a web browser (vault vault.example.com)"},
      {"Browser", "https://[::1]:9", "a device that says it is a web browser (vault ::1)"},
      {"browser", "https://vault.example.com", "a device labelled \"browser\""},
      {"", "https://vault.example.com", "a device with no label"},
      {"say \"hi\" \\o", "https://vault.example.com", "a device labelled \"say \\\"hi\\\" \\\\o\""},
  };
  for (const Case& c : cases) {
    Approval ap;
    ap.join.Label = c.label;
    ap.offer.VaultOrigin = c.origin;
    EXPECT_EQ(ap.Describe(), c.want);
    EXPECT_EQ(ap.SaysBrowser(), c.label == "Browser");
  }
  // Text that does not parse as an origin comes back unchanged, so there is still something to
  // show.
  EXPECT_EQ(OriginHost("not a url"), "not a url");
}

}  // namespace
}  // namespace zv::secretsync

namespace zv::secretsync {
namespace {

TEST(ReadMembershipChain, PagesUntilTheEndAndRefusesBrokenPaging) {
  const std::string ev = R"({"v":1})";
  struct Case {
    const char* name;
    std::function<std::string(int page)> answer;  // the body of page n
    std::string alarm;                            // expected alarm, or empty
    std::string text;                             // expected message part, or empty
    size_t events = 0;                            // events read on success
  };
  // With a limit of 2 the good chain is a page of two events and a page of one. Three events on
  // one page, or an event with a fraction in it, raise an alarm. An empty page that promises more,
  // or paging without end, is a malformed response instead.
  const std::vector<Case> cases = {
      {"two pages",
       [&](int page) {
         return page == 0 ? R"({"events":[)" + ev + "," + ev + R"(],"has_more":true})"
                          : R"({"events":[)" + ev + R"(],"has_more":false})";
       },
       "", "", 3},
      {"a page over the limit",
       [&](int) { return R"({"events":[)" + ev + "," + ev + "," + ev + R"(],"has_more":false})"; },
       "malformed", ""},
      {"an event that does not parse",
       [](int) { return std::string(R"({"events":[{"v":1.5}],"has_more":false})"); },
       "malformed", ""},
      {"empty but more", [](int) { return std::string(R"({"events":[],"has_more":true})"); }, "",
       "membership page is empty but has more"},
      {"paging never ends",
       [&](int) { return R"({"events":[)" + ev + R"(],"has_more":true})"; }, "",
       "membership paging did not end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int page = 0;
    std::vector<std::string> paths;
    GetFunc get = [&](std::string_view path) -> Result<std::string> {
      paths.emplace_back(path);
      // The page number counts calls and ignores the path, so an answer that says has_more each
      // time goes on until the reader gives up.
      return c.answer(page++);
    };
    auto chain = ReadMembershipChain(enrolfix::Bg(), get, "VAULT", 2);
    if (!c.alarm.empty()) {
      ASSERT_FALSE(chain.ok());
      const AlarmError* a = AsAlarmError(chain.error());
      ASSERT_NE(a, nullptr) << chain.error().Message();
      EXPECT_EQ(a->Code, c.alarm);
    } else if (!c.text.empty()) {
      ASSERT_FALSE(chain.ok());
      EXPECT_TRUE(errors::Is(chain.error(), zvvhttp::ErrMalformedResponse()));
      EXPECT_NE(chain.error().Message().find(c.text), std::string::npos);
    } else {
      ASSERT_TRUE(chain.ok()) << chain.error().Message();
      EXPECT_EQ(chain->size(), c.events);
      // The first page held two events, so the second request must start from 2. A wrong offset
      // would skip or repeat events.
      EXPECT_EQ(paths.back(), "/v1/vaults/VAULT/membership?from=2&limit=2");
    }
  }
}

}  // namespace
}  // namespace zv::secretsync
