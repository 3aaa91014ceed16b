#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/diagnostics/redact.h"
#include "platform/diagnostics/redact_env.h"

namespace zv::diagnostics {
namespace {

using Env = std::map<std::string, std::string>;
using Replacements = std::map<std::string, std::string>;

struct Case {
  const char* name;
  Env env;
  Replacements extra;
  std::string in;
  std::string want;
  int local_path;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KnownPaths : public ::testing::TestWithParam<Case> {};

TEST_P(KnownPaths, Replaces) {
  const Case& c = GetParam();
  testing::RootEnv env(c.env);
  RedactionOptions o;
  o.RedactPaths = true;
  o.PathReplacements = c.extra;
  RedactionResult r = RedactSecretsWithCounts(c.in, o);
  EXPECT_EQ(r.text, c.want);
  EXPECT_EQ(r.counts, (Counts{{"local_path", c.local_path}}));
}

const Env kDev{{"HOME", "/home/dev"}};

INSTANTIATE_TEST_SUITE_P(
    Table, KnownPaths,
    ::testing::Values(
        Case{"HomeBecomesMarker", kDev, {}, "/home/dev/project/a.txt", "$HOME/project/a.txt", 1},
        Case{"HomeAtSentenceEnd", kDev, {}, "left in /home/dev.", "left in $HOME.", 1},
        Case{"HomeSibling", kDev, {}, "/home/dev (copy)/a.txt", "[redacted-path]", 1},
        Case{"HomeBracketSibling", kDev, {}, "/home/dev[1]/a x", "[redacted-path] x", 1},
        Case{"HomeWordAfterSpaceIsNoSibling", kDev, {}, "/home/dev (copy) done",
             "$HOME (copy) done", 1},
        Case{"LongerNameFoldedByUserPattern", kDev, {}, "/home/devtools/x", "$HOME/x", 1},
        Case{"OtherUsersHome", Env{}, {}, "cat /home/alice/.ssh/config /Users/bob",
             "cat $HOME/.ssh/config $HOME", 2},
        Case{"DisplayNameFolder", Env{}, {}, "/Users/John Smith/Documents/x",
             "$HOME/Documents/x", 1},
        Case{"WindowsUserFolder", Env{}, {}, R"(C:\Users\bob\AppData\x)",
             R"(%USERPROFILE%\AppData\x)", 1},
        Case{"TrailingSeparatorIgnored", Env{{"HOME", "/home/dev/"}}, {}, "/home/dev/a",
             "$HOME/a", 1},
        Case{"RootTooShort", Env{{"HOME", "/"}}, {}, "x / y", "x / y", 0},
        Case{"ProductHome", Env{{"HOME", "/home/dev"}, {"ZOLVANE_HOME", "/opt/zv-home"}}, {},
             "/opt/zv-home/kits/a and /home/dev/b", "$ZOLVANE_HOME/kits/a and $HOME/b", 2},
        Case{"ProjectEntryWinsOverHome", kDev, Replacements{{"/home/dev/proj", "<project>"}},
             "/home/dev/proj/src/a.cc and /home/dev/other", "<project>/src/a.cc and $HOME/other",
             2},
        Case{"ProjectEntryWinsOverUserFolders", Env{},
             Replacements{{"/home/alice/proj", "<project>"}}, "/home/alice/proj/x",
             "<project>/x", 1},
        Case{"EntryGluedToLetterStays", Env{}, Replacements{{"/work/proj", "<project>"}},
             "a/work/proj/x", "a/work/proj/x", 0},
        Case{"EntryAfterWrittenNewline", Env{}, Replacements{{"/work/proj", "<project>"}},
             R"(line\n/work/proj/x)", R"(line\n<project>/x)", 1},
        Case{"EntryAfterEllipsis", Env{}, Replacements{{"/work/proj", "<project>"}},
             "see.../work/proj/x", "see...<project>/x", 1},
        Case{"EntryAfterColourSequence", Env{}, Replacements{{"/work/proj", "<project>"}},
             "\x1b[32m/work/proj/x", "\x1b[32m<project>/x", 1},
        Case{"EntryAfterJSONEscape", Env{}, Replacements{{"/work/proj", "<project>"}},
             R"(\u003e/work/proj/x)", R"(\u003e<project>/x)", 1},
        Case{"ShortEntryIgnored", Env{}, Replacements{{"/ab", "<x>"}, {"/work/p", ""}},
             "/ab/c /work/p", "/ab/c /work/p", 0},
        Case{"ClimbProducedByReplacement", kDev, {}, "read /home/dev/../etc/passwd",
             "read [redacted-path]", 1},
        Case{"ClimbingMarkerInInputCounted", Env{}, {}, "$HOME/../x", "[redacted-path]", 1},
        Case{"InvalidByteBelowHome", kDev, {}, "/home/dev/a\xFF" "b/c", "$HOME/a\xFF" "b/c", 1},
        Case{"InvalidByteRightAfterHomeIsNoSibling", kDev, {}, "/home/dev\xFF" "x",
             "$HOME\xFF" "x", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KnownPaths, UserProfileInJSONAndWithSlashes) {
  testing::RootEnv env(Env{{"USERPROFILE", R"(C:\Users\dev)"}});
  RedactionOptions o;
  o.RedactPaths = true;
  RedactionResult r = RedactSecretsWithCounts(
      R"({"a":"C:\\Users\\dev\\a.txt","b":"C:/Users/dev/b.txt"} C:\Users\dev\c)", o);
  EXPECT_EQ(r.text,
            R"({"a":"%USERPROFILE%\\a.txt","b":"%USERPROFILE%/b.txt"} %USERPROFILE%\c)");
  EXPECT_EQ(r.counts, (Counts{{"local_path", 3}}));
}

TEST(KnownPaths, WithSecretsAndEmails) {
  testing::RootEnv env(kDev);
  RedactionOptions o;
  o.RedactPaths = true;
  o.RedactEmails = true;
  RedactionResult r = RedactSecretsWithCounts(
      "dev@example.com failed on /home/dev/app/.env: api_key=0123456789", o);
  EXPECT_EQ(r.text, "[redacted-email] failed on $HOME/app/.env: api_key=[redacted]");
  EXPECT_EQ(r.counts, (Counts{{"email", 1}, {"local_path", 1}, {"secret_assignment", 1}}));
}

TEST(KnownPaths, PathsKeptWithoutTheOption) {
  testing::RootEnv env(kDev);
  EXPECT_EQ(RedactSecrets("/home/dev/a and /home/bob/b"), "/home/dev/a and /home/bob/b");
}

}  // namespace
}  // namespace zv::diagnostics
