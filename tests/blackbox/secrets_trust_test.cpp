// Black-box tests of `zv secrets trust`: showing an adapter's pins, and the
// changes that run only at a terminal after a typed y. The adapter's
// binaries are copies of printenv named claude, so `--version` gives a
// version line and each copy has a fingerprint of its own.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "blackbox/secrets_cli.h"
#include "secrets/secrets/trust.h"

namespace zv::testing {
namespace {

// Wraps a word in single quotes, where the shell expands nothing, so spaces and `$` arrive as
// typed. A quote inside the word closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string ShellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The fixture holds two binaries of the same name in separate directories. `first` is the one PATH
// leads to; `second` is on no PATH here, so a test has to name it with --path.
class SecretsTrust : public SecretsCli {
 protected:
  void SetUp() override {
    SecretsCli::SetUp();
    // A skip in the base SetUp only returns from that function, so the derived one has to look for
    // it before making files.
    if (IsSkipped()) return;
    first = Binary(first_dir, "");
    // The extra byte is what gives this copy another fingerprint than `first`, whose content is
    // that of printenv unchanged.
    second = Binary(second_dir, "x");
  }
  // A copy of printenv named claude, made different by the bytes appended.
  static std::string Binary(const TempDir& dir, const std::string& extra) {
    std::string p = dir.Join("claude");
    // This overload throws when the target exists, so a directory can take one binary.
    std::filesystem::copy_file("/usr/bin/printenv", p);
    // The temporary stream closes at the end of the statement, so the bytes are on file and no
    // writer is left when the binary is run. Bytes after the end of the program image do not stop
    // it from running.
    std::ofstream(p, std::ios::app) << extra;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  RunOptions WithPath(RunOptions o = {}) {
    // Replaces a PATH the caller may have set. The copy in first_dir comes before the system
    // directories, so a bare `claude` resolves to `first`.
    o.env["PATH"] = first_dir.path() + ":/usr/bin:/bin";
    return o;
  }
  // Runs without a terminal, which suits showing pins and changes that must be refused:
  // {"--refresh"} becomes `trust claude --refresh`.
  RunResult Trust(std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), {"trust", "claude"});
    return zv(args, WithPath(o));
  }
  // At a terminal, answering the prompt.
  RunResult TrustAtPty(std::vector<std::string> args, const std::string& answer) {
    args.insert(args.begin(), {"trust", "claude"});
    return AtPty(args, {{"[y/N]: ", answer}}, WithPath());
  }
  std::string TrustFile() const { return home.zolvane_home() + "/trust.json"; }
  // Reads the stored file itself, so the tests check what was written and not what the command
  // reports. No file and a file without claude both give an empty list; a file that does not
  // decode fails the test as well.
  std::vector<secrets::TrustedBinary> Pinned() {
    if (!Exists(TrustFile())) return {};
    auto pins = secrets::DecodeTrustFile(ReadFile(TrustFile()));
    EXPECT_TRUE(pins.ok()) << pins.error().Message();
    if (!pins.ok() || !pins->count("claude")) return {};
    return pins->at("claude").Binaries;
  }
  json::Value Shown() {
    RunResult r = Trust({"--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json::Value v = Json(r.out);
    // `d` points into `v`, which ends with this function, so the data is returned by value.
    const json::Value* d = v.Get("data");
    return d ? *d : json::Value();
  }

  TempDir first_dir, second_dir;
  std::string first, second;
};

TEST_F(SecretsTrust, ShowingWithoutAPinWritesNothing) {
  RunResult plain = Trust({});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // Compares the whole output, so an extra line fails the test too.
  EXPECT_EQ(plain.out,
            "[!] no pin recorded for claude; pin it with `zv secrets trust claude --refresh` in an interactive "
            "terminal\n");
  json::Value d = Shown();
  EXPECT_EQ(d.Get("pinned")->as_bool(), false);
  ASSERT_TRUE(d.Get("binaries")->is_array());
  EXPECT_TRUE(d.Get("binaries")->as_array().empty());
  // A plain show carries the change flags as well, and they must be false.
  for (const char* k : {"refreshed", "added", "removed"}) EXPECT_EQ(d.Get(k)->as_bool(), false) << k;
  EXPECT_FALSE(Exists(TrustFile()));
}

TEST_F(SecretsTrust, ARepinHappensOnlyAfterATypedYes) {
  // An explicit no, an unfinished yes and an empty answer count as declining, which is not an
  // error: the exit code stays 0. Since nothing is written, the next round meets the unpinned
  // state again.
  for (const char* answer : {"n", "ye", ""}) {
    RunResult declined = TrustAtPty({"--refresh"}, answer);
    EXPECT_EQ(declined.exit_code, 0) << declined.out;
    EXPECT_NE(declined.out.find("No pin recorded for \"claude\" yet."), std::string::npos) << declined.out;
    EXPECT_FALSE(Exists(TrustFile())) << answer;
  }
  // Blanks around the answer and its case do not matter.
  RunResult yes = TrustAtPty({"--refresh"}, " Y ");
  ASSERT_EQ(yes.exit_code, 0) << yes.out;
  EXPECT_NE(yes.out.find("Replacing with:"), std::string::npos) << yes.out;
  EXPECT_NE(yes.out.find("re-pinned claude"), std::string::npos) << yes.out;
  std::vector<secrets::TrustedBinary> pins = Pinned();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].Path, first);
  EXPECT_TRUE(secrets::FingerprintValid(pins[0].Hash)) << pins[0].Hash;
  // rfind with position 0 tests for a prefix. The hint comes from the copy's `--version` output,
  // so this needs the GNU printenv.
  EXPECT_EQ(pins[0].VersionHint.rfind("printenv (GNU coreutils)", 0), 0u) << pins[0].VersionHint;

  json::Value d = Shown();
  EXPECT_EQ(d.GetString("path"), first);
  EXPECT_EQ(d.GetString("fingerprint"), pins[0].Hash);
  RunResult shown = Trust({});
  // The text output shows a shortened fingerprint: the 12 characters that follow the first 7 of
  // the stored one.
  EXPECT_NE(shown.out.find("[OK] pinned claude " + first + " " + pins[0].Hash.substr(7, 12)), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("grant with `zv secrets grant <ref> --agent claude`"), std::string::npos) << shown.out;
}

TEST_F(SecretsTrust, ScriptedOrContradictoryChangesAreRefusedBeforeAnyWrite) {
  // These run without a terminal, so the messages also fix the order of the checks: --refresh with
  // --add is reported as a contradiction before the missing terminal is, and --remove with --path
  // before its empty value is. --yes does not stand in for a terminal.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--refresh"}, "--refresh and --add change the binaries Zolvane trusts and need an interactive terminal"},
      {{"--add", "--yes"}, "--refresh and --add change the binaries Zolvane trusts and need an interactive terminal"},
      {{"--refresh", "--add"}, "--refresh and --add cannot be used together"},
      {{"--remove", "", "--path", "/x"}, "--remove cannot be combined with --refresh, --add or --path"},
      {{"--remove", ""}, "--remove needs the path of a trusted binary"},
      {{"--remove", "/opt/claude"}, "no pin recorded for claude, so there is no binary to remove"},
      {{"--path", "/opt/claude"}, "--path names the binary to pin and needs --refresh or --add"},
  };
  for (const Case& c : cases) {
    RunResult r = Trust(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find("secrets trust: " + c.message), std::string::npos) << r.err;
  }
  // Calls zv directly because Trust() would put in the name claude. A name of blanks counts as
  // empty.
  RunResult blank = zv({"trust", "  "});
  EXPECT_EQ(blank.exit_code, 2);
  EXPECT_NE(blank.err.find("adapter name is empty"), std::string::npos) << blank.err;
  // Refused at the terminal too, before any prompt.
  RunResult relative = AtPty({"trust", "claude", "--refresh", "--path", "bin/claude"}, {}, WithPath());
  // An unacceptable binary path exits 3, where the wrong arguments above exit 2.
  EXPECT_EQ(relative.exit_code, 3) << relative.out;
  EXPECT_NE(relative.out.find("is not absolute"), std::string::npos) << relative.out;
  // This path is absolute, so it gets past the previous check and is refused for the program it
  // names.
  RunResult shell = AtPty({"trust", "claude", "--add", "--path", "/bin/bash"}, {}, WithPath());
  EXPECT_EQ(shell.exit_code, 3) << shell.out;
  EXPECT_NE(shell.out.find("is a shell, runtime or launcher"), std::string::npos) << shell.out;
  // Nothing has been pinned in this test, so a missing file covers every refusal above.
  EXPECT_FALSE(Exists(TrustFile()));
}

TEST_F(SecretsTrust, AddKeepsTheOthersAndRemoveKeepsTheLast) {
  // No --path is given, so this pins `first`, found through PATH.
  ASSERT_EQ(TrustAtPty({"--refresh"}, "y").exit_code, 0);
  RunResult added = TrustAtPty({"--add", "--path", second}, "yes");
  ASSERT_EQ(added.exit_code, 0) << added.out;
  EXPECT_NE(added.out.find("Adding, and keeping every binary above:"), std::string::npos) << added.out;
  std::vector<secrets::TrustedBinary> pins = Pinned();
  ASSERT_EQ(pins.size(), 2u);
  // An added binary goes after those already there; the messages and indexes below count on this
  // order.
  EXPECT_EQ(pins[0].Path, first);
  EXPECT_EQ(pins[1].Path, second);
  EXPECT_NE(pins[0].Hash, pins[1].Hash);

  // An unknown path is reported even without a terminal. The scripted removal of `second` below
  // passes this check and then fails for want of a terminal.
  RunResult stranger = Trust({"--remove", "/opt/elsewhere/claude"});
  EXPECT_EQ(stranger.exit_code, 2);
  EXPECT_NE(stranger.err.find("trusts no binary at /opt/elsewhere/claude (paths match exactly); trusted now: " +
                              first + ", " + second),
            std::string::npos)
      << stranger.err;
  RunResult scripted = Trust({"--remove", second});
  EXPECT_EQ(scripted.exit_code, 2);
  EXPECT_NE(scripted.err.find("--remove changes the binaries Zolvane trusts"), std::string::npos) << scripted.err;

  RunResult removed = TrustAtPty({"--remove", second}, "y");
  ASSERT_EQ(removed.exit_code, 0) << removed.out;
  EXPECT_NE(removed.out.find("Afterwards a claude started from " + second + " is refused."), std::string::npos)
      << removed.out;
  // `pins` was read before the removal, so it still has the fingerprint that the file has lost.
  EXPECT_NE(removed.out.find("zv secrets revoke --agent " + pins[1].Hash + " --all"), std::string::npos)
      << removed.out;
  ASSERT_EQ(Pinned().size(), 1u);
  EXPECT_EQ(Pinned()[0].Path, first);

  // The last binary stays, scripted or not.
  RunResult last = Trust({"--remove", first});
  EXPECT_EQ(last.exit_code, 2);
  EXPECT_NE(last.err.find("is the last binary trusted for claude and is not removed"), std::string::npos)
      << last.err;
  EXPECT_EQ(Pinned().size(), 1u);
}

TEST_F(SecretsTrust, AChangeMadeByAnotherRunMeanwhileIsRefused) {
  ASSERT_EQ(TrustAtPty({"--refresh"}, "y").exit_code, 0);
  const std::string before = ReadFile(TrustFile());
  PtySession waiting(home.home(), Args({"trust", "claude", "--refresh"}), Opts(WithPath()));
  // The first run must have reached its prompt before the other one changes the file. Otherwise it
  // could start after the change and would have nothing to refuse.
  ASSERT_TRUE(waiting.WaitFor("[y/N]: ")) << waiting.Seen();
  ASSERT_EQ(TrustAtPty({"--add", "--path", second}, "y").exit_code, 0);
  const std::string between = ReadFile(TrustFile());
  // If the add had left the file as it was, the comparison at the end would prove nothing.
  ASSERT_NE(between, before);
  waiting.Type("y\r");
  RunResult late = waiting.Finish();
  EXPECT_EQ(late.exit_code, 5) << late.out;
  EXPECT_NE(late.out.find("another run changed the binaries trusted for claude while this one waited for "
                          "confirmation, so nothing was written"),
            std::string::npos)
      << late.out;
  // The file keeps the state the add left, byte for byte: the late yes neither overwrites nor
  // merges.
  EXPECT_EQ(ReadFile(TrustFile()), between);
}

TEST_F(SecretsTrust, AnAgentCannotChangeTrust) {
  ASSERT_EQ(TrustAtPty({"--refresh"}, "y").exit_code, 0);
  // With two binaries pinned, the removal tried below cannot be refused merely for naming the last
  // one.
  ASSERT_EQ(TrustAtPty({"--add", "--path", second}, "y").exit_code, 0);
  const std::string before = ReadFile(TrustFile());
  // The agent is a copy of bash under the adapter's name, so it can run a command line while its
  // process is called claude.
  std::string agent = files.Join("claude");
  std::filesystem::copy_file("/bin/bash", agent);
  ::chmod(agent.c_str(), 0755);
  for (std::vector<std::string> change :
       {std::vector<std::string>{"--refresh"}, {"--add", "--path", second}, {"--remove", second}}) {
    std::string line = ShellWord(ZvBinary()) + " secrets trust claude";
    for (const std::string& a : change) line += " " + ShellWord(a);
    RunOptions o = WithPath();
    o.program = agent;
    // The trailing `exit $?` keeps the shell alive as the parent of zv and passes on its exit
    // code. With zv as the last command, bash could replace itself with it and no claude process
    // would be left above zv.
    RunResult r = RunZv(home.home(), {"-c", line + "; exit $?"}, Opts(o));
    EXPECT_EQ(r.exit_code, 6) << change[0] << "\n" << r.err;
    EXPECT_NE(r.err.find("an agent may not change which binaries are trusted"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(TrustFile()), before);
  // The refused attempts must also show up in the audit log.
  RunResult audit = zv({"audit", "--json"});
  ASSERT_EQ(audit.exit_code, 0) << audit.err;
  EXPECT_NE(audit.out.find("\"self_approval\""), std::string::npos) << audit.out;
}

}  // namespace
}  // namespace zv::testing
