// Black-box tests of `zv secrets compare`: one word of answer, values too
// short to guard refused (a short candidate before the backend is read),
// and one audit row per attempt only where the ledger already exists.
#include <map>

#include "blackbox/secrets_cli.h"
#include "support/terminal_text.h"
#include "state/operationalstore/store.h"
#include "secrets/secrets/audit.h"

namespace {

using zv::json::Value;
using zv::testing::RunResult;
using zv::testing::WriteFile;

// The two differ in the last character alone, so a comparison by length or by leading part would
// wrongly report a match. Both have 20 characters after sk_live_, above the 16 that compare
// demands, so neither is refused as short.
const std::string kStored = "sk_live_Zq81mWx4Hh7Tn2Lp0Vc9";
const std::string kSameLength = "sk_live_Zq81mWx4Hh7Tn2Lp0Vc8";

class SecretsCompare : public zv::testing::SecretsCli {
 protected:
  void SetUp() override {
    SecretsCli::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function only. Without this check the Store
    // below would run with no session bus to talk to.
    if (IsSkipped()) return;
    // Both values are registered before the first Store, so even the output of that `secrets set`
    // is searched for them.
    Secret(kStored);
    Secret(kSameLength);
    Store("STRIPE", kStored);
  }
  // The candidate travels on stdin through --value=-, since a literal on the command line is
  // refused. Going through Pipe also means the output of each call is checked for registered
  // values.
  RunResult Compare(const std::vector<std::string>& extra, const std::string& candidate) {
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--value=-");
    return Pipe(args, candidate);
  }
  std::string Ledger() const { return home.zolvane_home() + "/operational/operational.db"; }
  // Opening the store is what brings the ledger into being; the handle is dropped on return. A
  // failed ASSERT leaves this helper only, and the test goes on.
  void CreateLedger() {
    auto opened = zv::operationalstore::Open(zv::ctx::Context::Background(), home.zolvane_home(), {});
    ASSERT_TRUE(opened.service) << opened.err.Message();
  }
  std::vector<zv::operationalstore::SecretsAuditEvent> Rows() {
    auto page = zv::secrets::QueryAudit(zv::ctx::Context::Background(), home.zolvane_home(), 100, {});
    EXPECT_TRUE(page.ok()) << page.error().Message();
    // A failed query yields an empty list, so the caller's row count fails cleanly instead of an
    // error result being dereferenced.
    return page.ok() ? page->rows : std::vector<zv::operationalstore::SecretsAuditEvent>{};
  }
};

TEST_F(SecretsCompare, AnswersMatchOrDiffersAndNeverPrintsAValue) {
  struct Case {
    std::string candidate, want;
  } cases[] = {
      {kStored, "STRIPE: match\n"},
      {kSameLength, "STRIPE: differs\n"},
      {kStored + "\n", "STRIPE: differs\n"},  // the length rule ignores a line end; the comparison does not
  };
  for (const Case& c : cases) {
    RunResult r = Compare({"STRIPE"}, c.candidate);
    // A difference is an answer, not a failure: match and differs both exit 0, and a script has to
    // read the word.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
  RunResult js = Compare({"STRIPE", "--json"}, kStored);
  Value env = Json(js.out);
  EXPECT_EQ(env.GetString("kind"), "secrets.compare");
  EXPECT_TRUE(env.Get("data")->Get("match")->as_bool());
  EXPECT_EQ(env.Get("data")->GetString("result"), "match");

  WriteFile(files.Join("candidate"), kSameLength);
  RunResult filed = zv({"compare", "STRIPE", "--value-file", files.Join("candidate")});
  EXPECT_EQ(filed.out, "STRIPE: differs\n") << filed.err;
  // The rejection quotes the flag with a placeholder. Because zv() searches stderr too, this run
  // also fails if the message repeats the value it was given.
  RunResult literal = zv({"compare", "STRIPE", "--value", kStored});
  EXPECT_EQ(literal.exit_code, 2);
  EXPECT_NE(literal.err.find("--value=<literal> is rejected"), std::string::npos) << literal.err;
}

TEST_F(SecretsCompare, AtAColourTerminalTheMarkerSaysWhichAnswer) {
  WriteFile(files.Join("same"), kStored);
  WriteFile(files.Join("other"), kSameLength);
  std::vector<std::string> lines;
  for (const char* f : {"same", "other"}) {
    zv::testing::RunOptions o;
    // The options are built by hand because Opts() adds NO_COLOR=1, which would defeat a test of
    // the colour output. The bus address and TMPDIR that it normally supplies must then be set
    // here.
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    o.env["TMPDIR"] = home.home() + "/tmp";
    o.env["TERM"] = "xterm-256color";
    zv::testing::PtySession pty(home.home(), Args({"compare", "STRIPE", "--value-file", files.Join(f)}), o);
    RunResult r = pty.Finish();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Driving PtySession directly skips the leak check that AtPty makes, so it is made here.
    NoValueIn(r.out);
    auto text = zv::testing::TerminalLines(r.out);
    ASSERT_EQ(text.size(), 1u) << r.out;
    lines.push_back(text[0]);
  }
  const std::string match = "STRIPE: match", differs = "STRIPE: differs";
  // The sizes are asserted first because the subtractions below are unsigned: a line shorter than
  // its answer would wrap around and make substr throw. Strictly greater also proves that some
  // marker stands before the text.
  ASSERT_GT(lines[0].size(), match.size());
  ASSERT_GT(lines[1].size(), differs.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - match.size()), match);
  EXPECT_EQ(lines[1].substr(lines[1].size() - differs.size()), differs);
  // What is left after cutting off the answer is the marker: lines[0] comes from the matching
  // file, lines[1] from the differing one.
  EXPECT_NE(lines[0].substr(0, lines[0].size() - match.size()), lines[1].substr(0, lines[1].size() - differs.size()))
      << "the ok and warn markers differ";
}

TEST_F(SecretsCompare, ShortValuesAreRefusedAndTheLedgerIsOnlyWrittenWhenItExists) {
  // Ten characters can be stored without complaint; the minimum applies to compare, not to set.
  Store("PIN", "1234567890");
  Secret("1234567890");
  // This comparison must come before CreateLedger. It shows that a successful answer neither needs
  // a ledger nor warns about its absence, and it adds nothing to the rows counted later.
  RunResult none = Compare({"STRIPE"}, kStored);
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.err, "");
  EXPECT_FALSE(Exists(Ledger())) << "compare never creates the ledger";

  CreateLedger();
  // 15 characters after the provider's public prefix.
  RunResult shorter = Compare({"STRIPE"}, "sk_live_abcdefghijklmno");
  // The candidate has 23 characters in all, so a check that counted sk_live_ would let it pass.
  EXPECT_EQ(shorter.exit_code, 2);
  EXPECT_NE(shorter.err.find("secrets compare \"STRIPE\": the candidate is shorter than 16 characters after any "
                             "public prefix; compare is refused for short values"),
            std::string::npos)
      << shorter.err;
  // The candidate has exactly 16 characters, the least allowed, so the refusal can come only from
  // the stored value. It also begins with the registered PIN, so echoing either one fails the leak
  // check.
  RunResult stored_short = Compare({"PIN"}, "1234567890123456");
  EXPECT_EQ(stored_short.exit_code, 2);
  EXPECT_NE(stored_short.err.find("the stored value is shorter than 16 characters"), std::string::npos)
      << stored_short.err;
  ASSERT_EQ(Compare({"STRIPE"}, kSameLength).exit_code, 0);
  // An unknown ref exits 3, apart from the 2 of a refusal, so callers can tell the two cases
  // apart.
  RunResult missing = Compare({"NOPE"}, kStored);
  EXPECT_EQ(missing.exit_code, 3) << missing.err;

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u) << "the missing ref writes no row";
  // Keying by ref and context makes the checks independent of row order. The count is asserted
  // first because rows with equal keys would overwrite each other here.
  std::map<std::string, zv::operationalstore::SecretsAuditEvent> by_context;
  for (const auto& r : rows) by_context[r.Ref + " " + r.Context] = r;
  const auto& refused = by_context["STRIPE compare:refused"];
  EXPECT_EQ(refused.Decision, "deny");
  EXPECT_EQ(refused.ErrorCode, "short_value");
  EXPECT_EQ(refused.Purpose, "compare");
  EXPECT_EQ(refused.Source, "cli");
  EXPECT_EQ(refused.Project, "default");
  EXPECT_EQ(by_context["PIN compare:refused"].Decision, "deny");
  // Looking up an absent key inserts an empty event, whose ErrorCode is also empty. The Decision
  // check is therefore what proves this row exists.
  EXPECT_EQ(by_context["STRIPE compare:differs"].Decision, "allow");
  EXPECT_EQ(by_context["STRIPE compare:differs"].ErrorCode, "");
}

TEST_F(SecretsCompare, AShortCandidateIsRefusedBeforeTheVaultIsOpened) {
  // This creates the passphrase-protected vault that the file backend uses below; the keychain
  // entry from SetUp plays no part in this test.
  RunResult init = AtPty({"recovery", "init", "--print-to", files.Join("card.key")},
                         {{"Choose a vault passphrase", "vault passphrase 1"},
                          {"Confirm vault passphrase", "vault passphrase 1"}});
  ASSERT_EQ(init.exit_code, 0) << init.out;
  RunResult stored =
      AtPty({"set", "VAULTED", "--backend", "file"},
            {{"Enter value", "a-long-enough-vaulted-value"}, {"Enter vault passphrase", "vault passphrase 1"}});
  ASSERT_EQ(stored.exit_code, 0) << stored.out;
  // Registered only now, so the leak check covers the two compare runs but not the terminal
  // session that typed the value in.
  Secret("a-long-enough-vaulted-value");
  WriteFile(files.Join("short"), "too-short");
  WriteFile(files.Join("long"), "a-long-enough-vaulted-value");

  // No answers are scripted, because the refusal has to arrive without any prompt.
  RunResult refused = AtPty({"compare", "VAULTED", "--backend", "file", "--value-file", files.Join("short")}, {});
  EXPECT_EQ(refused.exit_code, 2) << refused.out;
  EXPECT_EQ(refused.out.find("Enter vault passphrase"), std::string::npos) << "the vault was not opened";
  // The same command with a long candidate does ask for the passphrase, which shows that the
  // missing prompt above was due to the early refusal and not to an unlocked vault.
  RunResult matched = AtPty({"compare", "VAULTED", "--backend", "file", "--value-file", files.Join("long")},
                            {{"Enter vault passphrase", "vault passphrase 1"}});
  EXPECT_EQ(matched.exit_code, 0) << matched.out;
  EXPECT_NE(matched.out.find("VAULTED: match"), std::string::npos) << matched.out;
}

}  // namespace
