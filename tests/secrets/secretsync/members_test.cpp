#include "secrets/secretsync/members.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using enrolfix::Bg;
using testing::SeededVault;

// The accounts of the seeded log: ada owns the vault with the devices self and peer, and bob is a
// reader with the device reader. The expectations below depend on that seed.
const std::string kAda = "ada@example.com";
const std::string kBob = "bob@example.com";
// Has only the shape of a digest, 32 equal bytes in base64. It fills two fields of a device_add
// event, and no test here compares it with anything.
const std::string kAnyDigest = zvv1::B64Encode(std::string(32, '\x5a'));

class MembersTest : public ::testing::Test {
 protected:
  // Replaces the vault but leaves e_ alone, so a test that starts more than once closes and drops
  // its engine between rounds. The first call uses the folder r0, the second r1.
  void Start(const std::string& kind = "shared") {
    // Each start (a case of a table) gets a home of its own.
    v_ =
        std::make_unique<SeededVault>(home_.zolvane_home() + "/r" + std::to_string(round_++), kind);
  }
  // The engine goes into e_ before the cycle runs, so TearDown still closes it when the cycle
  // fails. A failed ASSERT here leaves only this helper, and the test body goes on.
  void OpenAndSync() {
    auto e = v_->Open(Bg());
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
    Report r;
    ASSERT_FALSE(e_->SyncOnce(Bg(), {}, r));
  }
  // A test that closed its engine itself must also reset e_, or it would be closed a second time
  // here.
  void TearDown() override {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  // Adds an owner device of account to the seeded log.
  zvv1::DeviceKeys AddDevice(int n, const std::string& account) {
    // The same number and account must give the same device each time: ResolveDeviceByPrefix
    // inspects device n first and then has it added by that number.
    zvv1::DeviceKeys d = testing::StandinDevice(n, account, "owner");
    v_->AppendEvent(
        v_->self, "device_add",
        zvv1::Object{
            {"device", d.Record.JSONValue()}, {"sas", kAnyDigest}, {"wraps_digest", kAnyDigest}});
    return d;
  }
  Result<SetRoleResult> SetRole(const std::string& account, const std::string& role) {
    SetRoleOptions o;
    o.Account = account;
    o.Role = role;
    return SetMemberRole(Bg(), *e_, o);
  }
  // Reads the vault's log and not the engine's store, so events put there by AppendEvent count
  // along with those the engine posted.
  std::vector<zvv1::MembershipEvent> Posted(const std::string& type) const {
    std::vector<zvv1::MembershipEvent> out;
    for (const auto& ev : v_->vault->membershipEvents()) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }

  testing::ScopedHome home_;
  std::unique_ptr<SeededVault> v_;
  // Declared after home_ and v_, so it is destroyed before the vault and the home it was opened
  // on.
  std::unique_ptr<Engine> e_;
  enrolfix::RecordedWaits waits_;
  int round_ = 0;
};

TEST_F(MembersTest, ListingBeforeAnySyncIsNotSynced) {
  Start();
  auto e = v_->Open(Bg());
  ASSERT_TRUE(e.ok()) << e.error().Message();
  e_ = std::move(e).value();
  auto devices = Devices(Bg(), *e_);
  ASSERT_FALSE(devices.ok());
  EXPECT_TRUE(errors::Is(devices.error(), ErrNotSynced()));
  EXPECT_TRUE(errors::Is(Members(Bg(), *e_).error(), ErrNotSynced()));
}

TEST_F(MembersTest, DevicesCarryLabelsRolesAndHistory) {
  Start();
  OpenAndSync();
  // Labels are written straight to the sync store, as they are no part of the seeded log. The two
  // differ only in the case of one letter, to show that the match for SaysBrowser is exact.
  ASSERT_FALSE(e_->state->Update(Bg(), [&](syncstate::Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.SetDeviceLabel(Bg(), v_->peer.Record.DeviceID, "Browser"));
    return tx.SetDeviceLabel(Bg(), v_->reader.Record.DeviceID, "browser");
  }));
  auto devices = Devices(Bg(), *e_);
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  ASSERT_EQ(devices->size(), 3u);
  std::map<std::string, DeviceInfo> by_id;
  // A missing id would give an empty DeviceInfo through operator[] and fail the checks below.
  // References into a std::map stay valid when later lookups insert.
  for (const DeviceInfo& d : *devices) by_id[d.DeviceID] = d;
  const DeviceInfo& self = by_id[v_->self.Record.DeviceID];
  EXPECT_TRUE(self.ThisDevice);
  EXPECT_EQ(self.ShortID, v_->self.Record.DeviceID.substr(0, 8));
  EXPECT_EQ(self.Role, "owner");
  EXPECT_EQ(self.Kind, "human");
  EXPECT_EQ(self.Label, "");
  EXPECT_EQ(self.AddedSeq, 0) << "added by the genesis event";
  const DeviceInfo& peer = by_id[v_->peer.Record.DeviceID];
  EXPECT_FALSE(peer.ThisDevice);
  EXPECT_TRUE(peer.SaysBrowser);
  const DeviceInfo& reader = by_id[v_->reader.Record.DeviceID];
  EXPECT_EQ(reader.Label, "browser");
  EXPECT_FALSE(reader.SaysBrowser) << "only the exact label says browser";
  EXPECT_EQ(reader.Role, "reader");
  EXPECT_EQ(reader.AddedSeq, 1) << "added by the member_add at seq 1";
}

TEST_F(MembersTest, ResolveDeviceByPrefix) {
  Start();
  // A device whose id shares its first character with this device's.
  const std::string self_id = v_->self.Record.DeviceID;
  // The twin makes a one-character prefix match at least two devices. It has to be in the log
  // before OpenAndSync, or the engine would not know it.
  std::string twin;
  for (int n = 10; n < 2000 && twin.empty(); ++n) {
    zvv1::DeviceKeys d = testing::StandinDevice(n, kAda, "owner");
    if (d.Record.DeviceID[0] == self_id[0]) twin = AddDevice(n, kAda).Record.DeviceID;
  }
  ASSERT_FALSE(twin.empty());
  OpenAndSync();
  struct Case {
    std::string prefix;
    std::string want;  // empty: err
    const Error* err;
  };
  // Blanks around a prefix are trimmed. A prefix of blanks alone is then empty and names no
  // device, although an empty string begins every id and could have counted as ambiguous.
  const std::vector<Case> cases = {
      {"  " + self_id.substr(0, 8) + " \t", self_id, nullptr},
      {self_id, self_id, nullptr},
      {self_id.substr(0, 1), "", &ErrAmbiguousDevice()},
      {"   ", "", &ErrNoSuchDevice()},
      {"!!", "", &ErrNoSuchDevice()},
  };
  for (const Case& c : cases) {
    auto got = ResolveDevice(Bg(), *e_, c.prefix);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok()) << c.prefix;
      EXPECT_TRUE(errors::Is(got.error(), *c.err)) << c.prefix << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << c.prefix << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(MembersTest, MembersViewListsAccountsAndTheirDevices) {
  Start();
  OpenAndSync();
  auto view = Members(Bg(), *e_);
  ASSERT_TRUE(view.ok()) << view.error().Message();
  EXPECT_EQ(view->VaultKind, "shared");
  EXPECT_EQ(view->OwnerAccount, kAda);
  EXPECT_EQ(view->KeyEpoch, 1);
  ASSERT_EQ(view->Members.size(), 2u);
  std::vector<std::string> ada_devices = {v_->self.Record.DeviceID.substr(0, 8),
                                          v_->peer.Record.DeviceID.substr(0, 8)};
  // The view lists short ids in sorted order, while self and peer come in no known order, so the
  // expected list is sorted too.
  std::sort(ada_devices.begin(), ada_devices.end());
  for (const MemberInfo& m : view->Members) {
    if (m.Account == kAda) {
      EXPECT_EQ(m.Role, "owner");
      EXPECT_TRUE(m.ThisAccount);
      EXPECT_EQ(m.Devices, ada_devices);
    } else {
      EXPECT_EQ(m.Account, kBob);
      EXPECT_FALSE(m.ThisAccount);
      EXPECT_EQ(m.Devices, std::vector<std::string>{v_->reader.Record.DeviceID.substr(0, 8)});
    }
  }
  // A member whose devices are all gone is listed with an empty list.
  zvv1::MembershipState s = v_->state;
  // Works on a copy, so the vault's own state keeps bob's device.
  std::erase_if(s.Devices, [&](const zvv1::DeviceRecord& d) { return d.Account == kBob; });
  // No device has this id, so ThisAccount is false even for ada. The loop's reference to Members
  // keeps the whole temporary view alive until the loop ends.
  for (const MemberInfo& m : MembersViewOf("not-a-device", s).Members) {
    EXPECT_FALSE(m.ThisAccount);
    if (m.Account == kBob) {
      EXPECT_TRUE(m.Devices.empty());
    }
  }
}

TEST_F(MembersTest, RoleOptionsAreCheckedFirst) {
  Start();
  OpenAndSync();
  // Each pair has one bad half and one good one, so the refusal can only come from the bad half:
  // no account, an account of 257 characters, an unknown role, no role.
  for (const auto& [account, role] : std::vector<std::pair<std::string, std::string>>{
           {"", "owner"}, {std::string(257, 'a'), "owner"}, {kBob, "admin"}, {kBob, ""}}) {
    auto got = SetRole(account, role);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidOptions())) << got.error().Message();
  }
  EXPECT_TRUE(Posted("role_set").empty());
}

TEST_F(MembersTest, DemotionNeedsAnotherHumanOwnerAccount) {
  Start();
  OpenAndSync();
  // Ada has two owner devices, self and peer, and is still the last owner: the rule counts
  // accounts, not devices.
  auto refused = SetRole(kAda, "editor");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrLastOwner())) << refused.error().Message();
  EXPECT_TRUE(Posted("role_set").empty());

  auto promoted = SetRole(kBob, "owner");
  ASSERT_TRUE(promoted.ok()) << promoted.error().Message();
  EXPECT_TRUE(promoted->Changed);
  EXPECT_EQ(promoted->PreviousRole, "reader");
  // Genesis is seq 0 and bob's member_add seq 1, so the first role change lands at 2.
  EXPECT_EQ(promoted->MembershipSeq, 2);
  auto posted = Posted("role_set");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].Body.at("role").as_string(), "owner");
  EXPECT_TRUE(posted[0].Body.count("log_fence") == 1 && posted[0].Body.count("log_head") == 1);

  // Bob's device is a human owner now, so ada may step down; then this
  // device is an editor and can change nothing.
  auto demoted = SetRole(kAda, "editor");
  ASSERT_TRUE(demoted.ok()) << demoted.error().Message();
  EXPECT_TRUE(demoted->Changed);
  EXPECT_EQ(demoted->PreviousRole, "owner");
  auto editor = SetRole(kBob, "reader");
  ASSERT_FALSE(editor.ok());
  EXPECT_TRUE(errors::Is(editor.error(), ErrNotHumanOwner())) << editor.error().Message();
}

TEST_F(MembersTest, SameRolePostsNothingUnlessItLacksAFence) {
  Start();
  // Bob's reader role set again without a fence, as older devices did.
  v_->AppendEvent(v_->self, "role_set", zvv1::Object{{"account", kBob}, {"role", "reader"}});
  OpenAndSync();
  auto refenced = SetRole(kBob, "reader");
  ASSERT_TRUE(refenced.ok()) << refenced.error().Message();
  EXPECT_TRUE(refenced->Changed) << "an unfenced role change is set again with a fence";
  // One event seeded above and one posted by SetRole.
  ASSERT_EQ(Posted("role_set").size(), 2u);
  EXPECT_EQ(Posted("role_set")[1].Body.count("log_fence"), 1u);

  auto again = SetRole(kBob, "reader");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(again->Changed);
  // No event was written, so there is no seq to report; -1 can't be mistaken for genesis at 0.
  EXPECT_EQ(again->MembershipSeq, -1);
  EXPECT_EQ(again->PreviousRole, "reader");
  EXPECT_EQ(Posted("role_set").size(), 2u);
}

TEST_F(MembersTest, RoleChangeRefusals) {
  struct Case {
    std::string kind;
    std::string account;
    const Error* want;
  };
  // In a personal vault even its owner's account is refused, so the kind of vault decides there.
  // Carol is refused in a shared vault, where only her missing membership is left as a reason.
  const std::vector<Case> cases = {
      {"personal", kAda, &ErrNotShared()},
      {"shared", "carol@example.com", &ErrNotMember()},
  };
  for (const Case& c : cases) {
    Start(c.kind);
    OpenAndSync();
    auto got = SetRole(c.account, "reader");
    ASSERT_FALSE(got.ok()) << c.kind;
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
    EXPECT_TRUE(Posted("role_set").empty());
    // The next round replaces the vault, so this engine is closed first; the reset keeps TearDown
    // from closing the last one again.
    ASSERT_FALSE(e_->Close());
    e_.reset();
  }
}

TEST_F(MembersTest, MemberRemovalChecks) {
  Start();
  OpenAndSync();
  MembershipView view;
  ASSERT_FALSE(e_->state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(view, StoredMembership(Bg(), tx));
    return {};
  }));
  // The checks go by view.state and view.events, so the test can edit both in memory and leave the
  // log alone.
  view.state = v_->state;
  EXPECT_FALSE(CheckMemberRemovable(*e_, view, "")) << "a resume checks nothing";
  EXPECT_FALSE(CheckMemberRemovable(*e_, view, kBob));
  EXPECT_TRUE(errors::Is(CheckMemberRemovable(*e_, view, kAda), ErrCannotRemoveOwnAccount()));
  EXPECT_TRUE(errors::Is(CheckMemberRemovable(*e_, view, "carol@example.com"), ErrNotMember()));

  // Once bob's removal is in the log, naming him again resumes it.
  zvv1::MembershipEvent removed;
  removed.Type = "member_remove";
  removed.Body = zvv1::Object{{"account", kBob}, {"log_fence", 0}, {"log_head", ""}};
  // The event is what tells bob from carol: both are now absent from Members, but only bob has a
  // member_remove in the log.
  view.events.push_back(removed);
  std::erase_if(view.state.Members, [](const zvv1::Member& m) { return m.Account == kBob; });
  EXPECT_FALSE(CheckMemberRemovable(*e_, view, kBob));

  // Bob's removal is still among the events, so a personal vault is refused even where a shared
  // one would resume.
  view.state.VaultKind = "personal";
  EXPECT_TRUE(errors::Is(CheckMemberRemovable(*e_, view, kBob), ErrNotShared()));
}

TEST(RemoveMemberOptions, Validate) {
  // Only the presence of a writer matters to these cases, so this one just reports success.
  auto kit = [](const RecoveryKit&) { return Error(); };
  struct Case {
    RemoveMemberOptions o;
    std::string detail;  // empty: accepted
  };
  // Each refused case lacks or breaks one thing. Without a recovery key the first flag must be
  // set, and that flag in turn asks for a kit writer; the second flag lifts the need for an
  // account.
  std::vector<Case> cases;
  cases.push_back({{"", "pw", std::string(32, 'k'), false, nullptr, false, {}},
                   "an account to remove is required"});
  cases.push_back(
      {{std::string(257, 'a'), "pw", std::string(32, 'k'), false, nullptr, false, {}}, "too long"});
  cases.push_back({{kBob, "", std::string(32, 'k'), false, nullptr, false, {}},
                   "the recovery password is required"});
  cases.push_back({{kBob, "pw", std::nullopt, false, nullptr, false, {}}, "current recovery key"});
  cases.push_back({{kBob, "pw", std::nullopt, true, nullptr, false, {}}, "kit writer"});
  cases.push_back({{kBob, "pw", std::nullopt, true, kit, false, {}}, ""});
  cases.push_back({{"", "pw", std::string(32, 'k'), false, nullptr, true, {}}, ""});
  for (const Case& c : cases) {
    Status st = c.o.Validate();
    if (c.detail.empty()) {
      EXPECT_FALSE(st) << st.Message();
    } else {
      ASSERT_TRUE(st) << c.detail;
      EXPECT_TRUE(errors::Is(st, ErrInvalidOptions()));
      // All refusals are the same kind of error, so only the text shows that the intended check
      // made it.
      EXPECT_NE(st.Message().find(c.detail), std::string::npos) << st.Message();
    }
  }
}

}  // namespace
}  // namespace zv::secretsync
