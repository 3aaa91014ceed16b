// Black-box tests of `zv secrets run` under exec grants. The agent is a
// copy of bash named claude, so the parent-process walk finds a program
// called claude above zv; the operator runs with no adapter above it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "secrets_cli.h"

namespace zv::testing {
namespace {

// Each test here runs `zv secrets run` under the renamed bash and checks the exit status, the
// output and the requests left waiting. A run that no grant covers ends with status 8 and files a
// request; the operator side approves it by ref, and the same command then starts the program with
// the value in API_KEY and its output redacted. So the order within a test is run, approve, run
// again. The fixture holds what these steps share: the home with the stored secret, the renamed
// bash and the helper programs.
const std::string kToken = "sk_live_Qm83vTz5Kp2Wx9Ld4Hr7";

// Quotes one word for bash. A single quote inside the word closes the string, adds an escaped
// quote and opens the string again, so it's becomes 'it'\''s'.
std::string ShellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A python program started through `#!/usr/bin/env python3`: it prints
// the granted value in two halves, on standard error, and last without a
// line end, then exits with the status it is given; or it waits for an
// interrupt and exits 42 when one comes.
const char* kTeller = R"(#!/usr/bin/env python3
import os, signal, sys
v = os.environ.get("API_KEY", "")
if sys.argv[1] == "halves":
    h = len(v) // 2
    sys.stdout.write("a:" + v[:h]); sys.stdout.flush()
    sys.stdout.write(v[h:] + ":b\n"); sys.stdout.flush()
    sys.stderr.write("err " + v + "\n"); sys.stderr.flush()
    sys.stdout.write("tail " + v); sys.stdout.flush()
    sys.exit(int(sys.argv[2]))
def on_interrupt(sig, frame):
    # Straight to the descriptor: the interrupt may land inside a buffered
    # write, and the buffered stream refuses a reentrant call.
    os.write(1, b"child got the interrupt\n" + b"." * 4096 + b"\n")
    os._exit(42)
signal.signal(signal.SIGINT, on_interrupt)
# The relay holds back the last bytes until more come, so the line that
# says it is ready is followed by enough filler to pass it.
sys.stdout.write("ready\n" + "." * 4096 + "\n"); sys.stdout.flush()
while True:
    signal.pause()
)";

// Puts an agent beside the operator of SecretsCli. zv() acts as the operator, while AsAgent()
// sends the same kind of command through the bash copy, so one test can file a request from one
// side and approve it from the other.
class SecretsRun : public SecretsCli {
 protected:
  void SetUp() override {
    SecretsCli::SetUp();
    // A skip raised in the base SetUp returns only from that call, so without this check the
    // copying and storing below would still run.
    if (IsSkipped()) return;
    claude = agent_dir.Join("claude");
    std::filesystem::copy_file("/bin/bash", claude);
    ::chmod(claude.c_str(), 0755);
    Secret(kToken);
    Store("DB_URL", kToken);
  }
  // The trailing exit keeps bash in the process tree: given one command alone, bash may replace
  // itself with it, and then no process called claude would stand above zv. It also hands zv's
  // status on as the agent's own.
  std::string AgentLine(const std::vector<std::string>& args) const {
    std::string line = ShellWord(ZvBinary()) + " secrets";
    for (const std::string& a : args) line += " " + ShellWord(a);
    return line + "; exit $?";
  }
  // Runs bash in place of zv and lets the quoted line start zv. PATH is only a default, since
  // emplace keeps one the caller has set. Both output streams are checked for the stored value on
  // each run.
  RunResult AsAgent(const std::vector<std::string>& args, RunOptions o = {}) {
    o.program = claude;
    // The system's own python3, not a version manager's shim script.
    o.env.emplace("PATH", "/usr/bin:/bin");
    RunResult r = RunZv(home.home(), {"-c", AgentLine(args)}, Opts(std::move(o)));
    NoValueIn(r.out + r.err);
    return r;
  }
  // The -- ends zv's own options, so flags in the program's list, such as the -c of a shell, stay
  // with the program.
  std::vector<std::string> Run(const std::vector<std::string>& program) const {
    std::vector<std::string> a = {"run", "--env", "API_KEY=DB_URL", "--project", "default", "--"};
    a.insert(a.end(), program.begin(), program.end());
    return a;
  }
  // Lets the agent's exec scopes that are waiting through, for good.
  void ApproveAll() {
    // Approving by ref fits because each request built by Run() asks for DB_URL. A failed
    // assertion leaves only this helper, not the calling test.
    RunResult r = zv({"approve", "DB_URL", "--state", "persist"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // Writes the script anew and returns its path. The execute bit is needed because the file is
  // started directly, through its first line.
  std::string Teller() {
    std::string p = files.Join("teller");
    WriteFile(p, kTeller);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Counts the open requests as the operator sees them; an answer without a requests array counts
  // as 0.
  size_t Waiting() {
    RunResult r = zv({"approve", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json::Value v = Json(r.out);
    const json::Value* d = v.Get("data");
    const json::Value* q = d ? d->Get("requests") : nullptr;
    return q && q->is_array() ? q->as_array().size() : 0;
  }

  TempDir agent_dir;
  std::string claude;
};

TEST_F(SecretsRun, AGrantedProgramGetsTheValueInAFixedEnvironmentAndItsOutputIsRedacted) {
  RunResult first = AsAgent(Run({"printenv"}));
  EXPECT_EQ(first.exit_code, 8) << first.err;
  EXPECT_EQ(first.out, "");
  // The refused run has left exactly one request, which the approval then settles.
  EXPECT_EQ(Waiting(), 1u);
  ApproveAll();

  RunOptions o;
  o.env["HTTP_PROXY"] = "http://proxy.invalid:3128";
  // The agent's PATH starts with a folder of the test's own. The program must see the fixed PATH
  // instead, without that folder and without the proxy variable.
  o.env["PATH"] = files.path() + ":/usr/local/bin:/usr/bin:/bin";
  RunResult ran = AsAgent(Run({"printenv"}), o);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_NE(ran.out.find("API_KEY=[redacted:secret:API_KEY]\n"), std::string::npos) << ran.out;
  // The line feed in front ties the match to the start of a line, so a longer variable name ending
  // in PATH cannot satisfy it.
  EXPECT_NE(ran.out.find("\nPATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("HOME=" + home.home() + "\n"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("HTTP_PROXY"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find(files.path()), std::string::npos) << ran.out;
}

TEST_F(SecretsRun, TheProgramsStatusPassesOnAndRedactionHoldsAtTheEdges) {
  std::string teller = Teller();
  RunResult filed = AsAgent(Run({teller, "halves", "0"}));
  ASSERT_EQ(filed.exit_code, 8) << filed.err;
  ApproveAll();
  // The request was filed with the argument 0, yet the runs with 3 and 255 are expected to pass on
  // the same grant.
  for (int status : {0, 3, 255}) {
    RunResult r = AsAgent(Run({teller, "halves", std::to_string(status)}));
    EXPECT_EQ(r.exit_code, status) << r.err;
    // The 28-character value arrives in two flushed writes of 14 characters each, so redaction has
    // to match across writes. The second copy ends the stream without a line end and must still be
    // replaced.
    EXPECT_EQ(r.out, "a:[redacted:secret:API_KEY]:b\ntail [redacted:secret:API_KEY]");
    // Nothing of zv's own: only the program's standard error.
    EXPECT_EQ(r.err, "err [redacted:secret:API_KEY]\n");
  }
}

TEST_F(SecretsRun, ShellsAreRefusedAndAChangedProgramMatchesNoGrant) {
  // ShellWord puts $API_KEY in single quotes, so the agent's bash does not expand it and zv
  // receives the text as written.
  RunResult shell = AsAgent(Run({"bash", "-c", "echo $API_KEY"}));
  EXPECT_EQ(shell.exit_code, 2) << shell.err;
  EXPECT_NE(shell.err.find("secrets run: "), std::string::npos) << shell.err;
  EXPECT_EQ(Waiting(), 0u);

  std::string tool = files.Join("tool");
  // A private copy is used because the test changes the program's bytes later on.
  std::filesystem::copy_file("/usr/bin/printenv", tool);
  ::chmod(tool.c_str(), 0755);
  ASSERT_EQ(AsAgent(Run({tool, "API_KEY"})).exit_code, 8);
  ApproveAll();
  RunResult granted = AsAgent(Run({tool, "API_KEY"}));
  ASSERT_EQ(granted.exit_code, 0) << granted.err;
  EXPECT_EQ(granted.out, "[redacted:secret:API_KEY]\n");

  // One byte more: another hash, so no grant covers it and it waits again.
  std::ofstream(tool, std::ios::app) << '\0';
  RunResult changed = AsAgent(Run({tool, "API_KEY"}));
  EXPECT_EQ(changed.exit_code, 8) << changed.err;
  EXPECT_EQ(changed.out, "");
  EXPECT_EQ(Waiting(), 1u);
}

TEST_F(SecretsRun, BadCommandLinesAreRefusedBeforeAnythingIsRead) {
  // Arguments for one refused command line, and the text its refusal must contain. The pair a=x
  // and A=y shows that variable names differing only in case count as the same; 201 characters is
  // one past the purpose limit.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"run", "--env", "A=DB_URL", "printenv"}, "name the program after --"},
      {{"run", "--env", "A=DB_URL", "foo", "--", "printenv"}, "name the program after --"},
      {{"run", "--env", "A=DB_URL", "--"}, "name the program after --"},
      {{"run", "--", "printenv"}, "at least one --env VAR=REF is required"},
      {{"run", "--env", "A", "--", "printenv"}, "--env takes VAR=REF"},
      {{"run", "--env", "a=x", "--env", "A=y", "--", "printenv"}, "--env names A twice"},
      {{"run", "--env", "A=DB_URL", "--json", "--", "printenv"}, "--json is not supported"},
      {{"run", "--env", "A=DB_URL", "--purpose", std::string(201, 'p'), "--", "printenv"},
       "--purpose is longer than 200 characters"},
      {{"run", "--bundle", "x.zvv", "--env", "A=x", "--profile", "ci", "--", "printenv"},
       "--env is not used with --bundle"},
  };
  for (const Case& c : cases) {
    RunResult r = AsAgent(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message << "\n" << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  RunResult lease = AsAgent({"run", "--lease", "l1", "--", "printenv"});
  EXPECT_EQ(lease.exit_code, 2) << lease.err;
  EXPECT_NE(lease.err.find("secrets run: secretsync: \"l1\" is not a lease id"), std::string::npos)
      << lease.err;
  // None of the refused lines got as far as filing a request.
  EXPECT_EQ(Waiting(), 0u);
}

TEST_F(SecretsRun, CtrlCReachesTheProgramAndZvExitsWithItsStatus) {
  std::string teller = Teller();
  RunResult filed = AsAgent(Run({teller, "wait"}));
  ASSERT_EQ(filed.exit_code, 8) << filed.err;
  ApproveAll();
  // PtySession does not go through AsAgent, so the program and PATH are set by hand here.
  RunOptions o = Opts();
  o.program = claude;
  o.env["PATH"] = "/usr/bin:/bin";
  PtySession pty(home.home(), {"-c", AgentLine(Run({teller, "wait"}))}, o);
  // The script installs its handler before it prints this word, so an interrupt sent afterwards
  // cannot find the default action still in place.
  ASSERT_TRUE(pty.WaitFor("ready")) << pty.Seen();
  // Byte 3 is Ctrl-C: the terminal turns it into an interrupt for the whole foreground group,
  // agent and zv included.
  pty.Type("\x03");
  RunResult r = pty.Finish();
  // 42 comes only from the script's handler, so it has passed through zv and the agent's exit
  // unchanged.
  EXPECT_EQ(r.exit_code, 42) << r.out;
  EXPECT_NE(r.out.find("child got the interrupt"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secrets run:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zv::testing
