/*
 * Compares the results of lexical path functions with tables of expected strings; the tests create
 * no files or folders. Clean comes first, checked against a table and then against a second,
 * slower implementation written here on all short inputs of a small alphabet. Later tests lean on
 * it: an answer from Rel is joined back onto its base and compared with the cleaned target. The
 * tables are local to their tests and nothing is shared but a pair type and the slow cleaner, so
 * the tests can run in any order.
 */
#include "base/pathx/pathx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::pathx {
namespace {

// One argument and its expected result, for the functions that map a path to a string: Clean,
// Base, Dir and Ext. The input doubles as the failure message.
struct Pair {
  std::string in, want;
};

TEST(PathxClean, GoCases) {
  const Pair cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current folder.
      {"", "."},
      // Trailing slashes go.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Doubled slashes collapse.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      // "." elements go.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements resolve against earlier ones.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/..", "/"},
      {"a/../../b", "../b"},
      {"a/../b:/../../c", "../c"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Names that merely begin with dots are ordinary.
      {"a/...", "a/..."},
      {"a/..b/.c", "a/..b/.c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // This also guards the table itself: a row whose expected value is not clean, say "a/" for
    // "a//", fails here whatever the input gives.
    EXPECT_EQ(Clean(c.want), c.want) << "clean is idempotent: " << c.want;
  }
}

// Clean by the book: split into elements, drop empty and "." ones, let
// ".." take back the element before it (none above the root, kept at the
// start of a relative path).
std::string CleanByElements(const std::string& p) {
  // The root has to be noted before the split, since the slash at the start yields just an empty
  // element, which is dropped. Without the flag "/a" and "a" would both end up as "a".
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> kept;
  size_t i = 0;
  // The bound includes p.size() so that the text after the last slash is read even when it is
  // empty. For "a/" the passes read "a" at 0 and "" at 2, then i becomes 3 and the loop ends. An
  // empty path gets one pass with an empty element.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string el = p.substr(i, j - i);
    if (el == "..") {
      // A ".." may cancel a name but not another "..", or "../.." would shrink to nothing. In
      // "a/../../b" the first ".." removes "a", the second finds nothing to remove and is kept,
      // giving "../b". With a root it is dropped instead, so a rooted path never holds ".." in
      // kept.
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!rooted) kept.push_back(el);
    } else if (!el.empty() && el != ".") {
      // The comparisons are on whole elements, so "..." and "..b" land here as ordinary names.
      kept.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  // The slash goes between elements and not before the first one; otherwise a rooted path, which
  // already starts with "/", would come out as "//abc".
  for (size_t k = 0; k < kept.size(); ++k) out += (k > 0 ? "/" : "") + kept[k];
  // The result can be empty just for a relative path with nothing kept, such as "" or "a/..". A
  // rooted one still has its slash.
  return out.empty() ? "." : out;
}

// Every path of up to eight characters drawn from "a", "b", "." and "/",
// clean or not: the shortcut for clean ones and the full pass agree with
// the element-wise reading, and a clean path comes back as it was. Each is
// also read behind and before longer text, so that every kind of element
// also falls at every place of the eight-byte steps the shortcut reads
// long paths in.
TEST(PathxClean, EveryShortPathAgreesWithTheElementWiseReading) {
  // Two different letters, the dot and the slash are enough to form names, ".", "..", names with
  // dots in them, and doubled, leading and trailing slashes.
  const char alphabet[] = {'a', 'b', '.', '/'};
  // The prefixes are 0, 9, 8, 7 and 13 bytes long, which moves the short path to different offsets
  // within an eight-byte step. Those ending in a letter run into its first element, while those
  // ending in a slash let it start a new one.
  const std::string before[] = {"", "/abcdefgh", "abcdefg/", "../abc/", "/.abcdefghijk"};
  // Both non-empty endings begin with a slash, so they close the last element of the short path.
  // The second goes on with a name that starts with a dot, which must not be taken for a "."
  // element.
  const std::string after[] = {"", "/abcdefghij", "/.abcdefg"};
  std::string p;
  for (size_t len = 0; len <= 8; ++len) {
    size_t total = 1;
    // There are 4^len paths of a given length, 87381 over all lengths from 0 to 8. With five
    // prefixes and three endings that makes 1310715 inputs, so one more character would cost about
    // four times the running time.
    for (size_t k = 0; k < len; ++k) total *= 4;
    for (size_t x = 0; x < total; ++x) {
      p.clear();
      // Reads x as a number in base 4, lowest digit first, one digit for each character. With len
      // 2 and x 14, 14 % 4 = 2 gives '.', then 14 / 4 = 3 gives '/', so the path is "./".
      for (size_t k = 0, y = x; k < len; ++k, y /= 4) p.push_back(alphabet[y % 4]);
      for (const std::string& b : before) {
        for (const std::string& a : after) {
          const std::string q = b + p + a;
          const std::string want = CleanByElements(q);
          // ASSERT leaves the test at the first mismatch, where EXPECT could print a message for a
          // huge number of inputs.
          ASSERT_EQ(Clean(q), want) << "[" << q << "]";
          ASSERT_EQ(Clean(want), want) << "[" << q << "]";
        }
      }
    }
  }
}

// Empty parts are skipped, the rest are joined with slashes and the whole is cleaned, so a ".." in
// one part can take back an earlier one: "a" and "../../b" give "../b". When no part has any text
// the result is "", not the "." that Clean gives for an empty path.
TEST(PathxJoin, GoCases) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"/"}, "/"},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"//", "a"}, "/a"},
      {{"/a", "b"}, "/a/b"},
      {{"a", "/b"}, "a/b"},  // an absolute element does not replace what came before
      {{"/a", "/b"}, "/a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"a", "", "b"}, "a/b"},
      {{"", "", "a"}, "a"},
      {{"a", "../../b"}, "../b"},
      {{"a", "b/../.."}, "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JoinAll(c.parts), c.want) << ::testing::PrintToString(c.parts);
  // Join takes a braced list where JoinAll takes a vector; both follow the same rules.
  EXPECT_EQ(Join({"x", "y", "../z"}), "x/z");
  EXPECT_EQ(Join({"", "/etc", "passwd"}), "/etc/passwd");
  EXPECT_EQ(Join({}), "");
}

TEST(PathxParts, BaseDirExt) {
  // Trailing slashes are ignored before the last element is taken, so "a//b//" gives "b". The path
  // is not cleaned first: "/." gives "." and not "/".
  const Pair base[] = {
      {"", "."},        {".", "."},       {"/.", "."},        {"/", "/"},
      {"////", "/"},    {"x/", "x"},      {"abc", "abc"},     {"abc/def", "def"},
      {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}, {"a//b//", "b"},
  };
  for (const auto& c : base) EXPECT_EQ(Base(c.in), c.want) << c.in;

  // Dir matches cutting after the last slash and cleaning what is left: "a/../b/c" becomes
  // "a/../b/" and then "b". A trailing slash therefore counts as an empty last element, and "x/"
  // gives "x" from Dir as well as from Base.
  const Pair dir[] = {
      {"", "."},          {".", "."},        {"/.", "/"},       {"/", "/"},
      {"////", "/"},      {"/foo", "/"},     {"x/", "x"},       {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
      {"a/../b/c", "b"},  {"../x", ".."},    {"a//b", "a"},     {"/a/b", "/a"},
      {"/a/", "/a"},      {"a/b/", "a/b"},   {"./x", "."},      {"a/./b", "a"},
      {"../../x", "../.."}, {"//a", "/"},    {"/../x", "/"},    {"a/..//b", "."},
  };
  for (const auto& c : dir) EXPECT_EQ(Dir(c.in), c.want) << c.in;

  // The extension runs from the last dot of the last element. "a.dir/b" has none because its dot
  // lies before the slash, and ".bashrc" is all extension.
  const Pair ext[] = {
      {"path.go", ".go"},    {"path.pb.go", ".go"}, {"a.dir/b", ""},
      {"a.dir/b.go", ".go"}, {"a.dir/", ""},        {".bashrc", ".bashrc"},
      {"noext", ""},         {"file.", "."},        {"", ""},
  };
  for (const auto& c : ext) EXPECT_EQ(Ext(c.in), c.want) << c.in;

  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/b"));
  EXPECT_TRUE(IsAbs("//a"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("./a"));
  EXPECT_FALSE(IsAbs("C:\\a"));  // slash semantics only
}

TEST(PathxRel, GoCases) {
  struct Case {
    std::string base, target, want;  // want "err" for a failure
  };
  // Paths are compared by whole elements, so "ab/cd" and "ab/cde" share just "ab". From "a/b/c" to
  // "a/c/d" the shared part is "a"; two elements remain in the base, hence "../../c/d". The
  // failing rows either mix a rooted path with a relative one or start above the target's folder,
  // where the way back down needs a folder name that neither string holds.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a", "/b/c", "../b/c"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/a/b/c/d", "/a/b/", "../.."},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"", "a", "a"},
      {"a", ".", ".."},
      {"a/b", "", "../.."},
      // Not computable lexically.
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == "err") {
      // The message is built just when the assertion fails, that is when r does hold a value, so
      // reading value() there is fine.
      ASSERT_FALSE(r.ok()) << c.base << " -> " << c.target << " gave " << r.value();
      EXPECT_EQ(r.error().Message(), "Rel: can't make " + c.target + " relative to " + c.base);
      // A failed result has no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.base << " -> " << c.target << ": " << r.error().Message();
    EXPECT_EQ(r.value(), c.want) << c.base << " -> " << c.target;
    // The answer joins back onto base to reach target.
    EXPECT_EQ(Join({c.base, r.value()}), Clean(c.target)) << c.base << " -> " << c.target;
  }
  // The error names the paths as given, not cleaned.
  EXPECT_EQ(Rel("./x//", "/y/").error().Message(), "Rel: can't make /y/ relative to ./x//");
}

TEST(PathxLocal, IsLocal) {
  struct Case {
    std::string in;
    bool local;
  };
  // A local path never ends up above its starting folder and is not rooted. What counts is the
  // resolved path: "a/../b" stays inside, "a/b/../../.." climbs out. The empty string is refused
  // although "." is accepted.
  const Case cases[] = {
      {"", false},      {".", true},        {"..", false},           {"../a", false},
      {"/", false},     {"/a", false},      {"/a/../..", false},     {"a", true},
      {"a/../a", true}, {"a/", true},       {"a/.", true},           {"a/./b/./c", true},
      {"a/../b", true}, {"a/../..", false}, {"a/b/../../..", false}, {"a/../b:/../../c", false},
      {"...", true},    {"..a", true},      {"a/..", true},          {"./..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocal(c.in), c.local) << c.in;
}

TEST(PathxLocal, Elements) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  };
  // The elements are those of the cleaned path, and the root leaves no trace: "/" and "." both
  // give an empty list. Callers that need to tell rooted from relative must check that separately.
  const Case cases[] = {
      {"", {}},
      {".", {}},
      {"/", {}},
      {"a", {"a"}},
      {"/a//b/./c/", {"a", "b", "c"}},
      {"a/../b", {"b"}},
      {"../../x", {"..", "..", "x"}},
      {"/../x", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Elements(c.in), c.want) << c.in;
}

TEST(PathxLocal, IsWithin) {
  struct Case {
    std::string base, child;
    bool within;
  };
  // Both sides are judged after cleaning, so "/a/b/../c" is outside "/a/b" while "/a/c/../b/x" is
  // inside. A path contains itself, and a rooted and a relative path never contain one another in
  // these rows.
  const Case cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b", "/a/b/", true},      {"/a/b", "/a/b/c", true},
      {"/a/b/", "/a/b/c/d", true}, {"/a/b", "/a/bc", false},  // a sibling sharing a prefix
      {"/a/b", "/a", false},       {"/a/b", "/a/b/../c", false}, {"/a/b", "/a/c/../b/x", true},
      {"/a/b", "a/b/c", false},    {"/", "/anything", true},     {"/", "/", true},
      {"/", "rel", false},         {".", "a/b", true},           {".", ".", true},
      {".", "..", false},          {".", "../a", false},         {".", "/a", false},
      {"a", "a/b", true},          {"a", "ab", false},           {"a", "b/../a/c", true},
      {"..", "../x", true},        {"../a", "../a/b", true},     {"../a", "../b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsWithin(c.base, c.child), c.within) << c.base << " contains? " << c.child;
}

}  // namespace
}  // namespace zv::pathx
