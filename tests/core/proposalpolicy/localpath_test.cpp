#include "core/proposalpolicy/localpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::proposalpolicy {
namespace {

TEST(LocalPathTest, Verdicts) {
  std::string fiveTimes = "/";
  for (int i = 0; i < 5; ++i) {
    std::string next;
    for (char c : fiveTimes) next += c == '/' ? std::string("%2F") : c == '%' ? std::string("%25") : std::string(1, c);
    fiveTimes = next;
  }
  struct Case {
    std::string text;
    bool local;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\x", true},
      {"d:/work", true},
      {"abcC:/x", false},
      {"\\\\server\\share", true},
      // Full-width reverse solidi are read as backslashes.
      {"\uFF3C\uFF3Cserver\uFF3Cshare", true},
      {"x\\\\server\\share", false},
      {"x\\\\\\server\\share", true},
      {"file:///etc/hosts", true},
      {"smb://server/share", true},
      {"vscode://file/src/x", true},
      {"ssh://host/home/x", true},
      {"ssh://host/srv/x", false},
      {"https://example.org/opt/tool/x", false},
      {"https:\\/\\/example.org\\/opt\\/tool\\/x", false},
      {"/home/x", true},
      {"/Users/x", true},
      {"/tmp", true},
      {"/Volumes/Data", true},
      {"/var/folders/ab", true},
      {"/run/user/1000", true},
      {"/usr/bin/env", false},
      {"/usr/local/lib/x.so", false},
      {"/etc/hosts", false},
      {"/dev/null", false},
      {"/etc/foo/bar", true},
      {"/opt/x", true},
      {"/opt", false},
      {"/usr/bin/../../x", true},
      {"/usr/bin/..", false},
      {"~/x/y", false},
      {"./x/y", false},
      {"x/y/z", false},
      {"-I/usr/include", false},
      {"-L/home/x/lib", true},
      {"%2Fhome%2Fx", true},
      {fiveTimes + "x", true},
      {"/ho\u200Bme/x", true},
      {"\uFF0Fhome\uFF0Fx", true},
      {std::string(20, '/') + "home", true},
      {"/usr/b\u0130n/x", true},
      {"/USR/BIN/env", false},
      {"/homework", false},
      {"run ls in the docs folder", false},
      {"see https://example.org/home/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasLocalPath(c.text), c.local) << c.text;
}

// Long text is searched in blocks of code points, so verdicts must not
// depend on where in long text, ASCII or not, the path sits.
TEST(LocalPathTest, VerdictsAnywhereInLongText) {
  std::string ascii, wide;
  for (int i = 0; i < 12; ++i) {
    ascii += "plain words, and more of them ";
    wide += "plain words \u00e9\u4e2d\U0001F600 and more ";
  }
  struct Case {
    std::string text;
    bool local;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\x", true},        {"\\\\server\\share", true}, {"/home/x", true},
      {"%2Fhome%2Fx", true},           {"\uFF0Fhome\uFF0Fx", true},    {"/ho\u200Bme/x", true},
      {std::string(9, '/') + "home", true}, {"-L/home/x/lib", true},   {"ssh://host/home/x", true},
      {"/usr/bin/env", false},         {"https://example.org/home/x", false},
      {"-I/usr/include", false},
  };
  for (const std::string& filler : {ascii, wide}) {
    for (const Case& c : cases) {
      EXPECT_EQ(HasLocalPath(c.text + " " + filler), c.local) << c.text << " at the start";
      EXPECT_EQ(HasLocalPath(filler + " " + c.text + " " + filler), c.local) << c.text << " inside";
      EXPECT_EQ(HasLocalPath(filler + " " + c.text), c.local) << c.text << " at the end";
    }
    EXPECT_FALSE(HasLocalPath(filler));
  }
}

// The scan keeps its buffers from one text to the next; what a longer text
// left in them must never reach the verdict on a shorter one.
TEST(LocalPathTest, AVerdictNeverDependsOnTheTextScannedBefore) {
  const std::string before = "see " + std::string(4096, 'x') + " /home/alice/app";
  ASSERT_TRUE(HasLocalPath(before));
  EXPECT_FALSE(HasLocalPath("see "));
  EXPECT_FALSE(HasLocalPath(std::string(2000, 'x') + " https://example.org/home/x"));
  ASSERT_TRUE(HasLocalPath("open https://example.org/a then /home/alice/app"));
  EXPECT_FALSE(HasLocalPath("open https://example.org/a"));
}

}  // namespace
}  // namespace zv::proposalpolicy

