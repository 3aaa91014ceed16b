/*
 * Checks the planning half of the AppContainer backend: the functions that turn a run spec into
 * paths, an environment, a command line and a profile name. None of these tests needs a platform
 * object, so they call the functions directly and compare results. WindowsSpec supplies an
 * acceptable spec, and tests that need one change a fresh copy of it. Rules with many edge cases
 * are tables whose rows sit on both sides of a limit. Times are fixed points, so results do not
 * depend on the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"

namespace zv::sandbox::appc {
namespace {

using namespace std::chrono_literals;

// Sixty-four hex digits to fill the interpreter's digest field. No test here compares it with a
// file, so it need not match the content of an interpreter.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Returned by value, so a case may spoil its copy without touching the next one. The spec must
// stay acceptable as it is: the "valid" row of ValidateWindowsSpec expects success, and the
// refused rows rely on their own edit being the reason.
Spec WindowsSpec() {
  Spec s;
  s.Package = "C:/runs/r1/pkg";
  s.Inputs = "C:/runs/r1/in";
  s.Output = "C:/runs/r1/out";
  s.Tmp = "C:/runs/r1/tmp";
  s.OutputWritable = true;
  s.Interpreter = {"C:/tools/runner.exe", kDigest, ""};
  s.Entrypoint = "main.py";
  s.Limits = {20s, 7, 256, 1, 65536};
  return s;
}

TEST(WindowsDriveAbs, DriveSlashPathsOnly) {
  struct Case {
    const char* path;
    bool want;
  };
  // The drive letter may be in either case but must be a single letter, so "1:/x" and "CC:/x"
  // fail. "C:/" passes here although ValidateWindowsSpec refuses a bare root as a directory; that
  // stricter rule is tested separately below.
  const Case cases[] = {
      {"C:/", true},          {"C:/a", true},         {"c:/work/run", true},
      {"z:/x/y", true},       {"C:\\work", false},    {"C:/work/", false},
      {"C:/work/../x", false}, {"C:/work//x", false},  {"C:/wo:rk", false},
      {"/work", false},       {"//server/share/x", false}, {"C:", false},
      {"1:/x", false},        {"C:/./x", false},      {"C:/a\nb", false},
      {"C:/a\rb", false},     {"CC:/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsDriveAbs(c.path), c.want) << c.path;
  // The table holds C strings, which would end at the NUL and test "C:/a", an accepted path. The
  // explicit length 6 keeps the NUL and the "b" behind it.
  EXPECT_FALSE(WindowsDriveAbs(std::string("C:/a\0b", 6)));
}

TEST(ValidateWindowsSpec, RefusesWhatTheBackendCannotRunFaithfully) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> edit;
    const Error* sentinel;  // null: accepted
    const char* text;
  };
  // The extension that counts is the one at the end of the file name, in either case: "Runner.EXE"
  // passes, while "C:/tools.d/runner" and "runner.exe.bat" fail. Reserved variables are refused by
  // name, but "systemroot" already fails the earlier check on variable names, so its expected text
  // differs.
  const Case cases[] = {
      {"valid", [](Spec&) {}, nullptr, ""},
      {"lower-case drive", [](Spec& s) { s.Package = "c:/work/run"; }, nullptr, ""},
      {"short dir", [](Spec& s) { s.Package = "C:/a"; }, nullptr, ""},
      {"bare root dir", [](Spec& s) { s.Tmp = "C:/"; }, &ErrInvalidSpec(), "tmp directory"},
      {"backslash dir", [](Spec& s) { s.Inputs = "C:\\work"; }, &ErrInvalidSpec(), "inputs"},
      {"trailing slash", [](Spec& s) { s.Output = "C:/work/"; }, &ErrInvalidSpec(), "output"},
      {"dot dot", [](Spec& s) { s.Package = "C:/work/../x"; }, &ErrInvalidSpec(), "package"},
      {"posix dir", [](Spec& s) { s.Package = "/work"; }, &ErrInvalidSpec(), "package"},
      {"unc dir", [](Spec& s) { s.Package = "//server/share/x"; }, &ErrInvalidSpec(), "package"},
      {"secrets checked", [](Spec& s) { s.Secrets = "C:/work//s"; }, &ErrInvalidSpec(), "secrets"},
      {"interpreter root", [](Spec& s) { s.Interpreter.Path = "C:/"; }, &ErrInvalidSpec(),
       "interpreter"},
      {"interpreter backslash", [](Spec& s) { s.Interpreter.Path = "C:\\tools\\r.exe"; },
       &ErrInvalidSpec(), "interpreter"},
      {"upper EXE", [](Spec& s) { s.Interpreter.Path = "C:/tools/Runner.EXE"; }, nullptr, ""},
      {"no extension", [](Spec& s) { s.Interpreter.Path = "C:/tools/runner"; }, &ErrInvalidSpec(),
       "the interpreter \"C:/tools/runner\" is not an .exe image"},
      {"dot only in folder", [](Spec& s) { s.Interpreter.Path = "C:/tools.d/runner"; },
       &ErrInvalidSpec(), "is not an .exe image"},
      {"other extension", [](Spec& s) { s.Interpreter.Path = "C:/tools/runner.exe.bat"; },
       &ErrInvalidSpec(), "is not an .exe image"},
      {"SYSTEMROOT", [](Spec& s) { s.Env["SYSTEMROOT"] = "x"; }, &ErrInvalidSpec(),
       "\"SYSTEMROOT\" is set by the broker and cannot be passed"},
      {"LOCALAPPDATA", [](Spec& s) { s.Env["LOCALAPPDATA"] = "x"; }, &ErrInvalidSpec(),
       "\"LOCALAPPDATA\" is set by the broker and cannot be passed"},
      {"APPDATA", [](Spec& s) { s.Env["APPDATA"] = "x"; }, &ErrInvalidSpec(), "APPDATA"},
      {"shared name", [](Spec& s) { s.Env["COMSPEC"] = "x"; }, &ErrInvalidSpec(), "COMSPEC"},
      {"lower-case name stops earlier", [](Spec& s) { s.Env["systemroot"] = "x"; },
       &ErrInvalidSpec(), "is not an environment variable name"},
      {"plain env passes", [](Spec& s) { s.Env["MY_VAR"] = "x"; }, nullptr, ""},
      {"egress before paths",
       [](Spec& s) {
         // Two faults at once show the order of the checks: a bad package alone gives
         // ErrInvalidSpec, so getting ErrNotEnforceable means that egress is looked at before the
         // package path.
         s.Egress = "C:/e";
         s.Package = "not a path";
       },
       &ErrNotEnforceable(), "egress"},
      {"deps", [](Spec& s) { s.DepsKind = "python"; }, &ErrNotEnforceable(), "dependency"},
  };
  for (const Case& c : cases) {
    Spec s = WindowsSpec();
    c.edit(s);
    Status st = ValidateWindowsSpec(s);
    if (c.sentinel == nullptr) {
      EXPECT_FALSE(st) << c.name << ": " << st.Message();
      continue;
    }
    ASSERT_TRUE(st) << c.name;
    EXPECT_TRUE(errors::Is(st, *c.sentinel)) << c.name << ": " << st.Message();
    EXPECT_NE(st.Message().find(c.text), std::string::npos) << c.name << ": " << st.Message();
    // Compares addresses, not contents: ErrInvalidSpec() has to return the same object on each
    // call, or this branch would be skipped without a failing test. ErrNotEnforceable rows do not
    // get the prefix check.
    if (c.sentinel == &ErrInvalidSpec()) {
      EXPECT_TRUE(st.Message().starts_with("sandbox: invalid run spec: ")) << st.Message();
    }
  }
}

// Gives env.size() for a prefix that is not there, which counts as later than any real entry. Pass
// the "=" as well, since "TMP" alone would also match "TMPDIR=...".
size_t indexOfPrefix(const std::vector<std::string>& env, const std::string& prefix) {
  auto it = std::find_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
  return static_cast<size_t>(it - env.begin());
}

TEST(WindowsRunEnv, EveryEntryAndItsCaseInsensitiveOrder) {
  Spec s = WindowsSpec();
  s.Env["ZED"] = "1";
  s.Env["ABC"] = "2";
  const std::string prof = "zolvane.skillexec.1.0000000000000000";
  const std::vector<std::string> env = WindowsRunEnv("C:\\Windows", prof, s);
  const std::string temp = "C:\\runs\\r1\\tmp\\Packages\\" + prof + "\\AC\\Temp";
  // The caller's ABC and ZED land at the two ends, so they are sorted in with the broker's entries
  // and not appended. HOME, TMPDIR and the profile variables point at the run's tmp directory,
  // while TEMP and TMP lead to the container's Temp folder below it. PATH is just the
  // interpreter's folder.
  const std::vector<std::string> want = {
      "ABC=2",
      "APPDATA=C:\\runs\\r1\\tmp",
      "HOME=C:\\runs\\r1\\tmp",
      "LANG=C.UTF-8",
      "LOCALAPPDATA=C:\\runs\\r1\\tmp",
      "PATH=C:\\tools",
      "SystemRoot=C:\\Windows",
      "TEMP=" + temp,
      "TMP=" + temp,
      "TMPDIR=C:\\runs\\r1\\tmp",
      "USERPROFILE=C:\\runs\\r1\\tmp",
      "ZED=1",
  };
  EXPECT_EQ(env, want);
  EXPECT_LT(indexOfPrefix(env, "PATH="), indexOfPrefix(env, "SystemRoot="));
  EXPECT_LT(indexOfPrefix(env, "SystemRoot="), indexOfPrefix(env, "TEMP="));
  EXPECT_LT(indexOfPrefix(env, "TMP="), indexOfPrefix(env, "TMPDIR="));
}

TEST(WindowsArgv, InterpreterScriptThenArgs) {
  Spec s = WindowsSpec();
  s.Entrypoint = "bin/run.py";
  // Only the interpreter and script paths are turned into backslash form. "a/b" stays untouched,
  // and the empty argument keeps its place instead of vanishing.
  s.Args = {"a/b", ""};
  const std::vector<std::string> want = {"C:\\tools\\runner.exe", "C:\\runs\\r1\\pkg\\bin\\run.py",
                                         "a/b", ""};
  EXPECT_EQ(WindowsArgv(s), want);
}

TEST(ComposeCommandLine, StandardWindowsQuoting) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // The first element follows other rules than the rest. In later arguments a quote gets a
  // backslash, and backslashes right before it are doubled: two and a quote become five and a
  // quote. A space, a tab or an empty argument brings surrounding quotes, and then a trailing
  // backslash is doubled too, or it would escape the closing quote. In the program name quotes are
  // not escaped: a leading one gets the name wrapped and its inner quotes dropped, one in the
  // middle stays.
  const Case cases[] = {
      {{"C:\\Program Files\\r.exe", "C:\\pkg\\main.py", "a\"b\\"},
       "\"C:\\Program Files\\r.exe\" C:\\pkg\\main.py a\\\"b\\"},
      {{"r.exe", "x y\\"}, "r.exe \"x y\\\\\""},
      {{"r.exe", ""}, "r.exe \"\""},
      {{"r.exe", "plain"}, "r.exe plain"},
      {{"r.exe", "a\\\\\"b"}, "r.exe a\\\\\\\\\\\"b"},
      {{"r.exe", "tab\there"}, "r.exe \"tab\there\""},
      {{"r.exe", "say \"hi\""}, "r.exe \"say \\\"hi\\\"\""},
      {{"", "x"}, "\"\" x"},
      {{"\"q\"uoted", "x"}, "\"quoted\" x"},
      {{"ctl\x01prog"}, "\"ctl\x01prog\""},
      {{"prog\"inner"}, "prog\"inner"},
  };
  for (const Case& c : cases) EXPECT_EQ(ComposeCommandLine(c.argv), c.want) << c.want;
}

TEST(SubprocessTempError, LimitIs252UnitsOfTheContainerTemp) {
  const std::string prof = ProfileName(std::chrono::system_clock::time_point(1800000000s),
                                       kPlaceholderSuffix);
  const std::string s = "\\Packages\\" + prof + "\\AC\\Temp";
  // "\Packages\" (10), the 45-character profile name and "\AC\Temp" (8) add up to 63 units. So tmp
  // itself may have 189 units: 189 + 63 = 252 passes, 190 + 63 = 253 is refused. The 400-unit row
  // passes because it has no subprocesses.
  const int sl = static_cast<int>(s.size());
  auto specWithTmp = [&](int totalUnits, bool subprocess, bool wide) {
    Spec spec = WindowsSpec();
    spec.Subprocess = subprocess;
    spec.Limits.Processes = subprocess ? 4 : 1;
    std::string tmp = "C:/t";
    int units = static_cast<int>(tmp.size());
    // Fill up with "a", or with one four-byte character (two units) first.
    if (wide) {
      // With the slash this adds five bytes but three UTF-16 units. In the wide 252 row tmp is 191
      // bytes long, so counting bytes would give 254 and refuse a path that fits.
      tmp += "/\xF0\x9F\x98\x80";
      units += 3;
    }
    tmp += "/";
    units += 1;
    // The requested total includes the container suffix, so the filler shrinks by sl: for 252
    // without the wide character it is 252 - 63 - 5 = 184.
    tmp += std::string(static_cast<size_t>(totalUnits - sl - units), 'a');
    spec.Tmp = tmp;
    return spec;
  };
  struct Case {
    int units;
    bool subprocess, wide, refused;
  };
  const Case cases[] = {{252, true, false, false}, {253, true, false, true},
                        {252, true, true, false},  {253, true, true, true},
                        {400, false, false, false}};
  for (const Case& c : cases) {
    Spec spec = specWithTmp(c.units, c.subprocess, c.wide);
    Status st = SubprocessTempError(prof, spec);
    EXPECT_EQ(static_cast<bool>(st), c.refused) << c.units << (c.wide ? " wide" : "");
    if (!st) continue;
    EXPECT_TRUE(errors::Is(st, ErrNotEnforceable()));
    const std::string t = Backslashed(spec.Tmp);
    EXPECT_NE(st.Message().find("the run tmp directory " + t + " is too long"), std::string::npos);
    EXPECT_NE(st.Message().find("TMP (" + t + s + ")"), std::string::npos) << st.Message();
    // With a suffix of 63 the message names 189 characters for tmp and 138 for ZOLVANE_HOME.
    EXPECT_NE(st.Message().find(fmt::format("must stay within {} characters; keep ZOLVANE_HOME "
                                            "within {} characters",
                                            252 - sl, 201 - sl)),
              std::string::npos)
        << st.Message();
  }
}

TEST(ProfileName, PrefixSecondsSuffix) {
  using tp = std::chrono::system_clock::time_point;
  EXPECT_EQ(ProfileName(tp(1800000000s), "0123456789abcdef"),
            "zolvane.skillexec.1800000000.0123456789abcdef");
  EXPECT_EQ(ProfileName(tp(-5s), "x"), "zolvane.skillexec.-5.x");
  // The placeholder is as long as a real suffix, so a path length worked out with it, as in the
  // SubprocessTempError test, also holds for the final name.
  EXPECT_EQ(ProfileName(tp(1800000000s), kPlaceholderSuffix).size(),
            ProfileName(tp(1800000000s), "0123456789abcdef").size());
}

TEST(StaleProfile, OlderThanOneHourAndOurs) {
  const auto now = std::chrono::system_clock::time_point(1800000000s);
  auto secs = [&](std::chrono::seconds ago) {
    return std::to_string((now - ago).time_since_epoch() / 1s);
  };
  struct Case {
    std::string moniker;
    bool want;
  };
  // The age has to exceed an hour: exactly 1h is kept, 61 minutes is stale. A name also needs the
  // prefix, a whole number and a suffix after a further dot, so "12ab", an empty number and a
  // missing suffix are left alone. A negative time parses and counts as old.
  const Case cases[] = {
      {"ZOLVANE.SKILLEXEC." + secs(2h) + ".ABCDEF", true},
      {"zolvane.skillexec." + secs(61min) + ".0011223344556677", true},
      {"zolvane.skillexec." + secs(59min) + ".0011223344556677", false},
      {"zolvane.skillexec." + secs(1h) + ".x", false},
      {"zolvane.skillexec." + secs(2h), false},
      {"zolvane.skillexec.12ab.x", false},
      {"zolvane.skillexec..x", false},
      {"other.app." + secs(2h) + ".x", false},
      {"zolvane.skillexec.-1.x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(StaleProfile(c.moniker, now), c.want) << c.moniker;
}

TEST(EnvBlock, NulTerminatedUtf16WithFinalNul) {
  auto b = EnvBlock({"A=1", "B=\xC3\xA9"});
  ASSERT_TRUE(b.ok());
  // "A=1" with its NUL is 4 units, "B=é" with its NUL another 4, and the closing NUL makes 9. The
  // length is passed because the literal itself holds NULs.
  EXPECT_EQ(*b, std::u16string(u"A=1\0B=\u00e9\0\0", 9));
  // A NUL inside an entry would end it early and make the rest look like another entry, so the
  // whole block is refused.
  EXPECT_FALSE(EnvBlock({std::string("A=\0", 3)}).ok());
  auto empty = EnvBlock({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, std::u16string(1, u'\0'));
}

}  // namespace
}  // namespace zv::sandbox::appc
