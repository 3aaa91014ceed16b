#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "platform/diagnostics/redact.h"

namespace zv::diagnostics {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
  int count;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AbsolutePaths : public ::testing::TestWithParam<Case> {};

TEST_P(AbsolutePaths, Redacts) {
  const Case& c = GetParam();
  CountedText r = RedactAbsolutePathsCounted(c.in);
  EXPECT_EQ(r.text, c.want);
  EXPECT_EQ(r.count, c.count);
  EXPECT_EQ(RedactAbsolutePaths(c.in), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AbsolutePaths,
    ::testing::Values(
        Case{"Empty", "", "", 0},
        Case{"PosixPath", "see /tmp/build.log for details", "see [redacted-path] for details", 1},
        Case{"SlashWordsStay", "and/or n/a 3/4", "and/or n/a 3/4", 0},
        Case{"TwoPaths", "cp /a/b /c/d", "cp [redacted-path] [redacted-path]", 2},
        Case{"WindowsWithSpaces", R"(C:\Program Files\App\tool.exe failed)",
             "[redacted-path] failed", 1},
        Case{"PosixWithSpaces", "open /home/dev/My Big Project/x.txt now",
             "open [redacted-path] now", 1},
        Case{"DoubleQuotedPosix", R"(open "/home/dev/My Project/x.txt" failed)",
             R"(open "[redacted-path]" failed)", 1},
        Case{"SingleQuotedPossessive", "cp '/srv/Bob's docs/a.txt' here",
             "cp '[redacted-path]' here", 1},
        Case{"SingleQuotedDrive", R"(dir 'D:\Data\Ann's files\x' ok)", "dir '[redacted-path]' ok",
             1},
        Case{"DoubleQuotedDrive", R"(at "c:/Users/x y/z")", R"(at "[redacted-path]")", 1},
        Case{"FileURL", "FILE:///C:/x/y.txt", "file://[redacted-path]", 1},
        Case{"FileURLTwoSlashes", "load file://host/share/a.txt.", "load file://[redacted-path]",
             1},
        Case{"ClosingTagIsNoPath", "</div>", "</div>", 0},
        Case{"ClosingTagStays", "/tmp/out.html</code>.", "[redacted-path]</code>.", 1},
        Case{"TaggedPath", "<code>/etc/hosts</code>", "<code>[redacted-path]</code>", 1},
        Case{"WebAddressKept", "visit https://example.com/docs/page now",
             "visit https://example.com/docs/page now", 0},
        Case{"UNC", R"(share \\server\share\file.txt)", "share [redacted-path]", 1},
        Case{"RootedBackslash", R"(in \Windows\System32\drivers)", "in [redacted-path]", 1},
        Case{"DoubleSlash", "mount //nas/backup/x", "mount [redacted-path]", 1},
        Case{"Redirection", "cmd 2>/tmp/err.log", "cmd 2>[redacted-path]", 1},
        Case{"BracketLabel", "[ok]/etc/passwd", "[ok][redacted-path]", 1},
        Case{"AfterRedactionMarkerStays", "[redacted-path]/x", "[redacted-path]/x", 0},
        Case{"MarkerThenPunctuation", "HOME=$HOME;/opt/bin", "HOME=$HOME;[redacted-path]", 1},
        Case{"MarkerPathStays", "$HOME/project/a.txt", "$HOME/project/a.txt", 0},
        // A colon inside a path does not end it.
        Case{"ColonInsidePath", "PATH=/usr/bin:/usr/local/bin", "PATH=[redacted-path]", 1},
        Case{"ColonContext", "at:/srv/app", "at:[redacted-path]", 1},
        Case{"Ellipsis", "copied.../var/x", "copied...[redacted-path]", 1},
        Case{"WrittenEscape", R"(a\n/var/log/x)", R"(a\n[redacted-path])", 1},
        Case{"ClimbingMarker", "$HOME/../other/file", "[redacted-path]", 1},
        Case{"ClimbingBracedMarker", "at ${ZOLVANE_HOME}/a/../../etc x", "at [redacted-path] x",
             1},
        Case{"NonClimbingMarkerStays", "$HOME/a/../b", "$HOME/a/../b", 0},
        Case{"TildeAfterLetterStays", "x~/../y", "x~/../y", 0},
        Case{"QuotedClimbingMarker", "'$HOME/../my dir/x'", "'[redacted-path]'", 1},
        Case{"ProjectMarkerClimbs", "<project>/../secret.txt", "[redacted-path]", 1},
        Case{"InvalidByteInsidePath", "see /tmp/a\xFF" "b/c.log now", "see [redacted-path] now",
             1},
        Case{"InvalidByteOutsidePath", "\xFE /tmp/x \xFF", "\xFE [redacted-path] \xFF", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AbsolutePathsInJSON, RedactsInsideStringsAndStaysValid) {
  const std::string in =
      R"({"path": "C:\\Users\\dev\\a.txt", "/etc/x": [1, 2.50, "ok"], "m": "<b>/tmp/x</b> \u2028"})";
  CountedText r = RedactAbsolutePathsInJSONCounted(in);
  EXPECT_EQ(r.text,
            R"({"path": "[redacted-path]", "[redacted-path]": [1, 2.50, "ok"], )"
            R"("m": "<b>[redacted-path]</b> \u2028"})");
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(json::Decode(r.text).ok());
  EXPECT_EQ(RedactAbsolutePathsInJSON(in), r.text);
}

TEST(AbsolutePathsInJSON, UntouchedDocumentComesBackByteForByte) {
  const std::string in = "{ \"a\" :\t\"n/a\",\n \"b\": [ true , null, \"\\u00e9\\n\" ] }\n";
  CountedText r = RedactAbsolutePathsInJSONCounted(in);
  EXPECT_EQ(r.text, in);
  EXPECT_EQ(r.count, 0);
}

TEST(AbsolutePathsInJSON, ChangedStringIsReencoded) {
  // Escapes that the string needs are written again; the others are decoded.
  const std::string in = R"(["tab\there \u002fvar/x \"q\" \u00e9"])";
  CountedText r = RedactAbsolutePathsInJSONCounted(in);
  EXPECT_EQ(r.text, "[\"tab\\there [redacted-path] \\\"q\\\" \xC3\xA9\"]");
  EXPECT_EQ(r.count, 1);
}

TEST(AbsolutePathsInJSON, InvalidUTF8InsideString) {
  const std::string in = "{\"p\":\"/tmp/a\xFF" "b\",\"q\":\"\xFE\"}";
  CountedText r = RedactAbsolutePathsInJSONCounted(in);
  EXPECT_EQ(r.text, "{\"p\":\"[redacted-path]\",\"q\":\"\xFE\"}");
  EXPECT_EQ(r.count, 1);
}

TEST(AbsolutePathsInJSON, NotJSONIsPlainText) {
  for (const std::string in : {"log: /var/log/x.log", "{\"a\": /tmp/x}", "\"open /tmp/x"}) {
    CountedText plain = RedactAbsolutePathsCounted(in);
    CountedText r = RedactAbsolutePathsInJSONCounted(in);
    EXPECT_EQ(r.text, plain.text) << in;
    EXPECT_EQ(r.count, plain.count) << in;
    EXPECT_EQ(r.count, 1) << in;
  }
}

}  // namespace
}  // namespace zv::diagnostics
