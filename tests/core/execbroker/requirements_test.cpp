/*
 * Tests how a Python requirements lockfile is read, how continued lines are joined and how a
 * dependency plan is digested. ParseRequirements takes the whole text and gives either the pinned
 * packages with their hashes or an error that names the fault; CanonicalRequirements turns the
 * packages back into text. Messages are compared whole, so a change of wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/execbroker/deps.h"
#include "core/execbroker/execbroker.h"

namespace zv::execbroker {
namespace {

const std::string kH = "--hash=sha256:" + std::string(64, 'a');

TEST(ParseRequirementsTest, RefusesEachFault) {
  struct Case {
    std::string name, text, detail;
  };
  const std::string notPinned = " is not a pinned name==version; options, URLs, paths, markers and ranges are refused";
  const std::vector<Case> cases = {
      {"comments only", "# a\n\n   \n# b\n", "the requirements lockfile pins no package"},
      {"no hash", "# head\n\nfoo==1.0\n", "requirements line 3: foo==1.0 has no --hash"},
      {"pinned twice", "Foo_Bar==1 " + kH + "\nfoo.bar==2 " + kH + "\n", "requirements line 2: foo.bar is pinned twice"},
      {"extras same package", "foo==1 " + kH + "\nfoo[x]==1 " + kH + "\n", "requirements line 2: foo is pinned twice"},
      {"glued comment", "foo==1.0#note " + kH + "\n", "requirements line 1: \"foo==1.0#note\"" + notPinned},
      {"short hash", "foo==1 --hash=sha256:" + std::string(63, 'a') + "\n",
       "requirements line 1: \"--hash=sha256:" + std::string(63, 'a') +
           "\" is not a --hash=<sha256|sha384|sha512>:<hex>; only hashes may follow a requirement"},
      {"lone CR", "foo==1 " + kH + "\rbar\n",
       "the requirements lockfile has byte 0x0d; only printable ASCII, tabs and LF or CRLF line ends are allowed"},
      {"non-ASCII", "f\xc3\xb6o==1 " + kH + "\n",
       "the requirements lockfile has byte 0xc3; only printable ASCII, tabs and LF or CRLF line ends are allowed"},
      {"coding line 1", "# -*- coding: latin-1 -*-\nfoo==1 " + kH + "\n",
       "requirements line 1 declares a source encoding, which pip would decode the file with"},
      {"coding line 2", "# ok\n#vim:fileencoding=x coding=utf-8\nfoo==1 " + kH + "\n",
       "requirements line 2 declares a source encoding, which pip would decode the file with"},
      {"range", "foo>=1.0 " + kH, "requirements line 1: \"foo>=1.0\"" + notPinned},
      {"wildcard", "foo==1.* " + kH, "requirements line 1: \"foo==1.*\"" + notPinned},
      {"triple equals", "foo===1.0 " + kH, "requirements line 1: \"foo===1.0\"" + notPinned},
      {"option r", "-r other.txt", "requirements line 1: \"-r\"" + notPinned},
      {"option e", "-e .", "requirements line 1: \"-e\"" + notPinned},
      {"path", "./pkg.whl " + kH, "requirements line 1: \"./pkg.whl\"" + notPinned},
      {"url", "https://x.example/p.whl " + kH, "requirements line 1: \"https://x.example/p.whl\"" + notPinned},
      {"glued marker", "foo==1.0;python_version<'3' " + kH,
       "requirements line 1: \"foo==1.0;python_version<'3'\"" + notPinned},
      {"spaced marker", "foo==1.0 ; python_version<'3'",
       "requirements line 1: \";\" is not a --hash=<sha256|sha384|sha512>:<hex>; only hashes may follow a requirement"},
      {"long field cut", std::string(100, 'a') + ">=1",
       "requirements line 1: \"" + std::string(80, 'a') + "...\"" + notPinned},
      {"upper hex", "foo==1 --hash=sha256:" + std::string(64, 'A'),
       "requirements line 1: \"--hash=sha256:" + std::string(64, 'A') +
           "\" is not a --hash=<sha256|sha384|sha512>:<hex>; only hashes may follow a requirement"},
  };
  for (const Case& c : cases) {
    auto r = ParseRequirements(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    // The faults share one code, so Detail alone tells them apart.
    EXPECT_EQ(CodeOf(r.error()), "exec.dependencies_invalid") << c.name;
    EXPECT_EQ(ErrorOf(r.error())->Detail, c.detail) << c.name;
  }
}

TEST(ParseRequirementsTest, AcceptsPinnedLinesAndWritesThemCanonically) {
  // Hex lengths follow the digest: 384 bits are 96 digits and 512 bits are 128.
  const std::string h384 = "--hash=sha384:" + std::string(96, 'b');
  const std::string h512 = "--hash=sha512:" + std::string(128, 'c');
  // An encoding declaration counts on the first two lines only, the rule Python has for its
  // sources, so the same words on line three are a plain comment.
  const std::string text = "# -*- not an encoding line -*-\r\n"
                           "# plain\r\n"
                           "# coding: utf-8 on line three is a comment\r\n"
                           "foo==1.0 \\\n    " + kH + "\n"
                           "Bar[x,y]==2.0+local\t" + h384 + " " + h512 + "  # trailing comment\n"
                           "\n";
  auto r = ParseRequirements(text);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (Requirement{"foo", "", "1.0", {"sha256:" + std::string(64, 'a')}}));
  // The name keeps its case here, although the search for duplicates ignores case.
  EXPECT_EQ((*r)[1], (Requirement{"Bar", "[x,y]", "2.0+local", {"sha384:" + std::string(96, 'b'), "sha512:" + std::string(128, 'c')}}));
  // Comments, the tab, the continuation and CRLF are gone: one line for each package, single
  // spaces, LF at the end.
  EXPECT_EQ(CanonicalRequirements(*r), "foo==1.0 " + kH + "\nBar[x,y]==2.0+local " + h384 + " " + h512 + "\n");
}

TEST(ParseRequirementsTest, PackageCountLimit) {
  std::string text;
  // The names differ, so the check for duplicates cannot fire before the count: 4096 packages pass
  // and the next one is refused.
  for (int i = 0; i < 4096; ++i) text += "p" + std::to_string(i) + "==1 " + kH + "\n";
  auto ok = ParseRequirements(text);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), 4096u);
  text += "extra==1 " + kH + "\n";
  EXPECT_EQ(ErrorOf(ParseRequirements(text).error())->Detail, "the requirements lockfile pins more than 4096 packages");
}

TEST(JoinRequirementLinesTest, ContinuationsAndComments) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<LogicalLine> want;
  };
  // The number is the zero-based index of the first physical line. Trailing backslashes go,
  // however many, and the next line is glued on with its leading blanks, so "a " and "  b " and
  // "c" give "a   b c". A comment line gets one space in front and ends the continuation even if
  // it ends in a backslash itself. A continuation still open at the end is kept, not dropped.
  const std::vector<Case> cases = {
      {"plain", {"a", "b"}, {{0, "a"}, {1, "b"}}},
      {"continued", {"a \\", "  b \\\\", "c"}, {{0, "a   b c"}}},
      {"leading backslashes go too", {"\\\\x\\", "y"}, {{0, "xy"}}},
      {"comment ends a continuation", {"a \\", "  # note", "b"}, {{0, "a    # note"}, {2, "b"}}},
      {"comment with backslash is not a continuation", {"# c \\", "b"}, {{0, " # c \\"}, {1, "b"}}},
      {"pending at the end", {"x", "a \\"}, {{0, "x"}, {1, "a "}}},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinRequirementLines(c.lines), c.want) << c.name;
}

TEST(DepsPlanTest, InstallDigestIsStable) {
  DepsPlan p;
  p.reqs = "foo==1 " + kH + "\n";
  const std::string a = p.InstallSHA256();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(p.InstallSHA256(), a);
  DepsPlan q = p;
  // One more LF is enough for a new digest: the bytes count, not the packages they pin.
  q.reqs = *p.reqs + "\n";
  EXPECT_NE(q.InstallSHA256(), a);
  DepsPlan node;
  node.pkg = *p.reqs;
  EXPECT_NE(node.InstallSHA256(), a);  // the same bytes in another slot
}

}  // namespace
}  // namespace zv::execbroker
