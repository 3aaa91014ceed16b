// Black-box tests of `zv secrets recovery` and --unlock-with-recovery over
// the file backend's vault: the key handed over once, the vault checked
// from outside with Debian's age, the refusals that change nothing, and a
// re-key that shuts the old passphrase out.
#include <regex>

#include "blackbox/secrets_cli.h"
#include "platform/procx/procx.h"

namespace {

using zv::json::Value;
using zv::testing::PtySession;
using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::WriteFile;

const std::string kPass = "correct horse battery staple";

// An empty string stands for "not installed"; SetUp turns that into a skip.
std::string Program(const std::string& name) {
  auto found = zv::procx::LookPath(name);
  return found.ok() ? *found : std::string();
}

// Separates failing to run a program from a program that reports failure. The first is recorded as
// a test failure here and yields a default output; the second comes back as a normal result whose
// ok() is false, which the removal test relies on when age must reject a key.
zv::procx::RunOutput RunProgram(const std::string& program, std::vector<std::string> args) {
  zv::procx::RunSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.output_cap = 1 << 20;
  spec.timeout = std::chrono::seconds(60);
  auto r = zv::procx::Run(zv::ctx::Context::Background(), spec);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : zv::procx::RunOutput{};
}

// Returns the first age private key in the text, or an empty string when there is none. The
// pattern takes capitals and digits alone, so a match stops at a carriage return, newline or
// space, and terminal output can be searched as it is.
std::string KeyIn(const std::string& text) {
  std::smatch m;
  static const std::regex re("AGE-SECRET-KEY-1[0-9A-Z]+");
  return std::regex_search(text, m, re) ? m.str() : "";
}

// The vault is judged from two sides: by the program's own output and exit codes, and by running
// age on the vault file with a key, which proves that a recovery key works without this program.
class SecretsRecovery : public zv::testing::SecretsCli {
 protected:
  void SetUp() override {
    SecretsCli::SetUp();
    if (IsSkipped()) return;
    age_ = Program("age");
    keygen_ = Program("age-keygen");
    // Skipping in SetUp keeps the test body from running, so the tests may use both paths without
    // checking them.
    if (age_.empty() || keygen_.empty()) GTEST_SKIP() << "needs age and age-keygen (scripts/setup-deps.sh)";
  }
  std::string Vault() const { return home.zolvane_home() + "/secrets/vault.age"; }
  // The mark is a small text file beside the vault with the sequence number this host last
  // recorded, "1\n" straight after init.
  std::string Mark() const { return Vault() + ".hwm"; }

  // Pairs of prompt and answer for AtPty, in the order the program asks. Both answers are the same
  // so that the confirmation succeeds.
  std::vector<std::pair<std::string, std::string>> NewPassphrase(const std::string& pass = kPass) {
    return {{"Choose a vault passphrase", pass}, {"Confirm vault passphrase", pass}};
  }
  // A vault with its key file written by --print-to; the private key.
  std::string InitVault(const std::string& key_file) {
    // The run needs a terminal for the passphrase, while the key goes to the file and is read back
    // from there. The label "card" is what later checks look for.
    RunResult r = AtPty({"recovery", "init", "--label", "card", "--print-to", key_file}, NewPassphrase());
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::string key = KeyIn(ReadFile(key_file));
    EXPECT_FALSE(key.empty());
    return key;
  }
  // Opens the vault with kPass, so it suits tests that leave the passphrase alone. On a terminal
  // the prompts share the output with the JSON, hence JsonAfterPrompts.
  Value Recipients() {
    RunResult r = AtPty({"recovery", "list", "--json"}, {{"Enter vault passphrase", kPass}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return *JsonAfterPrompts(r.out).Get("data")->Get("recipients");
  }
  std::string age_, keygen_;
};

TEST_F(SecretsRecovery, InitAtATerminalShowsTheKeyOnceAndThatKeyOpensTheVault) {
  // Driven by hand instead of through AtPty because the key has to be picked off the screen while
  // the program is still waiting for Enter.
  PtySession pty(home.home(), Args({"recovery", "init", "--label", "laptop-card"}), Opts());
  ASSERT_TRUE(pty.WaitFor("Choose a vault passphrase")) << pty.Seen();
  pty.Type(kPass + "\r");
  ASSERT_TRUE(pty.WaitFor("Confirm vault passphrase")) << pty.Seen();
  pty.Type(kPass + "\r");
  ASSERT_TRUE(pty.WaitFor("Press Enter once you have saved it: ")) << pty.Seen();
  const std::string key = KeyIn(pty.Seen());
  ASSERT_FALSE(key.empty()) << pty.Seen();
  EXPECT_NE(pty.Seen().find("Recovery key \"laptop-card\" (fingerprint "), std::string::npos);
  pty.Type("\r");
  RunResult r = pty.Finish();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The first and last positions of the key are equal only if it occurs once, so a repeat after
  // Enter would fail here.
  EXPECT_EQ(r.out.find(key), r.out.rfind(key)) << "the key is shown exactly once";
  EXPECT_EQ(r.out.find("not acknowledged"), std::string::npos);
  // Init leaves three files: the vault, the sealed key and the mark. All of them must be readable
  // and writable by the owner alone.
  for (const std::string& f : {Vault(), home.zolvane_home() + "/secrets/vault.key.age", Mark()})
    EXPECT_EQ(Mode(f), 0600u) << f;

  // age takes identities from a file, so the key seen on screen is saved as one. No passphrase is
  // involved in this decryption.
  WriteFile(files.Join("id.txt"), key + "\n");
  auto opened = RunProgram(age_, {"-d", "-i", files.Join("id.txt"), Vault()});
  EXPECT_TRUE(opened.ok()) << opened.err;
  EXPECT_NE(opened.out.find("laptop-card"), std::string::npos) << "the vault document names its recipient";

  // A second init is refused after the prompts, and takes its key file with it.
  const std::string second = files.Join("second.key");
  RunResult again = AtPty({"recovery", "init", "--print-to", second}, NewPassphrase("another passphrase"));
  EXPECT_EQ(again.exit_code, 4) << again.out;
  EXPECT_NE(again.out.find("secrets recovery init: secrets: a vault already exists at " + Vault()), std::string::npos)
      << again.out;
  // A key file left behind would hold a key that opens no vault, yet look like a valid backup.
  EXPECT_FALSE(Exists(second));
}

TEST_F(SecretsRecovery, InitWithPrintToWritesTheTwoLineKeyFile) {
  // Neither keys nor keys/new exists yet; init has to create them, and the new directory must be
  // closed to other users.
  const std::string key_file = files.Join("keys/new/recovery.key");
  const std::string key = InitVault(key_file);
  EXPECT_EQ(Mode(key_file), 0600u);
  EXPECT_EQ(Mode(files.Join("keys/new")), 0700u);
  const std::string body = ReadFile(key_file);
  ASSERT_EQ(body.back(), '\n');
  EXPECT_EQ(body.substr(0, body.find('\n')).rfind("# Zolvane recovery key \"card\" (fingerprint ", 0), 0u) << body;
  // Comparing everything after the first newline proves that the key line is the last one and that
  // nothing follows it.
  EXPECT_EQ(body.substr(body.find('\n') + 1), key + "\n");
  // The file works as an age identity unchanged, because age ignores lines that start with '#'.
  auto opened = RunProgram(age_, {"-d", "-i", key_file, Vault()});
  EXPECT_TRUE(opened.ok()) << opened.err;

  // `add --from-file` reads the public half of such a file past its comment.
  auto pub = RunProgram(keygen_, {"-y", key_file});
  ASSERT_TRUE(pub.ok()) << pub.err;
  // pub.txt has not been written at this point. The empty prompt list goes with a refusal that
  // needs no passphrase.
  RunResult dup = AtPty({"recovery", "add", "--from-file", files.Join("pub.txt"), "--label", "again"}, {});
  EXPECT_EQ(dup.exit_code, 2) << dup.out << " (no such file yet)";
  WriteFile(files.Join("pub.txt"), "# the card's public half\n\n" + pub.out);
  dup = AtPty({"recovery", "add", "--from-file", files.Join("pub.txt"), "--label", "again"},
              {{"Enter vault passphrase", kPass}});
  // The label is new but the key is not, so duplicates are recognised by key, and the message
  // names the label the key already has.
  EXPECT_EQ(dup.exit_code, 4) << dup.out;
  EXPECT_NE(dup.out.find("is already labelled \"card\": secrets: recovery recipient already present"),
            std::string::npos)
      << dup.out;
}

TEST_F(SecretsRecovery, InitRefusesBeforeAnyPromptWhereTheKeyHasNowhereToGo) {
  // zv runs without a terminal here, so with no --print-to the new key could not be shown or
  // saved. Asking for --json does not change that.
  for (std::vector<std::string> args : {std::vector<std::string>{"recovery", "init"},
                                        std::vector<std::string>{"recovery", "init", "--json"}}) {
    RunResult r = zv(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("needs either an interactive terminal to show it on or --print-to <path>"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("passphrase ("), std::string::npos) << "no prompt was shown";
  }
  // --yes on a terminal has no place to show the key either.
  RunResult yes = AtPty({"recovery", "init", "--yes"}, {});
  EXPECT_EQ(yes.exit_code, 2) << yes.out;

  // An existing --print-to file is never overwritten, and no vault is made.
  WriteFile(files.Join("taken.key"), "keep me\n");
  // Usable passphrases are supplied, so the existing file is the sole reason for the refusal.
  RunResult taken = AtPty({"recovery", "init", "--print-to", files.Join("taken.key")}, NewPassphrase());
  EXPECT_EQ(taken.exit_code, 2) << taken.out;
  EXPECT_NE(taken.out.find("must name a file that does not exist yet"), std::string::npos) << taken.out;
  EXPECT_EQ(ReadFile(files.Join("taken.key")), "keep me\n");

  // An empty label leaves no key file behind.
  RunResult blank = AtPty({"recovery", "init", "--label", " ", "--print-to", files.Join("blank.key")}, NewPassphrase());
  EXPECT_EQ(blank.exit_code, 5) << blank.out;
  EXPECT_NE(blank.out.find("secrets recovery init: secrets: recovery recipient needs a label"), std::string::npos);
  EXPECT_FALSE(Exists(files.Join("blank.key")));
  // Covers the refusals above as well: had one of them created a vault, it would still be here.
  EXPECT_FALSE(Exists(Vault()));

  // A sealed key left by an interrupted init is moved aside, not reused.
  WriteFile(home.zolvane_home() + "/secrets/vault.key.age", "left over\n");
  RunResult stray = AtPty({"recovery", "init", "--print-to", files.Join("stray.key")}, NewPassphrase());
  ASSERT_EQ(stray.exit_code, 0) << stray.out;
  // The text after ".bak-" is not fixed, so the match ends there.
  EXPECT_NE(stray.out.find("a stray file from an earlier init was moved aside to " + home.zolvane_home() +
                           "/secrets/vault.key.age.bak-"),
            std::string::npos)
      << stray.out;
  EXPECT_TRUE(RunProgram(age_, {"-d", "-i", files.Join("stray.key"), Vault()}).ok());
  // Clears the vault just made; otherwise the next init would be refused because one already
  // exists.
  std::filesystem::remove_all(home.zolvane_home() + "/secrets");

  // Ending the input instead of pressing Enter still leaves the vault.
  PtySession pty(home.home(), Args({"recovery", "init"}), Opts());
  for (const char* p : {"Choose a vault passphrase", "Confirm vault passphrase"}) {
    ASSERT_TRUE(pty.WaitFor(p)) << pty.Seen();
    pty.Type(kPass + "\r");
  }
  ASSERT_TRUE(pty.WaitFor("Press Enter once you have saved it: ")) << pty.Seen();
  // Ctrl-D on an empty line is end of input on a terminal. By then the key has been shown, so the
  // vault is kept and the program exits 0 with a warning in place of the acknowledgement.
  pty.Type("\x04");
  RunResult eof = pty.Finish();
  EXPECT_EQ(eof.exit_code, 0) << eof.out;
  EXPECT_NE(eof.out.find("not acknowledged; the vault was created and the key above is the only copy"),
            std::string::npos)
      << eof.out;
  EXPECT_TRUE(Exists(Vault()));
}

TEST_F(SecretsRecovery, AddAndRemoveRecipients) {
  InitVault(files.Join("card.key"));
  ASSERT_EQ(RunProgram(keygen_, {"-o", files.Join("backup.key")}).exit_code, 0);
  // The trailing newline of age-keygen's output is kept on purpose; the typed input and the
  // comparison with public_key below both count on it.
  const std::string backup_pub = RunProgram(keygen_, {"-y", files.Join("backup.key")}).out;
  const std::string backup_secret = KeyIn(ReadFile(files.Join("backup.key")));
  // The private key is about to be passed as an argument by mistake, and the refusal must not
  // repeat it.
  Secret(backup_secret);

  // Code 2 is for unusable arguments and 5 for a missing label. The last row has both a malformed
  // key and a blank label and gets the label error, so the label is checked first. The "age1..."
  // in the second message is literal: the rejected text is not echoed.
  struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string message;
  } refusals[] = {
      {{"recovery", "add", backup_secret, "--label", "oops"}, 2,
       "that looks like a private key, not a public recipient; pass its public half instead"},
      {{"recovery", "add", "age1notakey", "--label", "oops"}, 2, "age1... is not an age recipient"},
      {{"recovery", "add", "--label", "oops"}, 2, "give the age public key as an argument, or use --from-file"},
      {{"recovery", "add", "x", "--from-file", files.Join("backup.key"), "--label", "oops"}, 2, "not both"},
      {{"recovery", "add", "age1x", "--label", " "}, 5, "secrets: recovery recipient needs a label"},
  };
  for (const Refusal& c : refusals) {
    RunResult r = zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Enter vault passphrase"), std::string::npos) << "refused before any prompt";
  }

  // "-" reads the key from standard input, past comments and blank lines.
  {
    PtySession pty(home.home(), Args({"recovery", "add", "-", "--label", "backup"}), Opts());
    // The key text ends in a newline, so Ctrl-D arrives at the start of a line and ends the input.
    // The same terminal must still be able to take the passphrase after that.
    pty.Type("# backup card\n\n" + backup_pub + "\x04");
    ASSERT_TRUE(pty.WaitFor("Enter vault passphrase")) << pty.Seen();
    pty.Type(kPass + "\r");
    RunResult r = pty.Finish();
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  RunResult table = AtPty({"recovery", "list"}, {{"Enter vault passphrase", kPass}});
  ASSERT_EQ(table.exit_code, 0) << table.out;
  // A terminal with NO_COLOR gets the plain form: label, fingerprint, time.
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\r\ncard [0-9a-f]{16} \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\r\n"
                                                      "backup [0-9a-f]{16} \\d{4}-")))
      << table.out;
  Value rows = Recipients();
  // Stops the test before row 1 is indexed below.
  ASSERT_EQ(rows.as_array().size(), 2u);
  EXPECT_EQ(rows.as_array()[1].GetString("label"), "backup");
  EXPECT_EQ(rows.as_array()[1].GetString("public_key") + "\n", backup_pub);
  const std::string fp = rows.as_array()[1].GetString("fingerprint");
  ASSERT_EQ(fp.size(), 16u);
  // The backup key opens the vault from now on.
  EXPECT_TRUE(RunProgram(age_, {"-d", "-i", files.Join("backup.key"), Vault()}).ok());

  // Removal must accept a fingerprint in capitals. The cast to unsigned char is there because
  // toupper is undefined for negative char values.
  std::string upper = fp;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Fifteen of the sixteen digits match no recipient: a prefix is not enough, even when it would
  // be unambiguous, and the result is exit code 3.
  RunResult prefix = AtPty({"recovery", "remove", fp.substr(0, 15)}, {{"Enter vault passphrase", kPass}});
  EXPECT_EQ(prefix.exit_code, 3) << prefix.out;
  RunResult removed = AtPty({"recovery", "remove", upper}, {{"Enter vault passphrase", kPass}});
  ASSERT_EQ(removed.exit_code, 0) << removed.out;
  EXPECT_EQ(removed.out.find(fp), std::string::npos) << "the remaining list no longer has it";
  // Shows that the vault file itself was encrypted anew for the remaining recipients, not merely
  // that an entry left the list.
  EXPECT_FALSE(RunProgram(age_, {"-d", "-i", files.Join("backup.key"), Vault()}).ok());

  const std::string last = Recipients().as_array()[0].GetString("fingerprint");
  // At least one recovery recipient has to remain, since without one a forgotten passphrase would
  // leave no way in. The count afterwards confirms that the refusal changed nothing.
  RunResult only = AtPty({"recovery", "remove", last}, {{"Enter vault passphrase", kPass}});
  EXPECT_EQ(only.exit_code, 2) << only.out;
  EXPECT_NE(only.out.find("is the only recovery recipient left"), std::string::npos) << only.out;
  EXPECT_EQ(Recipients().as_array().size(), 1u);
}

TEST_F(SecretsRecovery, AcceptRollbackNamesTheSequenceItMeans) {
  // Sequence and --yes are both given, so the missing vault is what produces exit code 3.
  RunResult none = zv({"recovery", "accept-rollback", "--seq", "1", "--yes"});
  EXPECT_EQ(none.exit_code, 3) << none.err;
  InitVault(files.Join("card.key"));
  const std::string mark = ReadFile(Mark());
  EXPECT_EQ(mark, "1\n");

  // Without a terminal, acceptance needs both --seq and --yes. These rows leave out one or both,
  // and --json does not stand in for --yes.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"recovery", "accept-rollback"}, "confirm it from an interactive terminal, or name the sequence"},
      {{"recovery", "accept-rollback", "--seq", "1"}, "confirm it from an interactive terminal"},
      {{"recovery", "accept-rollback", "--yes"}, "confirm it from an interactive terminal"},
      {{"recovery", "accept-rollback", "--json", "--seq", "1"}, "confirm it from an interactive terminal"},
  };
  for (const Case& c : cases) {
    RunResult r = zv(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Even on a terminal, --yes must come with a sequence, so nobody waves through a rollback
  // without saying which one.
  RunResult yes_at_pty = AtPty({"recovery", "accept-rollback", "--yes"}, {});
  EXPECT_EQ(yes_at_pty.exit_code, 2) << yes_at_pty.out;
  RunResult negative = AtPty({"recovery", "accept-rollback", "--seq", "-1"}, {});
  EXPECT_EQ(negative.exit_code, 2) << negative.out;
  EXPECT_NE(negative.out.find("--seq -1 is not a vault sequence"), std::string::npos) << negative.out;

  // Both options are present, but the vault is at 1 and not 41, so the mismatch is refused and the
  // mark stays as it was.
  RunResult other = AtPty({"recovery", "accept-rollback", "--seq", "41", "--yes"}, {{"Enter vault passphrase", kPass}});
  EXPECT_EQ(other.exit_code, 2) << other.out;
  EXPECT_NE(other.out.find("is at sequence 1, not 41: secrets: vault is not at the sequence named"), std::string::npos)
      << other.out;
  EXPECT_EQ(ReadFile(Mark()), mark) << "a refused acceptance leaves the mark";

  // A vault put back behind the mark is refused until accepted.
  WriteFile(Mark(), "7\n");
  RunResult behind = AtPty({"recovery", "list"}, {{"Enter vault passphrase", kPass}});
  EXPECT_EQ(behind.exit_code, 5) << behind.out;
  EXPECT_NE(behind.out.find("is at sequence 1 but this host recorded 7"), std::string::npos) << behind.out;
  // --seq names where the vault is now, 1, and not the 7 in the mark. Accepting it lowers the mark
  // from 7 to 1.
  RunResult ok = AtPty({"recovery", "accept-rollback", "--seq", "1", "--yes", "--json"},
                       {{"Enter vault passphrase", kPass}});
  ASSERT_EQ(ok.exit_code, 0) << ok.out;
  Value d = *JsonAfterPrompts(ok.out).Get("data");
  int64_t seq = 0;
  EXPECT_TRUE(d.Get("sequence")->GetInt64(&seq));
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(d.GetString("verb"), "accept-rollback");
  EXPECT_EQ(ReadFile(Mark()), "1\n");
}

TEST_F(SecretsRecovery, UnlockWithRecoveryReKeysTheVaultAndTheCommandGoesOn) {
  const std::string key = InitVault(files.Join("card.key"));
  Secret(key);
  // Refused before anything is read: another backend, or no terminal.
  RunResult keychain = zv({"delete", "GH", "--unlock-with-recovery"});
  EXPECT_EQ(keychain.exit_code, 2) << keychain.err;
  EXPECT_NE(keychain.err.find("applies to the file backend's vault; this run uses the keychain backend"),
            std::string::npos)
      << keychain.err;
  RunOptions piped;
  // The key is correct, but it comes through a pipe, and the flag insists on a terminal.
  piped.stdin_data = key + "\n";
  RunResult scripted = zv({"list", "--backend", "file", "--unlock-with-recovery"}, piped);
  EXPECT_EQ(scripted.exit_code, 2) << scripted.err;
  EXPECT_NE(scripted.err.find("it is not available in scripted runs"), std::string::npos) << scripted.err;

  // A truncated key does not parse and changes nothing.
  const std::string before = ReadFile(Vault());
  RunResult truncated = AtPty({"list", "--backend", "file", "--unlock-with-recovery"},
                              {{"Paste the recovery private key", key.substr(0, 40)},
                               {"Choose a vault passphrase", "new passphrase 2"},
                               {"Confirm vault passphrase", "new passphrase 2"}});
  EXPECT_EQ(truncated.exit_code, 2) << truncated.out;
  EXPECT_NE(truncated.out.find("could not be parsed; check it was pasted in full"), std::string::npos)
      << truncated.out;
  EXPECT_EQ(ReadFile(Vault()), before);

  const std::string fresh = "a new passphrase after the old one was lost";
  WriteFile(files.Join("value.txt"), "stored-through-the-recovered-vault");
  {
    PtySession pty(home.home(),
                   Args({"set", "VAULTED", "--backend", "file", "--unlock-with-recovery", "--value-file",
                         files.Join("value.txt")}),
                   Opts());
    ASSERT_TRUE(pty.WaitFor("Paste the recovery private key")) << pty.Seen();
    // The blanks around the key imitate a careless paste and must be trimmed before it is parsed.
    pty.Type("  " + key + "  \r");
    for (const char* p : {"Choose a vault passphrase", "Confirm vault passphrase"}) {
      ASSERT_TRUE(pty.WaitFor(p)) << pty.Seen();
      pty.Type(fresh + "\r");
    }
    RunResult r = pty.Finish();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("re-keyed under the new passphrase; its recovery keys are unchanged"), std::string::npos)
        << r.out;
    // One run both re-keys the vault and stores VAULTED, carrying on with the passphrase just
    // chosen.
    EXPECT_EQ(r.out.find("Enter vault passphrase"), std::string::npos) << "no second prompt:\n" << r.out;
  }
  // Revealing a value asks for confirmation before the passphrase, so the answers below come in
  // that order.
  const std::vector<std::string> reveal = {"get", "VAULTED", "--backend", "file", "--reveal"};
  RunResult old_pass = AtPty(reveal, {{"? [y/N]: ", "y"}, {"Enter vault passphrase", kPass}});
  EXPECT_NE(old_pass.exit_code, 0) << "the old passphrase no longer opens the vault:\n" << old_pass.out;
  EXPECT_EQ(old_pass.out.find("stored-through-the-recovered-vault"), std::string::npos);
  RunResult new_pass = AtPty(reveal, {{"? [y/N]: ", "y"}, {"Enter vault passphrase", fresh}});
  EXPECT_EQ(new_pass.exit_code, 0) << new_pass.out;
  EXPECT_NE(new_pass.out.find("VAULTED: stored-through-the-recovered-vault"), std::string::npos) << new_pass.out;
  // The recovery key still opens the vault.
  EXPECT_TRUE(RunProgram(age_, {"-d", "-i", files.Join("card.key"), Vault()}).ok());
}

}  // namespace
