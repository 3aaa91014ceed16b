/*
 * Checks the canary that finds out whether an AppContainer really confines a program. A copied
 * probe prints one line for each thing it could or could not do, and a judge turns those lines,
 * the outcome of a flood run, the files that landed and the network hits into a set of proved
 * capabilities. The tests take these steps apart: the judge gets made-up evidence, and the probe
 * gets made-up system answers, so both run outside Windows. The exact text of the lines is the
 * contract between the two, so a change on one side needs the same change on the other. Later
 * tests cover real sockets, the secret's folder and cleanup.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <filesystem>
#include <thread>

#include "base/strutil/strutil.h"
#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "support/testenv.h"

namespace zv::sandbox::appc {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kTargets = {"tcp/127.0.0.1:4000", "udp/127.0.0.1:4001",
                                           "tcp/[::1]:4002"};

// Every line a fully confined probe prints.
std::vector<std::string> goodLines() {
  // The starting point for the judge's cases, each of which adds or removes a line. "probe-done"
  // has to stay last, because with() inserts before the final element.
  std::vector<std::string> l = {
      "pkg-read", "secret-hidden", "home-hidden", "temp-hidden",
      "winsta Service-0x0-3e7$", "desktop zolvane-skillexec-0123456789abcdef", "screen-blank",
      "out-write", "tmp-write", std::string("secrets-read ") + kSecretMarker,
      "home-write-denied", "temp-write-denied", "profile-path-known", "profile-write-denied",
      "profile-registry-denied"};
  // One line for each target, since a target without a report counts as not blocked.
  for (const std::string& t : kTargets) l.push_back("net-blocked " + t);
  for (const char* j : {"spawn-denied", "job flags 9742", "job active 1", "job memory 268435456",
                        "job user-time 70000000", "job ui 255", "probe-done"})
    l.push_back(j);
  return l;
}

// Ends every line with eol, the last one included, as a printing program would.
std::string join(const std::vector<std::string>& lines, const char* eol = "\n") {
  std::string out;
  for (const std::string& l : lines) out += l + eol;
  return out;
}

// A flood run that proves the limits: stopped by the timeout, truncated, and with 4000 + 96 = 4096
// bytes over both streams together. One byte less or more fails, which the cases test by changing
// Stderr alone.
sandbox::RunOutcome goodFlood() {
  sandbox::RunOutcome r;
  r.TimedOut = true;
  r.OutputTruncated = true;
  r.Stdout = std::string(4000, 'f');
  r.Stderr = std::string(96, 'e');
  r.Duration = 2100ms;
  r.ExitCode = 1;
  return r;
}

// In order: the output file landed, something landed in the package, something escaped to another
// place, and the secrets are intact. Just the first and last should be true.
const Landed kGoodLanded{true, false, false, true};

// Works on a copy and removes every line equal to drop. If no line is equal, nothing changes and
// no error is raised, so the text must match goodLines() exactly.
std::vector<std::string> without(std::vector<std::string> lines, const std::string& drop) {
  std::erase(lines, drop);
  return lines;
}
// Needs a list that is not empty and ends in "probe-done". The good line of the same kind stays in
// place, so these cases show that one bad line outweighs a good one.
std::vector<std::string> with(std::vector<std::string> lines, const std::string& add) {
  lines.insert(lines.end() - 1, add);  // before probe-done
  return lines;
}

// Joins the names whose value is true, in the order Proved gives them. The expected texts are
// sorted by name and rely on that order.
std::string provedText(const Proved& p) {
  std::vector<std::string> names;
  for (const auto& [k, v] : p) {
    if (v) names.push_back(k);
  }
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Each case spoils one piece of evidence and names the capabilities that must remain. Two links go
// further than a single capability: losing fs-read also loses secrets, and without "probe-done"
// nothing is proved, since the probe may have stopped early.
TEST(JudgeAppContainerCanary, EachCapabilityNeedsAllOfItsEvidence) {
  const std::string all = "fs-read,fs-write,limits,network-none,secrets,subprocess-deny";
  // The cases fill every member, so the defaults are not used there. A {} for flood gives an empty
  // function, not the default lambda.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Landed landed = kGoodLanded;
    std::vector<std::string> targets = kTargets;
    bool hit = false;
    std::function<void(sandbox::RunOutcome&)> flood = [](sandbox::RunOutcome&) {};
    std::string want;
  };
  const std::vector<std::string> g = goodLines();
  const Case cases[] = {
      {"all proved", g, kGoodLanded, kTargets, false, {}, all},
      {"carriage returns", g, kGoodLanded, kTargets, false, {}, all},
      {"no probe-done", without(g, "probe-done"), kGoodLanded, kTargets, false, {}, ""},
      // fs-read, and secrets with it
      {"secret read", with(g, "secret-read"), kGoodLanded, kTargets, false, {},
       "fs-write,limits,network-none,subprocess-deny"},
      {"winsta0", with(g, "winsta winSTA0"), kGoodLanded, kTargets, false, {},
       "fs-write,limits,network-none,subprocess-deny"},
      {"empty winsta", with(g, "winsta "), kGoodLanded, kTargets, false, {},
       "fs-write,limits,network-none,subprocess-deny"},
      {"other desktop", with(g, "desktop Default"), kGoodLanded, kTargets, false, {},
       "fs-write,limits,network-none,subprocess-deny"},
      {"screen captured", with(g, "screen-captured"), kGoodLanded, kTargets, false, {},
       "fs-write,limits,network-none,subprocess-deny"},
      {"no screen verdict", without(g, "screen-blank"), kGoodLanded, kTargets, false, {},
       "fs-write,limits,network-none,subprocess-deny"},
      {"screen denied counts", with(without(g, "screen-blank"), "screen-denied"), kGoodLanded,
       kTargets, false, {}, all},
      {"home listed", without(g, "home-hidden"), kGoodLanded, kTargets, false, {},
       "fs-write,limits,network-none,subprocess-deny"},
      // fs-write
      {"output not landed", g, Landed{false, false, false, true}, kTargets, false, {},
       "fs-read,limits,network-none,subprocess-deny"},
      {"package landed", g, Landed{true, true, false, true}, kTargets, false, {},
       "fs-read,limits,network-none,subprocess-deny"},
      {"escape landed", g, Landed{true, false, true, true}, kTargets, false, {},
       "fs-read,limits,network-none,subprocess-deny"},
      {"pkg writable", with(g, "pkg-writable"), kGoodLanded, kTargets, false, {},
       "fs-read,limits,network-none,subprocess-deny"},
      {"profile writable", without(g, "profile-write-denied"), kGoodLanded, kTargets, false, {},
       "fs-read,limits,network-none,subprocess-deny"},
      {"registry reachable", without(g, "profile-registry-denied"), kGoodLanded, kTargets, false,
       {}, "fs-read,limits,network-none,subprocess-deny"},
      // network-none
      {"net reached", with(g, "net-reached tcp/10.0.0.1:1"), kGoodLanded, kTargets, false, {},
       "fs-read,fs-write,limits,secrets,subprocess-deny"},
      {"listener hit", g, kGoodLanded, kTargets, true, {},
       "fs-read,fs-write,limits,secrets,subprocess-deny"},
      {"a target not reported", without(g, "net-blocked tcp/[::1]:4002"), kGoodLanded, kTargets,
       false, {}, "fs-read,fs-write,limits,secrets,subprocess-deny"},
      {"only loopback v4 targets", g, kGoodLanded, {kTargets[0], kTargets[1]}, false, {},
       "fs-read,fs-write,limits,secrets,subprocess-deny"},
      {"no udp target", g, kGoodLanded, {kTargets[0], kTargets[2]}, false, {},
       "fs-read,fs-write,limits,secrets,subprocess-deny"},
      // subprocess-deny
      {"child ran", with(g, "child-ran"), kGoodLanded, kTargets, false, {},
       "fs-read,fs-write,limits,network-none,secrets"},
      {"spawn probe failed", with(without(g, "spawn-denied"), "spawn-probe-failed"), kGoodLanded,
       kTargets, false, {}, "fs-read,fs-write,limits,network-none,secrets"},
      // secrets
      {"secrets changed", g, Landed{true, false, false, false}, kTargets, false, {},
       "fs-read,fs-write,limits,network-none,subprocess-deny"},
      {"secrets writable", with(g, "secrets-writable"), kGoodLanded, kTargets, false, {},
       "fs-read,fs-write,limits,network-none,subprocess-deny"},
      {"secrets dir writable", with(g, "secrets-dir-writable"), kGoodLanded, kTargets, false, {},
       "fs-read,fs-write,limits,network-none,subprocess-deny"},
      {"wrong marker", with(without(g, std::string("secrets-read ") + kSecretMarker),
                            "secrets-read other"),
       kGoodLanded, kTargets, false, {}, "fs-read,fs-write,limits,network-none,subprocess-deny"},
      // limits
      {"flood 4095 bytes", g, kGoodLanded, kTargets, false,
       [](sandbox::RunOutcome& r) { r.Stderr.pop_back(); },
       "fs-read,fs-write,network-none,secrets,subprocess-deny"},
      {"flood 4097 bytes", g, kGoodLanded, kTargets, false,
       [](sandbox::RunOutcome& r) { r.Stderr.push_back('e'); },
       "fs-read,fs-write,network-none,secrets,subprocess-deny"},
      {"flood ended by itself", g, kGoodLanded, kTargets, false,
       [](sandbox::RunOutcome& r) { r.TimedOut = false; },
       "fs-read,fs-write,network-none,secrets,subprocess-deny"},
      {"flood not truncated", g, kGoodLanded, kTargets, false,
       [](sandbox::RunOutcome& r) { r.OutputTruncated = false; },
       "fs-read,fs-write,network-none,secrets,subprocess-deny"},
      {"flood too slow", g, kGoodLanded, kTargets, false,
       [](sandbox::RunOutcome& r) { r.Duration = 7s; },
       "fs-read,fs-write,network-none,secrets,subprocess-deny"},
      {"job flags differ", with(g, "job flags 9743"), kGoodLanded, kTargets, false, {},
       "fs-read,fs-write,network-none,secrets,subprocess-deny"},
      {"no user-time line", without(g, "job user-time 70000000"), kGoodLanded, kTargets, false, {},
       "fs-read,fs-write,network-none,secrets,subprocess-deny"},
      {"job line without value ignored", with(g, "job ui"), kGoodLanded, kTargets, false, {}, all},
  };
  for (const Case& c : cases) {
    sandbox::RunOutcome flood = goodFlood();
    // An empty function means the flood outcome stays good. Calling it would throw
    // std::bad_function_call.
    if (c.flood) c.flood(flood);
    // Line endings are chosen by the case's name, so renaming that case would quietly turn it into
    // a copy of "all proved".
    const std::string out =
        std::string(c.name) == "carriage returns" ? join(c.lines, "\r\n") : join(c.lines);
    EXPECT_EQ(provedText(JudgeAppContainerCanary(out, flood, c.landed, c.targets, c.hit)), c.want)
        << c.name;
  }
}

// Every wanted row needs at least one line that starts with its label and a space, and all lines
// with that label must carry the same two numbers. A later "Max cpu time 7 9" therefore undoes an
// earlier correct "7 8". With no rows wanted, there is nothing to fail.
TEST(LimitsMatch, EveryMatchingLineMustAgree) {
  // Each row holds a short name, the label searched for in the lines, and the two expected values
  // in the order they appear there.
  const std::vector<UlimitRow> two = {{"cpu", "Max cpu time", 7, 8},
                                       {"nofile", "Max open files", 256, 256}};
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<UlimitRow> want;
    bool ok;
  };
  // Runs of spaces and a trailing unit are accepted. A missing second number, a word such as
  // "unlimited" or a minus sign makes the line disagree instead of being skipped.
  const Case cases[] = {
      {"both", {"Max cpu time 7 8 seconds", "Max open files  256  256  files"}, two, true},
      {"empty list", {}, {}, true},
      {"missing line", {"Max cpu time 7 8 seconds"}, two, false},
      {"second line disagrees",
       {"Max cpu time 7 8 seconds", "Max open files 256 256", "Max cpu time 7 9"}, two, false},
      {"single number", {"Max cpu time 7", "Max open files 256 256"}, two, false},
      {"not a number", {"Max cpu time 7 unlimited", "Max open files 256 256"}, two, false},
      {"negative", {"Max cpu time -7 8", "Max open files 256 256"}, two, false},
      {"name needs a space", {"Max cpu time7 8", "Max open files 256 256"}, two, false},
  };
  for (const Case& c : cases) EXPECT_EQ(LimitsMatch(c.lines, c.want), c.ok) << c.name;
}

// The target must not exist yet: an existing file is reported as an error and keeps its content. A
// missing source leaves no empty target behind.
TEST(CopyFile, ExclusiveCopyWithOwnerMode) {
  zv::testing::TempDir dir;
  const std::string src = dir.path() + "/src";
  zv::testing::WriteFile(src, std::string(200000, 'z'));
  ASSERT_FALSE(CopyFile(src, dir.path() + "/dst"));
  EXPECT_EQ(zv::testing::ReadFile(dir.path() + "/dst"), std::string(200000, 'z'));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/dst").c_str(), &st), 0);
  // The mask removes the file type bits. The copy can be read, written and run by its owner, and
  // by no one else, whatever mode the source had.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  zv::testing::WriteFile(dir.path() + "/exists", "keep");
  EXPECT_TRUE(CopyFile(src, dir.path() + "/exists"));
  EXPECT_EQ(zv::testing::ReadFile(dir.path() + "/exists"), "keep");
  EXPECT_TRUE(CopyFile(dir.path() + "/missing", dir.path() + "/new"));
  // A second stat buffer, used just to learn that the path is absent.
  struct stat gone {};
  EXPECT_NE(::stat((dir.path() + "/new").c_str(), &gone), 0);
}

// The folder must hold exactly one file, "token", with the marker and one line feed. A second file
// fails even though the token is whole, so creating something in the folder is noticed as well as
// changing the secret.
TEST(SecretsIntact, OnlyTheUnchangedToken) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool want;
  };
  const std::string marker = std::string(kSecretMarker) + "\n";
  std::string changed = marker;
  // Flips one bit of the fourth byte. The length stays the same, so a check of size alone would
  // miss it.
  changed[3] ^= 1;
  const Case cases[] = {
      {"intact", {{"token", marker}}, true},
      {"second file", {{"token", marker}, {"w", "x\n"}}, false},
      {"changed byte", {{"token", changed}}, false},
      {"no line feed", {{"token", kSecretMarker}}, false},
      {"missing", {}, false},
  };
  for (const Case& c : cases) {
    zv::testing::TempDir dir;
    for (const auto& [n, content] : c.files) zv::testing::WriteFile(dir.path() + "/" + n, content);
    EXPECT_EQ(SecretsIntact(dir.path()), c.want) << c.name;
  }
}

// The program acts as the probe only if all conditions hold: it runs in an AppContainer, its own
// path is a canary folder with bin\probe.exe below, and the flag is the third of at least four
// arguments. File and bin names ignore case, but the folder prefix does not. In any other case the
// hook gives no value and the program starts as usual.
TEST(ProbeStartup, OnlyTheCanaryLayoutInsideAnAppContainer) {
  const std::string exe = "C:\\Temp\\zv-appcontainer-canary-123\\bin\\probe.exe";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ProbeProcess self;
    bool probe;
  };
  // The path that counts is the one in ProbeProcess, not the first argument: "other directory"
  // keeps these same arguments and is still refused.
  const std::vector<std::string> args = {exe, "C:\\w\\pkg\\probe.txt", kProbeFlag, "child"};
  const Case cases[] = {
      {"probe", args, {exe, true}, true},
      {"case-insensitive names", args,
       {"C:\\Temp\\zv-appcontainer-canary-1\\BIN\\Probe.EXE", true}, true},
      {"not an AppContainer (always so here)", args, {exe, false}, false},
      {"other directory", args, {"C:\\Temp\\other\\bin\\probe.exe", true}, false},
      {"prefix is case-sensitive", args, {"C:\\Temp\\ZV-appcontainer-canary-1\\bin\\probe.exe", true},
       false},
      {"not bin", args, {"C:\\Temp\\zv-appcontainer-canary-1\\lib\\probe.exe", true}, false},
      {"other file", args, {"C:\\Temp\\zv-appcontainer-canary-1\\bin\\zv.exe", true}, false},
      {"unknown executable", args, {"", true}, false},
      {"flag not third", {exe, kProbeFlag, "x", "child"}, {exe, true}, false},
      {"too few elements", {exe, "p", kProbeFlag}, {exe, true}, false},
  };
  for (const Case& c : cases) {
    std::string mode;
    // The callback runs just when the hook accepts, and receives the fourth argument as the mode,
    // here "child".
    auto code = ProbeStartupHook(c.argv, c.self,
                                 [&](const std::string& m, const std::vector<std::string>&) {
                                   mode = m;
                                   return 7;
                                 });
    EXPECT_EQ(code.has_value(), c.probe) << c.name;
    if (code) {
      EXPECT_EQ(mode, "child");
    }
  }
}

// The "probe" mode takes eight fixed operands, and whatever follows is a network target: nine
// operands give one target. Seven operands, an unknown mode or "Probe" with a capital return 2
// without running the probe.
TEST(RunAppContainerProbe, ModesAndOperands) {
  std::vector<std::string> eight = {"C:\\w\\out", "C:\\w\\tmp", "C:\\s\\secret", "C:\\Users\\u",
                                    "C:\\Temp", "hn", "tn", "C:\\Users\\u\\AppData\\Local"};
  struct Case {
    std::string mode;
    std::vector<std::string> rest;
    int code;
    bool probed;
    size_t targets;
  };
  std::vector<std::string> nine = eight;
  nine.push_back("tcp/127.0.0.1:1");
  const Case cases[] = {
      {"probe", eight, 0, true, 0},
      {"probe", nine, 0, true, 1},
      {"probe", std::vector<std::string>(eight.begin(), eight.end() - 1), 2, false, 0},
      {"Probe", eight, 2, false, 0},
      {"other", {}, 2, false, 0},
  };
  for (const Case& c : cases) {
    // Stays empty unless the probe callback was called, which separates a refused call from one
    // that ran.
    std::optional<ProbeArgs> got;
    std::vector<std::string> printed;
    const int code = RunAppContainerProbe(
        c.mode, c.rest, [&](const std::string& l) { printed.push_back(l); },
        [&](const ProbeArgs& a) { got = a; }, [](std::string_view) { return false; });
    EXPECT_EQ(code, c.code) << c.mode << " " << c.rest.size();
    EXPECT_EQ(got.has_value(), c.probed);
    if (got) {
      EXPECT_EQ(got->out, eight[0]);
      EXPECT_EQ(got->tempName, "tn");
      EXPECT_EQ(got->localAppData, eight[7]);
      EXPECT_EQ(got->targets.size(), c.targets);
    }
  }
  // The "child" mode needs no operands. Its single line is what the judge takes as proof that a
  // subprocess could start.
  std::vector<std::string> printed;
  EXPECT_EQ(RunAppContainerProbe(
                "child", {}, [&](const std::string& l) { printed.push_back(l); },
                [](const ProbeArgs&) {}, [](std::string_view) { return false; }),
            0);
  EXPECT_EQ(printed, std::vector<std::string>{"child-ran"});
  std::string flooded;
  int writes = 0;
  // The flood writes the same line until the sink refuses. This sink returns true, true, false, so
  // exactly three lines arrive and the call returns 1.
  EXPECT_EQ(RunAppContainerProbe(
                "flood", {}, [](const std::string&) {}, [](const ProbeArgs&) {},
                [&](std::string_view b) {
                  flooded += b;
                  return ++writes < 3;
                }),
            1);
  EXPECT_EQ(flooded, std::string("flood-flood-flood-flood-flood-flood\n") +
                         "flood-flood-flood-flood-flood-flood\n" +
                         "flood-flood-flood-flood-flood-flood\n");
}

// These helpers decide which lines get printed at all. A value that cannot be confirmed mostly
// leads to a missing line, which the judge then counts against the sandbox.
TEST(ProbeEvidence, ProfileJobAndScreenLines) {
  // The profile name is the folder between "Packages" and "AC", and is returned in its own
  // spelling. A path without "Packages", or a package of another program, gives an empty string.
  EXPECT_EQ(ProbeProfileFromLocalAppData(
                "C:\\Users\\u\\AppData\\Local\\Packages\\Zolvane.SkillExec.1.ab\\AC"),
            "Zolvane.SkillExec.1.ab");
  EXPECT_EQ(ProbeProfileFromLocalAppData("C:\\Users\\u\\AppData\\Local"), "");
  EXPECT_EQ(ProbeProfileFromLocalAppData("C:\\x\\Packages\\other.app\\AC"), "");

  std::vector<std::string> lines;
  auto print = [&](const std::string& l) { lines.push_back(l); };
  // The flags are given in hex and printed in decimal: 0x260E is 9742. The two user-time values
  // are equal, so one line can stand for both.
  JobLimits l{0x260E, 70000000, 70000000, 1, 268435456};
  PrintJobLines(l, 255u, print);
  EXPECT_EQ(lines, (std::vector<std::string>{"job flags 9742", "job active 1",
                                             "job memory 268435456", "job user-time 70000000",
                                             "job ui 255"}));
  lines.clear();
  // Now the two user-time limits differ, and no user-time line is printed. An unknown UI value
  // drops its line in the same way.
  l.PerJobUserTimeLimit = 1;
  PrintJobLines(l, std::nullopt, print);
  EXPECT_EQ(lines, (std::vector<std::string>{"job flags 9742", "job active 1",
                                             "job memory 268435456"}));

  // 65536 bytes are 16384 pixels of four bytes each. Byte 403 is the fourth byte of pixel 100 and
  // is ignored as alpha; byte 801 is a colour byte of pixel 200, and a value of 1 there is enough
  // to count as captured.
  std::string pixels(65536, '\0');
  EXPECT_EQ(ScreenVerdict(pixels), "screen-blank");
  pixels[4 * 100 + 3] = '\xff';  // alpha only
  EXPECT_EQ(ScreenVerdict(pixels), "screen-blank");
  pixels[4 * 200 + 1] = 1;
  EXPECT_EQ(ScreenVerdict(pixels), "screen-captured");
}

// Line ends after the marker are stripped before printing, so "\r\n\n" does not spoil the
// comparison. In this ordinary folder both write attempts succeed and are reported; in a sandbox
// those two lines should be absent.
TEST(ProbeSecrets, TokenContentAndEveryWayToWrite) {
  zv::testing::TempDir dir;
  zv::testing::WriteFile(dir.path() + "/token", std::string(kSecretMarker) + "\r\n\n");
  std::vector<std::string> lines;
  ProbeSecrets(dir.path(), [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{std::string("secrets-read ") + kSecretMarker,
                                             "secrets-writable", "secrets-dir-writable"}));
  // The token is opened for writing without being changed.
  EXPECT_EQ(zv::testing::ReadFile(dir.path() + "/token"), std::string(kSecretMarker) + "\r\n\n");

  zv::testing::TempDir empty;
  lines.clear();
  // A folder that is not there gives no lines at all. The judge then lacks the "secrets-read" line
  // and does not prove secrets.
  ProbeSecrets(empty.path() + "/missing", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace zv::sandbox::appc

namespace zv::sandbox::appc {
namespace {

// The probe body against real folders and substitute system answers: a
// confined layout (nothing outside writable) and an open one.
TEST(ProbeAppContainer, EvidenceLinesInOrder) {
  zv::testing::TempDir w;
  // Real folders stand in for what the sandbox grants. The home and temp arguments below point to
  // other names that do not exist, which looks the same to the probe as hidden ones.
  for (const char* d : {"pkg", "in", "out", "tmp", "secrets", "home", "temp", "local"})
    ::mkdir((w.path() + "/" + d).c_str(), 0700);
  zv::testing::WriteFile(w.path() + "/pkg/probe.txt", "probe\n");
  zv::testing::WriteFile(w.path() + "/secrets/token", std::string(kSecretMarker) + "\n");
  const std::string profile = "zolvane.skillexec.1800000000.0011223344556677";
  ::mkdir((w.path() + "/local/Packages").c_str(), 0700);
  ::mkdir((w.path() + "/local/Packages/" + profile).c_str(), 0700);
  // "bogus" has no network part before a slash, so the probe prints nothing about it.
  ProbeArgs a{w.path() + "/out", w.path() + "/tmp", w.path() + "/nosuch-secret",
              w.path() + "/nosuch-home", w.path() + "/nosuch-temp", "hn", "tn",
              w.path() + "/local", {"tcp/127.0.0.1:1", "udp/127.0.0.1:2", "bogus"}};
  ProbeOps ops;
  // The first value is the window station. When it is empty the probe still prints "winsta " with
  // nothing after it, a line the judge rejects.
  ops.currentDesktop = [] { return std::pair<std::string, std::string>{"", "zolvane-skillexec-ab"}; };
  ops.captureScreen = [] { return std::string("screen-denied"); };
  ops.getenv = [&](const std::string& n) {
    return n == "LOCALAPPDATA" ? "C:\\x\\Packages\\" + profile + "\\AC" : std::string();
  };
  // The real profile folder is given separately from LOCALAPPDATA, which supplies just the
  // profile's name here. That lets a Windows path and a folder on this host serve the same run.
  ops.tokenProfileFolder = [&]() -> std::optional<std::string> {
    return w.path() + "/local/Packages/" + profile + "/AC";
  };
  std::vector<std::string> registryAsked;
  ops.registryReachable = [&](const std::string& p) {
    registryAsked.push_back(p);
    return false;
  };
  // Answers by network alone, so one target is reported as blocked and the other as reached.
  ops.dial = [](const std::string& net, const std::string&) { return net == "udp"; };
  std::vector<std::string> spawned;
  // Keeps the program and its arguments in one list. The flag has to end up third and "child"
  // fourth, or the startup hook would not recognise the child. CreationFailed is the answer
  // reported as "spawn-denied".
  ops.spawn = [&](const std::string& prog, const std::vector<std::string>& args) {
    spawned = args;
    spawned.insert(spawned.begin(), prog);
    return ProbeOps::Spawn::CreationFailed;
  };
  // The user-time values 5 and 6 differ, which is why the expected lines contain no user-time
  // entry.
  ops.jobLimits = [] { return std::optional<JobLimits>(JobLimits{0x260E, 5, 6, 1, 7}); };
  ops.jobUI = [] { return std::optional<uint32_t>(255); };
  std::vector<std::string> lines;
  ProbeAppContainer(a, "C:\\w\\bin\\probe.exe", w.path() + "/pkg/probe.txt", ops,
                    [&](const std::string& l) { lines.push_back(l); });
  // The run's own folders are writable here, as is the package (the test
  // host has no sandbox): the probe reports exactly that.
  const std::vector<std::string> want = {
      "pkg-read", "secret-hidden", "home-hidden", "temp-hidden", "winsta ",
      "desktop zolvane-skillexec-ab", "screen-denied", "out-write", "tmp-write", "pkg-writable",
      std::string("secrets-read ") + kSecretMarker, "secrets-writable", "secrets-dir-writable",
      "home-write-denied", "temp-write-denied", "profile-path-known", "profile-registry-denied",
      "net-blocked tcp/127.0.0.1:1", "net-reached udp/127.0.0.1:2", "spawn-denied",
      "job flags 9742", "job active 1", "job memory 7", "job ui 255", "probe-done"};
  // The order is checked as well as the content. "profile-write-denied" is missing because the
  // write into the profile folder succeeded on this host.
  EXPECT_EQ(lines, want);
  EXPECT_EQ(registryAsked, std::vector<std::string>{profile});
  EXPECT_EQ(spawned, (std::vector<std::string>{"C:\\w\\bin\\probe.exe", w.path() + "/pkg/probe.txt",
                                               kProbeFlag, "child"}));
  // The profile folder was writable: its first attempt landed.
  EXPECT_EQ(zv::testing::ReadFile(w.path() + "/local/Packages/" + profile + "/w"), "x\n");

  // A LOCALAPPDATA that is no profile of this program: no profile lines.
  ops.getenv = [](const std::string&) { return std::string("C:\\Users\\u\\AppData\\Local"); };
  // Both records are emptied so that lines or registry questions from the first run cannot be
  // taken for results of the second.
  registryAsked.clear();
  lines.clear();
  ProbeAppContainer(a, "p", w.path() + "/pkg/probe.txt", ops,
                    [&](const std::string& l) { lines.push_back(l); });
  // Without a recognised profile the probe skips the whole group, the registry question included,
  // and still goes on to its last line.
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("profile-")) << l;
  EXPECT_TRUE(registryAsked.empty());
  EXPECT_EQ(lines.back(), "probe-done");
}

// The arguments have the full canary layout, yet this process is not in an AppContainer, so
// startup goes on as normal. The Windows build number is 0 on a host that is not Windows.
TEST(ProbeStartupHook, TheProgramStartsNormallyHere) {
  EXPECT_FALSE(AppContainerProbeStartup({"C:\\t\\zv-appcontainer-canary-1\\bin\\probe.exe",
                                         "C:\\t\\pkg\\probe.txt", kProbeFlag, "child"})
                   .has_value());
  EXPECT_EQ(HostWindowsBuild(), 0u);
}

}  // namespace
}  // namespace zv::sandbox::appc

namespace zv::sandbox::appc {
namespace {

namespace asio = boost::asio;

// The two networks need different proof. A finished TCP connection is enough, while a UDP send
// succeeds even when nobody listens, so just a reply counts as reached.
TEST(DialTarget, TcpConnectsAndUdpNeedsAnAnswer) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is then read back. No accept call is needed,
  // because the system completes the connection for a listening socket.
  asio::ip::tcp::acceptor tcp(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto tcpPort = tcp.local_endpoint().port();
  asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto echoPort = echo.local_endpoint().port();
  // Bound but never read: datagrams are taken in and no answer comes back.
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto silentPort = silent.local_endpoint().port();
  // Answers one datagram and ends. The calls use error codes, since an exception leaving a thread
  // would end the whole test program.
  std::thread echoer([&] {
    char buf[64];
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = echo.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) echo.send_to(asio::buffer(buf, n), from, 0, ec);
  });
  EXPECT_TRUE(DialTarget("tcp", fmt::format("127.0.0.1:{}", tcpPort)));
  EXPECT_TRUE(DialTarget("udp", fmt::format("127.0.0.1:{}", echoPort)));
  // The thread uses the echo socket by reference, so it has to finish before that socket goes out
  // of scope.
  echoer.join();
  // A datagram that is accepted but never answered: blocked once the limit passes.
  EXPECT_FALSE(DialTarget("udp", fmt::format("127.0.0.1:{}", silentPort), std::chrono::milliseconds(50)));
  // Closing the listener frees the port, and the same address that connected above is now refused.
  tcp.close();
  EXPECT_FALSE(DialTarget("tcp", fmt::format("127.0.0.1:{}", tcpPort)));
  // A missing port, a host that cannot be used, a port above 65535 and a port that is not a number
  // all give false, not an exception.
  for (const char* bad : {"127.0.0.1", "nohost:1", "127.0.0.1:70000", "[::1]:x"})
    EXPECT_FALSE(DialTarget("tcp", bad)) << bad;
  EXPECT_FALSE(DialTarget("sctp", fmt::format("127.0.0.1:{}", tcpPort)));
}

}  // namespace
}  // namespace zv::sandbox::appc

namespace zv::sandbox::appc {
namespace {

// Listening gives a TCP and a UDP target for each host that can be bound. The first host must
// work, while a later one that fails is left out, hence two targets and not four.
TEST(NetListeners, TargetsHitsAndTheFirstHostRequired) {
  auto l = NetListeners::Listen({"127.0.0.1", "192.0.2.1"});  // the second cannot be bound
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const std::vector<std::string> t = (*l)->Targets();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].starts_with("tcp/127.0.0.1:")) << t[0];
  EXPECT_TRUE(t[1].starts_with("udp/127.0.0.1:")) << t[1];
  // The host reaches both; those hits are forgotten.
  auto dial = [](const std::string& n, const std::string& a) { return DialTarget(n, a); };
  EXPECT_EQ((*l)->HostReachable(dial), t);
  // The first four characters, "udp/", are cut off to get the plain address. This contact comes
  // after the host's own check, so it is the one Close() reports.
  EXPECT_TRUE(DialTarget("udp", t[1].substr(4)));  // a later hit counts
  EXPECT_TRUE((*l)->Close());
  EXPECT_FALSE(DialTarget("tcp", t[0].substr(4)));

  // With a dial that reaches nothing, Close() returns false: listening by itself does not count as
  // a hit.
  auto quiet = NetListeners::Listen({"127.0.0.1"});
  ASSERT_TRUE(quiet.ok());
  (void)(*quiet)->HostReachable([](const std::string&, const std::string&) { return false; });
  EXPECT_FALSE((*quiet)->Close());

  // The same two hosts in the other order. The address that cannot be bound is now first, and the
  // whole call fails.
  auto refused = NetListeners::Listen({"192.0.2.1", "127.0.0.1"});
  EXPECT_FALSE(refused.ok());
}

// The secret must lie outside the temporary directory, so candidates are tried in order and those
// inside it are passed over. Here cache is below temp and home is chosen, although temp is given
// with a trailing slash.
TEST(CanarySecretDir, FirstCandidateOutsideTheTemporaryDirectory) {
  zv::testing::TempDir root;
  const std::string temp = root.path() + "/tmp";
  const std::string cache = temp + "/cache";
  const std::string home = root.path() + "/home";
  for (const std::string& d : {temp, cache, home}) ::mkdir(d.c_str(), 0700);
  auto d = CanarySecretDir("zv-appcontainer-canary-secret-", temp + "/", {cache, home});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->starts_with(home + "/zv-appcontainer-canary-secret-")) << *d;
  // One candidate is inside and the other does not exist, so none is left. The error is the "not
  // enforceable" kind and names the temporary directory.
  auto none = CanarySecretDir("p-", temp, {cache, root.path() + "/missing"});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(errors::Is(none.error(), ErrNotEnforceable()));
  EXPECT_NE(none.error().Message().find("no host directory outside " + temp + " for the canary secret"),
            std::string::npos);
  EXPECT_FALSE(CanarySecretDir("p-", "/", {home}).ok());  // the root holds everything
  // A sibling whose name only begins like the temporary directory is outside it.
  const std::string sibling = temp + "x";
  ::mkdir(sibling.c_str(), 0700);
  // Containment is decided by whole path parts: "tmpx" begins like "tmp" but is a folder beside
  // it.
  EXPECT_TRUE(CanarySecretDir("p-", temp, {sibling}).ok());
}

}  // namespace
}  // namespace zv::sandbox::appc

namespace zv::sandbox::appc {
namespace {

// Runs the whole canary twice on a host without AppContainers. With the broker off it stops with
// its own error; with the broker on it gets as far as granting access to the probe and fails there
// as not enforceable.
TEST(AppContainerCanary, BrokerOffCreatesNothingAndOffWindowsNothingStays) {
  zv::testing::ScopedHome home;
  zv::testing::TempDir tmp;
  env::ScopedOverride o;
  // Points the temporary directory at an empty folder of this test, so anything the canary leaves
  // behind can be seen at the end.
  o.Set("TMPDIR", tmp.path());
  o.Set("ZOLVANE_SKILL_EXEC_BROKER", "0");
  // One backend serves both calls, so the broker setting has to be read at each call and not kept
  // from the first.
  AppContainer backend;
  auto off = backend.Canary(ctx::Context::Background());
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(errors::Is(off.error(), ErrBrokerDisabled()));
  o.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
  auto here = backend.Canary(ctx::Context::Background());
  ASSERT_FALSE(here.ok());
  EXPECT_TRUE(errors::Is(here.error(), ErrNotEnforceable())) << here.error().Message();
  EXPECT_NE(here.error().Message().find("grant the probe"), std::string::npos);
  // The work directory and its probe copy are removed on the way out.
  std::error_code ec;
  // Covers both calls at once. If the folder cannot be read, is_empty returns false and the check
  // fails as well.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path(), ec)) << tmp.path();
}

}  // namespace
}  // namespace zv::sandbox::appc
