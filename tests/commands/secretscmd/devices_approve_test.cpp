// `secrets devices approve` in this process over an engine on the stand-in
// vault, with a second home below the same test home as the joining device.
// The answer reaches the command through its standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/stdin_from.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/join.h"
#include "secrets/secretsync/joincomplete.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

using secretsync::enrolfix::Bg;

// Each test runs against its own seeded vault and its own joining home. SetUp swaps the
// process-wide Ops() table for hooks that point at this fixture, and TearDown must put the saved
// table back, because those hooks capture this and would dangle in the next test.
class ApproveOnStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to be taken before the hooks below are replaced, or TearDown would restore the
    // test's own hooks.
    saved_ = Ops();
    vault_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    joiner_ = std::make_unique<secretsync::enrolfix::Home>(home_.zolvane_home() + "/joiner");
    Ops().openEngine = [this](const ctx::Context& c, const OpenRequest&,
                              SyncEnv&) -> Result<OpenedSync> {
      // Counted before the vault is opened, so an attempt that then fails is counted too.
      ++opened_;
      OpenedSync o;
      ZV_ASSIGN_OR_RETURN(o.engine, vault_->Open(c));
      return o;
    };
    // The hook reads terminal_ at each call, so a test can change the answer after SetUp.
    Ops().interactiveTerminal = [this] { return terminal_; };
  }
  void TearDown() override { Ops() = saved_; }
  secretsync::JoinOptions JoinOpts() {
    return secretsync::enrolfix::JoinFor(*joiner_, *vault_->vault);
  }
  secretsync::PendingJoin Begin() {
    auto p = secretsync::BeginJoin(Bg(), JoinOpts());
    // This expectation does not stop the test. On failure an empty PendingJoin comes back, so that
    // the failed result is not dereferenced.
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : secretsync::PendingJoin{};
  }
  size_t DeviceAdds() const {
    size_t n = 0;
    for (const auto& ev : vault_->vault->membershipEvents()) n += ev.Type == "device_add";
    return n;
  }
  // Returns the line that follows the first match of line at a line end. For text "a\nb\nc\n" and
  // line "a", from is 2, the next newline is at 3, and substr(2, 1) gives "b". A last line without
  // a newline is returned up to the end of the text.
  static std::string LineAfter(const std::string& text, const std::string& line) {
    size_t at = text.find(line + "\n");
    if (at == std::string::npos) return "";
    size_t from = at + line.size() + 1;
    return text.substr(from, text.find('\n', from) - from);
  }

  // Members are destroyed in reverse order, so home_ must stay declared before vault_ and joiner_,
  // which live in folders below it.
  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> vault_;
  std::unique_ptr<secretsync::enrolfix::Home> joiner_;
  bool terminal_ = true;
  int opened_ = 0;

 private:
  SyncOps saved_;
};

TEST_F(ApproveOnStandin, UnattendedRunsAreRefusedBeforeTheCodeIsRead) {
  const std::string kJSON =
      "secrets devices approve: approval is interactive only and --json never prompts; run it on "
      "a terminal without --json";
  const std::string kTerminal =
      "secrets devices approve: approval needs you at a terminal to compare the 6-digit codes; "
      "there is no scripted approval";
  struct Case {
    std::vector<std::string> flags;
    bool terminal;
    std::string text;
  };
  // The first three cases have a terminal, so the flag alone causes the refusal; the last has no
  // flag and lacks only the terminal.
  const Case cases[] = {
      {{"--json"}, true, kJSON},
      {{"--yes"}, true, kTerminal},
      {{"--no-interactive"}, true, kTerminal},
      {{}, false, kTerminal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.flags.empty() ? "" : " " + c.flags[0]));
    terminal_ = c.terminal;
    StdinFrom in("zvj1-unread\ny\n");
    std::vector<std::string> args = {"devices", "approve", "-"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = RunCmd(args);
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.err.Message(), c.text);
    // Every byte must still be there: the refusal may consume neither the code nor the answer.
    EXPECT_EQ(in.Rest(), "zvj1-unread\ny\n");
  }
  EXPECT_EQ(opened_, 0);
}

TEST_F(ApproveOnStandin, AConfirmedCodeAddsTheDeviceWithTheCodeBothSidesShow) {
  const secretsync::PendingJoin join = Begin();
  StdinFrom in("y\n");
  // The blanks around the code show that a loosely pasted code is still accepted.
  Ran r = RunCmd({"devices", "approve", "  " + join.Code + "  "});
  ASSERT_EQ(r.code(), 0) << r.err_text << (r.err ? r.err.Message() : "");
  const std::string short_id = join.DeviceID.substr(0, 8);
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the text.
  EXPECT_EQ(r.out.rfind("Device " + short_id + ", a device labelled \"laptop\", asks to join this "
                        "vault.\nGive it this offer code (not secret):\n",
                        0),
            0u)
      << r.out;
  // The offer is taken from the printed output, so the join below also proves that what the user
  // would copy is complete.
  const std::string offer = LineAfter(r.out, "Give it this offer code (not secret):");
  ASSERT_EQ(offer.rfind("zvo1-", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("It runs `zv secrets devices add --offer <offer code>` and then shows a "
                       "6-digit code.\napproved device " +
                       short_id + " at membership "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("; it finishes joining on its own\n"), std::string::npos);
  // The joining device computes the same six digits from the offer.
  auto sas = secretsync::JoinSAS(Bg(), offer, JoinOpts());
  ASSERT_TRUE(sas.ok()) << sas.error().Message();
  // The question goes to the error stream, and full equality means nothing else is written there.
  EXPECT_EQ(r.err_text, "Does the other device show " + *sas + "? [y/N] ");
  EXPECT_EQ(DeviceAdds(), 1u);

  // The joining device finishes on its own with the printed offer.
  secretsync::enrolfix::RecordedWaits waits;
  std::unique_ptr<secretsync::Engine> joined;
  secretsync::JoinResult result;
  Error err = secretsync::CompleteJoin(Bg(), offer, *sas, std::chrono::minutes(1), JoinOpts(),
                                       joined, result);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.DeviceID, join.DeviceID);
  EXPECT_EQ(result.VaultID, vault_->vaultID);
  if (joined) {
    EXPECT_FALSE(joined->Close());
  }
}

TEST_F(ApproveOnStandin, AnAnswerOtherThanYesApprovesNothing) {
  const secretsync::PendingJoin join = Begin();
  StdinFrom in("n\n");
  Ran r = RunCmd({"devices", "approve", join.Code});
  EXPECT_EQ(r.code(), 2);
  EXPECT_EQ(r.err.Message(),
            "secrets devices approve: not approved. If the codes differ, someone may be "
            "intercepting the enrollment; start it again on the new device");
  EXPECT_EQ(r.out.find("approved device"), std::string::npos);
  EXPECT_EQ(DeviceAdds(), 0u);
}

TEST_F(ApproveOnStandin, WhoMayNotJoinIsRefused) {
  // This request is built by hand around the record of a device the vault already has, which is
  // why it ends in 4 and not 2.
  secretsync::JoinRequest member;
  member.Account = "ada@example.com";
  member.Device = vault_->peer.Record;
  member.NonceJ = testing::StandinID(5);
  // The options differ from the joiner's own in the account alone, so nothing else can explain the
  // refusal.
  secretsync::JoinOptions other = JoinOpts();
  other.Account = "eve@example.com";
  auto eve = secretsync::BeginJoin(Bg(), other);
  ASSERT_TRUE(eve.ok()) << eve.error().Message();
  struct Case {
    const char* name;
    std::string code;
    int exit;
  };
  const Case cases[] = {
      {"a current member", *member.Encode(), 4},
      {"another account", eve->Code, 2},
      {"not a code", "zvj1-nonsense", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdinFrom in("y\n");
    Ran r = RunCmd({"devices", "approve", c.code});
    EXPECT_EQ(r.code(), c.exit) << r.err.Message();
    // A "y" is waiting on the input, so empty output shows that the refusal came before any offer
    // was printed.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(DeviceAdds(), 0u);
  // A blank line counts as no code at all, which is a usage error.
  StdinFrom empty("\n");
  EXPECT_EQ(RunCmd({"devices", "approve", "-"}).code(), 2) << "no code on stdin";
}

}  // namespace
}  // namespace zv::secretscmd
