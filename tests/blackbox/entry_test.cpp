// The zv executable's entry: version, flag errors, JSON fallbacks, exit codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/testenv.h"

namespace zv::testing {
namespace {

using Args = std::vector<std::string>;

// Builds the exact stderr bytes expected when a usage error meets --json: one compact line closed
// by a newline, whose exit_code field of 2 matches the status the callers check. The text goes in
// without JSON escaping, so it must hold no quotes or backslashes.
std::string ErrorEnvelope(const std::string& error) {
  return "{\"schema_version\":1,\"error\":\"" + error +
         "\",\"error_code\":\"validation_failed\",\"exit_code\":2}\n";
}

TEST(ZvEntry, VersionFlag) {
  ScopedHome home;
  for (const char* flag : {"--version", "-v"}) {
    RunResult r = RunZv(home.home(), {flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, "zv dev\n");
    EXPECT_EQ(r.err, "");
  }
}

// A command that never reads its standard input ends before the input is
// all written: the run reports its answer instead of the write's SIGPIPE
// ending the test program. Four pipe buffers of input make that certain.
TEST(ZvEntry, InputACommandNeverReadsIsDroppedWithItsAnswerKept) {
  ScopedHome home;
  RunOptions o;
  // That is 262144 bytes against Linux's default pipe capacity of 65536, so the write cannot
  // complete just by filling the pipe.
  o.stdin_data = std::string(256 * 1024, 'x');
  RunResult r = RunZv(home.home(), {"--version"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "zv dev\n");
}

TEST(ZvEntry, VersionFlagBelowTheRootIsAFlagError) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"doctor", "--version"});
  EXPECT_EQ(r.exit_code, 2);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the usage
  // text after the first line is left free.
  EXPECT_EQ(r.err.rfind("unknown flag: --version\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(ZvEntry, JSONOnTheRootIsOneEnvelopeOnStderr) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // Comparing all of stderr, not a prefix, also rules out usage text or a second error line next
  // to the envelope.
  EXPECT_EQ(r.err, ErrorEnvelope("unknown flag: --json"));
}

TEST(ZvEntry, VerboseAtTheRootExplainsItself) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"-V"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // The hint lines must stand between the error and the usage block, which is why the expected
  // prefix runs on through "Usage:".
  EXPECT_EQ(r.err.rfind("unknown shorthand flag: 'V' in -V\n"
                        "  -> -V is --verbose, a per-command diagnostic flag; it is not the "
                        "version flag.\n"
                        "  -> Put -V after the command for extra diagnostics: `zv <command> -V`, "
                        "for example `zv doctor -V`.\n"
                        "  -> Run `zv --version` to print the version.\n"
                        "\n"
                        "Usage:\n",
                        0),
            0u)
      << r.err;
}

TEST(ZvEntry, VerboseWithHelpPrintsRootHelp) {
  ScopedHome home;
  RunResult root_help = RunZv(home.home(), {"--help"});
  ASSERT_EQ(root_help.exit_code, 0);
  ASSERT_NE(root_help.out.find("Usage:"), std::string::npos);
  // Alone, -V is a flag error with exit code 2. Help has to win on either side of it: after it as
  // a separate flag, and before it inside the bundled -hV.
  for (Args args : {Args{"-V", "--help"}, Args{"-hV"}}) {
    RunResult r = RunZv(home.home(), args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    // The expected text comes from the same binary, so help wording can change without touching
    // this test.
    EXPECT_EQ(r.out, root_help.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ZvEntry, NoArgumentsPrintRootHelp) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage:"), std::string::npos);
  EXPECT_EQ(r.out, RunZv(home.home(), {"--help"}).out);
  // Hidden commands stay out of the listing.
  for (const char* hidden : {"\n  version ", "\n  completion ", "\n  auto-update-run "})
    EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
}

TEST(ZvEntry, UnknownFlagOfACommand) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"doctor", "--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // The usage block belongs to the command that was given the flag, not to the root.
  EXPECT_EQ(r.err.rfind("unknown flag: --bogus\n\nUsage:\n  zv doctor [flags]\n", 0), 0u) << r.err;

  // --json follows the bad flag in both cases, so it must count even though the error comes
  // earlier on the line. In the second case the later --json also overrides the --json=false in
  // front.
  for (Args args :
       {Args{"doctor", "--bogus", "--json"}, Args{"--json=false", "doctor", "--bogus", "--json"}}) {
    RunResult j = RunZv(home.home(), args);
    EXPECT_EQ(j.exit_code, 2);
    EXPECT_EQ(j.out, "");
    EXPECT_EQ(j.err, ErrorEnvelope("unknown flag: --bogus"));
  }
  // "--json=yes" does not read as true: the text form.
  RunResult t = RunZv(home.home(), {"doctor", "--bogus", "--json=yes"});
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_EQ(t.err.rfind("unknown flag: --bogus\n", 0), 0u) << t.err;
}

TEST(ZvEntry, UnknownCommandWord) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"bogus-word"});
  // An unknown command exits with 1 where an unknown flag exits with 2. ErrorEnvelope has 2
  // written into it, so the JSON form below is checked by prefix instead.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unknown command \"bogus-word\" for \"zv\""), std::string::npos) << r.err;

  RunResult j = RunZv(home.home(), {"bogus-word", "--json"});
  EXPECT_EQ(j.exit_code, 1);
  EXPECT_EQ(j.out, "");
  // A single newline means a single envelope line; the check for "Error:" below makes sure the
  // text form is not printed along with it.
  EXPECT_EQ(std::count(j.err.begin(), j.err.end(), '\n'), 1) << j.err;
  EXPECT_EQ(j.err.rfind("{\"schema_version\":1,\"error\":\"unknown command", 0), 0u) << j.err;
  EXPECT_EQ(j.err.find("Error:"), std::string::npos);
}

TEST(ZvEntry, VersionCommand) {
  ScopedHome home;
  RunResult plain = RunZv(home.home(), {"version"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, "zv dev\n");

  RunResult quiet = RunZv(home.home(), {"version", "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");

  RunResult json = RunZv(home.home(), {"version", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  // The compiler value depends on the toolchain, so only what comes before it and the closing date
  // field are compared. Unlike the error envelope, this result is indented over several lines.
  EXPECT_EQ(
      json.out.rfind("{\n  \"schema_version\": 1,\n  \"kind\": \"version\",\n  \"data\": {\n"
                     "    \"version\": \"dev\",\n    \"commit\": \"none\",\n    \"compiler\": ",
                     0),
      0u)
      << json.out;
  EXPECT_NE(json.out.find("\"date\": \"unknown\"\n  }\n}\n"), std::string::npos) << json.out;
  EXPECT_EQ(json.err, "");
}

TEST(ZvEntry, VersionCommandOnATerminal) {
  ScopedHome home;
  RunOptions opts;
  // A terminal gets the long form with build details, while the captured output in VersionCommand
  // is just "zv dev".
  opts.pty = true;
  RunResult r = RunZv(home.home(), {"version"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  // One line: version, commit, build date and the compiler.
  EXPECT_EQ(r.out.rfind("zv dev (commit: none, built: unknown, ", 0), 0u) << r.out;
  // The terminal layer turns the program's \n into \r\n, so the line ends in both characters here.
  EXPECT_NE(r.out.find(")\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

TEST(ZvEntry, JSONResultToAFullDisk) {
  ScopedHome home;
  RunOptions opts;
  // On Linux every write to /dev/full fails with ENOSPC. A command that ignored the result of
  // writing or flushing its output would still exit with 0.
  opts.stdout_path = "/dev/full";
  RunResult r = RunZv(home.home(), {"version", "--json"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("{\"schema_version\":1,\"error\":", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos);
}

TEST(ZvEntry, PlainResultToAFullDisk) {
  ScopedHome home;
  RunOptions opts;
  opts.stdout_path = "/dev/full";
  RunResult r = RunZv(home.home(), {"version"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  // Without --json the same write failure is reported as text, the counterpart of the envelope in
  // the test above.
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

TEST(ZvEntry, CompletionIsHiddenButRuns) {
  ScopedHome home;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    RunResult r = RunZv(home.home(), {"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell;
    // Each script has to mention __complete, the request that the run below makes directly.
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  RunResult req = RunZv(home.home(), {"__complete", "vers"});
  EXPECT_EQ(req.exit_code, 0);
  // The hidden `version` command also starts with "vers", yet only `versions` is offered, so
  // hidden commands stay out of completion as well as out of the help.
  EXPECT_EQ(req.out,
            "versions\tList installed destination versions for zv, kits, and skills\n:4\n");
}

TEST(ZvEntry, LegacyAndDesktopProgramNames) {
  ScopedHome home;
  TempDir dir;
  // Copies, not links: the system reports the resolved program file.
  for (const char* name : {"qm", "zv-gui", "ZV-GUI.exe"}) {
    // This overload throws on failure, so a copy that cannot be made ends the test here and not
    // later as a puzzling run result.
    std::filesystem::copy_file(ZvBinary(), dir.Join(name));
  }
  RunOptions qm;
  qm.program = dir.Join("qm");
  RunResult legacy = RunZv(home.home(), {"--version"}, qm);
  EXPECT_EQ(legacy.exit_code, 0);
  // The output says zv even when the program file is called qm.
  EXPECT_EQ(legacy.out, "zv dev\n");

  for (const char* name : {"zv-gui", "ZV-GUI.exe"}) {
    RunOptions gui;
    // The two names differ in letter case and in the .exe ending, and both must select the desktop
    // behaviour.
    gui.program = dir.Join(name);
    // With --help the window does not open: the root help is printed.
    RunResult help = RunZv(home.home(), {"--help"}, gui);
    EXPECT_EQ(help.exit_code, 0) << name;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos);
    // Without arguments the run is `gui`, which this build cannot open.
    RunResult bare = RunZv(home.home(), {}, gui);
    // Under the name zv the same empty argument list prints help and exits with 0, so a failure
    // that mentions gui shows that the program name changed the command.
    EXPECT_NE(bare.exit_code, 0) << name;
    EXPECT_NE(bare.err.find("gui"), std::string::npos) << bare.err;
  }
}

}  // namespace
}  // namespace zv::testing
