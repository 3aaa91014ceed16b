#include "state/policy/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::policy {
namespace {

TEST(PolicyPattern, NormalizePath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"./a/b", "a/b"},      {"././a", "a"},       {"a/b/", "a/b"},   {"a\\b\\c", "a/b/c"},
      {".\\a", "a"},         {"./", ""},           {".", "."},        {"/", ""},
      {"a//b//", "a//b/"},   {"../a", "../a"},     {"", ""},          {"C:\\x", "C:/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizePath(c.in), c.want) << c.in;
}

TEST(PolicyPattern, MatchPath) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      // "**" matches everything, the empty path included.
      {"**", "", true},
      {"**", "a", true},
      {"**", "a/b/c", true},
      // An empty pattern, "/" or "." match only the empty path.
      {"", "", true},
      {"", "a", false},
      {"/", "", true},
      {"/", "a", false},
      {".", "", true},
      {".", "a", false},
      // A folder and "/**": the folder itself and everything below.
      {"docs/**", "docs", true},
      {"docs/**", "docs/a.md", true},
      {"docs/**", "docs/x/y/z", true},
      {"docs/**", "doc", false},
      {"docs/**", "other/docs/a", false},
      // "**" between two names also matches the names side by side.
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/c", false},
      {"**/*.md", "README.md", true},
      {"**/*.md", "docs/a.md", true},
      {"**/*.md", "docs/a.txt", false},
      // A single-segment star stays at the top level.
      {"*.md", "README.md", true},
      {"*.md", "docs/README.md", false},
      {"*", "a", true},
      {"*", "a/b", false},
      {"*", "", false},
      // "?" is exactly one byte.
      {"a?c", "abc", true},
      {"a?c", "axc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"?", "", false},
      // Backslashes on either side act as slashes.
      {"internal\\gen\\**", "internal/gen/api.pb.go", true},
      {"internal/gen/*.go", "internal\\gen\\x.go", true},
      {"./src/", "src", true},
      {"src//a", "src/a", true},
      // Case-sensitive, byte for byte.
      {"Docs/**", "docs/a", false},
      {"docs/A.md", "docs/a.md", false},
      // No classes, alternations or escapes: the bytes match themselves.
      {"[ab]", "[ab]", true},
      {"[ab]", "a", false},
      {"{a,b}", "a", false},
      // Dot files get no special treatment.
      {"*", ".env", true},
      {"**/*", ".git/config", true},
      // Two stars inside a longer segment stay inside it.
      {"a**b", "axxb", true},
      {"a**b", "a/b", false},
      {"a**b/c", "ab/c", true},
      // ".." is an ordinary segment.
      {"secrets/**", "a/../secrets/x", false},
      {"../x", "../x", true},
      // Several stars in one segment.
      {"*a*b*", "xxaybz", true},
      {"*a*b*", "xxbya", false},
      {"**/gen/**/*.go", "x/gen/y/z.go", true},
      {"**/gen/**/*.go", "gen/z.go", true},
      {"**/gen/**/*.go", "x/gen.go", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPath(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

// The in-place walk taken for texts already in split form must answer as
// the general matcher does: a leading "./" on the pattern sends the same
// question down the general route, so the two answers are compared over
// every pair of a grid of awkward patterns and paths.
TEST(PolicyPattern, InPlaceWalkAgreesWithTheGeneralMatcher) {
  const char* patterns[] = {"",       "a",        "a/b",    "*",       "*/b",     "a/*",
                            "a?",     "?/?",      "a*b",    "*a*",     "a/b/c",   "**",
                            "a/**",   "**/b",     "a\\b", "a/",      "a//b",    "a/./b",
                            "*.md",   "a/*/c",    "x",      "a**b",    ".",       "./a"};
  const char* paths[] = {"",     "a",     "b",     "a/b",   "a/b/",   "a//b",   "a/./b", "./a/b",
                         "a\\b", "a/", "ab",    "axb",   "a/b/c", "a/x/c",  "/a/b",   "a/.",   ".",
                         "x.md",  "d/x.md", "a/b/.", "a/ba",  "./",     "a/b//",  "..",    "a/../b"};
  for (const char* p : patterns) {
    for (const char* t : paths) {
      EXPECT_EQ(MatchPath(p, t), MatchPath(std::string("./") + p, t)) << p << " vs " << t;
    }
  }
}

// Many stars must not make the work explode: the memo bounds it.
TEST(PolicyPattern, ManyStarsStayBounded) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  std::string text(200, 'a');
  EXPECT_FALSE(MatchPath(pattern, text));
  std::string spans;
  for (int i = 0; i < 30; ++i) spans += "**/a/";
  spans += "b";
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "a/";
  deep += "c";
  EXPECT_FALSE(MatchPath(spans, deep));
}

TEST(PolicyPattern, PatternsIntersect) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"docs/**", "**/*.md", true},
      {"**/*.md", "docs/**", true},
      {"src/*.go", "src/*.ts", false},
      {"src/*", "src/a/b", false},
      {"src/?", "src/ab", false},
      {"src/?", "src/a", true},
      {"src/*", "src/?", true},
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/*/c", "a/b/*", true},
      {"*x", "y*", true},
      {"a*", "b*", false},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"**", "anything/at/all", true},
      {"a/**/z", "a/b/**", true},
      {"a/**/z", "b/**", false},
      {"x\\y", "x/y", true},
      {"Docs/**", "docs/**", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PatternsIntersect(c.a, c.b), c.want) << c.a << " and " << c.b;
  }
}

// Beyond 64 segments the test gives up and reports an overlap, even where
// no literal is shared; exactly 64 is still answered exactly.
TEST(PolicyPattern, LongPatternsAreTakenAsOverlapping) {
  std::string p64;
  std::string p65;
  for (int i = 0; i < 64; ++i) p64 += (i ? "/" : "") + std::string("s");
  p65 = p64 + "/s";
  EXPECT_FALSE(PatternsIntersect(p64, "other"));
  EXPECT_TRUE(PatternsIntersect(p65, "other"));
  EXPECT_TRUE(PatternsIntersect("nothing/alike", p65));
}

}  // namespace
}  // namespace zv::policy
