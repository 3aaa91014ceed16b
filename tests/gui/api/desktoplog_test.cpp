/*
 * Runs the desktop log from the text of one line up to the files on disk. Some tests call the pure
 * helpers, which withhold vault call text, find the method name, lay out a line and parse a level.
 * The others build a logger with NewDesktopLogger or NewFileSinkLogger. Where the file is read
 * back, the logger lives inside a block, so it is destroyed before Slurp opens the file. The cache
 * variable has to be set before the logger is built, as the log's path comes from it.
 */
#include "gui/api/desktoplog.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/fsutil/file.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// A file that cannot be opened gives an empty string, not a failure, so a search that expects to
// find nothing also needs a check that expects to find something.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ScrubDesktopLogLine, RewritesOnlyVaultCallLines) {
  // The marker's last character closes the angle bracket that a rewritten line opens before the
  // method name. What follows it is the text after the last arrow: of "-> a -> b" only " -> b"
  // stays, since an argument may hold an arrow too.
  const std::string marker = " payload withheld: it carries vault material>";
  // A line changes only if it begins with one of the two logged prefixes and also names a vault
  // object; one leading space, or the name in lower case, is enough to leave it as it was.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"failed secrets call keeps the error tail",
       R"(process message error: {"name":"api.SecretsAPI.SetSecret","args":["OPENAI","sk-live-123"]} -> vault is locked)",
       "process message error: <api.SecretsAPI.SetSecret" + marker + " -> vault is locked"},
      {"error text with its own arrow keeps only the last part",
       R"(process message error: {"name":"api.GrantsAPI.Create","args":["tok"]} -> a -> b)",
       "process message error: <api.GrantsAPI.Create" + marker + " -> b"},
      {"failed call without an arrow keeps no tail",
       R"(process message error: {"name":"api.ApprovalsAPI.Approve","args":["x"]})",
       "process message error: <api.ApprovalsAPI.Approve" + marker},
      {"call result of the audit object is withheld whole",
       R"(json call result data: {"name":"api.AuditAPI.Query","result":[{"secret":"v"}]})",
       "json call result data: <api.AuditAPI.Query" + marker},
      {"secrets prefix wins over audit whatever the order",
       R"(process message error: api.AuditAPI.Query then api.SecretsAPI.Get -> e)",
       "process message error: <api.SecretsAPI.Get" + marker + " -> e"},
      {"a non-vault object passes unchanged",
       R"(process message error: {"name":"api.KitsAPI.ListKits","args":[1]} -> boom)",
       R"(process message error: {"name":"api.KitsAPI.ListKits","args":[1]} -> boom)"},
      {"prefix not at the start passes unchanged",
       R"( process message error: api.SecretsAPI.Get -> e)",
       R"( process message error: api.SecretsAPI.Get -> e)"},
      {"another line naming a vault method passes unchanged",
       "binding api.SecretsAPI.Get", "binding api.SecretsAPI.Get"},
      {"prefixes are case-sensitive",
       "process message error: api.secretsapi.Get -> e",
       "process message error: api.secretsapi.Get -> e"},
      {"empty method name after the prefix",
       "json call result data: api.SecretsAPI.(", "json call result data: <api.SecretsAPI." + marker},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubDesktopLogLine(c.in), c.want) << c.name;
}

TEST(VaultMethodIn, NameRunsOverUnicodeLettersDigitsAndUnderscore) {
  // The name stops at the first character outside that set: the quote ends Get_2é and the hyphen
  // ends Query. An object outside the vault gives nullopt, not an empty string.
  EXPECT_EQ(VaultMethodIn("x api.SecretsAPI.Get_2é\"rest"), "api.SecretsAPI.Get_2é");
  EXPECT_EQ(VaultMethodIn("api.AuditAPI.Query-1"), "api.AuditAPI.Query");
  EXPECT_EQ(VaultMethodIn("api.KitsAPI.ListKits"), std::nullopt);
}

TEST(FormatLogLine, PadsTheLevelToFive) {
  // INFO is four characters, so one space of padding and one before the bar make two; ERROR fills
  // the five and has just the one.
  EXPECT_EQ(FormatLogLine("T", "INFO", "m"), "T INFO  | m\n");
  EXPECT_EQ(FormatLogLine("T", "WARN", "m"), "T WARN  | m\n");
  EXPECT_EQ(FormatLogLine("T", "ERROR", "m"), "T ERROR | m\n");
}

TEST(DesktopLogger, AppendsScrubbedLinesToAPrivateFileUnderTheCache) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  env.Set("XDG_CACHE_HOME", home.home() + "/cache");
  const std::string want = home.home() + "/cache/zolvane/logs/zv-gui.log";
  {
    // The first logger is gone before the second opens the same path, which is how a relaunch
    // meets an existing file.
    DesktopLog log = NewDesktopLogger();
    ASSERT_EQ(log.Path, want);
    log.Sink->Info("first launch");
  }
  {
    DesktopLog log = NewDesktopLogger();
    // The argument stands between the prefix and the arrow, the stretch that is withheld, so
    // hunter2 must be missing from the file while the method name remains.
    log.Sink->Warning("process message error: api.SecretsAPI.Set [\"hunter2\"] -> locked");
    log.Sink->Error("line");
  }
  std::string text = Slurp(want);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // The time is to the second with either Z or a numeric offset, so the check does not depend on
  // the machine's time zone. The shorter level names carry their padding space inside the group.
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) (INFO |WARN |ERROR) \| .*$)");
  std::istringstream lines(text);
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
  }
  EXPECT_EQ(n, 3);  // the second launch appended to the first's lines
  EXPECT_NE(text.find("INFO  | first launch"), std::string::npos);
  EXPECT_NE(text.find("WARN  | process message error: <api.SecretsAPI.Set payload withheld"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked down to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.home() + "/cache/zolvane/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~static_cast<unsigned>(::umask(::umask(0))));
}

// The launch's level holds on both sinks: nothing below it reaches the
// console or the file, whatever the call sites log.
TEST(DesktopLogger, DropsRecordsBelowTheLaunchLevel) {
  struct Case {
    LogLevel level;
    // Expected lines without their timestamp, in the order logged.
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {LogLevel::kInfo, {"INFO  | i", "WARN  | w", "ERROR | e"}},
      {LogLevel::kDebug, {"DEBUG | d", "INFO  | i", "WARN  | w", "ERROR | e"}},
      {LogLevel::kError, {"ERROR | e"}},
  };
  for (const Case& k : cases) {
    // A new home for each level, or the file would still hold the lines of the level before, as a
    // logger appends.
    testing::ScopedHome home;
    testing::ScopedEnv env;
    env.Set("XDG_CACHE_HOME", home.home() + "/cache");
    ::testing::internal::CaptureStderr();
    {
      DesktopLog log = NewDesktopLogger(k.level);
      log.Sink->Trace("t");
      log.Sink->Debug("d");
      log.Sink->Info("i");
      log.Sink->Warning("w");
      log.Sink->Error("e");
    }
    const std::string console = ::testing::internal::GetCapturedStderr();
    const std::string file = Slurp(home.home() + "/cache/zolvane/logs/zv-gui.log");
    for (const std::string* text : {&console, &file}) {
      std::vector<std::string> got;
      std::istringstream lines(*text);
      // The timestamp has no space in it, so the text after the first space starts at the level:
      // "T INFO  | i" becomes "INFO  | i".
      for (std::string l; std::getline(lines, l);) got.push_back(l.substr(l.find(' ') + 1));
      EXPECT_EQ(got, k.kept) << static_cast<int>(k.level);
    }
  }
}

TEST(ParseLogLevel, NamesAndTheDefault) {
  EXPECT_EQ(ParseLogLevel("DEBUG"), LogLevel::kDebug);
  // Surrounding spaces and the case of the letters do not count, and both spellings of the warning
  // level are taken. An unknown word gives nullopt, which leaves the default to the caller.
  EXPECT_EQ(ParseLogLevel(" warn "), LogLevel::kWarning);
  EXPECT_EQ(ParseLogLevel("warning"), LogLevel::kWarning);
  EXPECT_EQ(ParseLogLevel("verbose"), std::nullopt);
  testing::ScopedEnv env;
  // An unknown value falls back to info. The later call sees trace, so the variable is read on
  // each call and not kept from the first.
  env.Set("ZOLVANE_GUI_LOG_LEVEL", "loud");
  EXPECT_EQ(DesktopLogLevel(), LogLevel::kInfo);
  env.Set("ZOLVANE_GUI_LOG_LEVEL", "trace");
  EXPECT_EQ(DesktopLogLevel(), LogLevel::kTrace);
}

// The file never grows past its cap: it is moved to .1 and begun again,
// at a launch and while one runs, and only one older file is kept.
TEST(FileSinkLogger, RotatesAtTheCap) {
  testing::TempDir dir;
  const std::string path = dir.Join("zv-gui.log");
  constexpr int64_t kCap = 400;
  {
    auto log = NewFileSinkLogger(path, kCap);
    ASSERT_TRUE(log.ok());
    // The messages have 46 or 47 characters, 930 in all before any timestamp. Two files of 400
    // bytes cannot hold that, so the log rotates more than once and an older .1 has to be
    // replaced, which the missing .2 confirms.
    for (int i = 0; i < 20; ++i) (*log)->Info("line " + std::to_string(i) + std::string(40, 'x'));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LE(st.st_size, kCap);
  ASSERT_EQ(::stat((path + ".1").c_str(), &st), 0);
  EXPECT_LE(st.st_size, kCap);
  EXPECT_NE(Slurp(path).find("line 19"), std::string::npos);
  EXPECT_NE(::stat((path + ".2").c_str(), &st), 0);
  // A file already at its cap is moved aside when the next launch opens it.
  ASSERT_TRUE(fsutil::OpenWriteTruncate(path, 0600).ok());
  {
    auto f = fsutil::OpenAppend(path, 0600);
    ASSERT_TRUE(f.ok());
    // Write returns an error value, so false means it succeeded. Exactly kCap bytes are written: a
    // file that has just reached the cap already counts as full at the next launch.
    ASSERT_FALSE(f->Write(std::string(kCap, 'y')));
  }
  {
    auto log = NewFileSinkLogger(path, kCap);
    ASSERT_TRUE(log.ok());
    (*log)->Info("after");
  }
  EXPECT_EQ(Slurp(path).find('y'), std::string::npos);
  // The old bytes are carried over whole and replace the .1 left by the first half of the test.
  EXPECT_EQ(Slurp(path + ".1"), std::string(kCap, 'y'));
}

TEST(DesktopLogger, FallsBackToTheConsoleWhenTheCacheCannotBeMade) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  // A file where the cache folder should be.
  ASSERT_TRUE(fsutil::OpenWriteTruncate(home.home() + "/blocked", 0600).ok());
  // A folder cannot be made in the place of a regular file, whatever the user's rights, so the
  // failure also happens when the tests run as root.
  env.Set("XDG_CACHE_HOME", home.home() + "/blocked");
  DesktopLog log = NewDesktopLogger();
  // An empty path tells the caller that there is no file, while the sink must still be there to
  // log to.
  EXPECT_EQ(log.Path, "");
  ASSERT_NE(log.Sink, nullptr);
  ::testing::internal::CaptureStderr();
  log.Sink->Info("still logged");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("INFO  | still logged"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::api
