/*
 * Runs text helpers over tables of byte strings: quoting and unquoting, trimming, splitting,
 * joining, replacing, and reading, repairing and measuring UTF-8. Several functions are also held
 * against each other: Unquote must undo both quoting functions, ForEachField must yield the fields
 * of Split, and FirstRunes must agree with RuneCount. Quote has a second role, printing inputs in
 * failure messages so that invalid bytes and invisible characters can be seen. Each test builds
 * its own data, so their order does not matter.
 */
#include "base/strutil/strutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::strutil {
namespace {

using Strings = std::vector<std::string>;

TEST(StrutilQuote, MatchesGoQuoting) {
  struct Case {
    std::string in, quoted, ascii;
  };
  // Quote keeps printable characters beyond ASCII, QuoteASCII escapes them; bytes that are not
  // valid UTF-8 become one \x escape each in both. Some literals are written in two pieces because
  // a \x escape swallows all hex digits after it, so "\xffdef" would be one oversized escape. The
  // zero byte needs an explicit length, as a string built from a plain char pointer would stop
  // before it.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")", R"("\\")"},
      {"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"it's", R"("it's")", R"("it's")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")", R"("abc\xffdef")"},
      {"\xff", R"("\xff")", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")", R"("\xe2\x82")"},              // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\u263a", "\"\u263a\"", R"("\u263a")"},
      {"caf\u00e9", "\"caf\u00e9\"", R"("caf\u00e9")"},
      {"e\u0301", "\"e\u0301\"", R"("e\u0301")"},  // a combining mark is printable
      {"\U0010ffff", R"("\U0010ffff")", R"("\U0010ffff")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")"},
      {"\x04", R"("\x04")", R"("\x04")"},
      {std::string("\0", 1), R"("\x00")", R"("\x00")"},
      {"\x7f", R"("\x7f")", R"("\x7f")"},
      {"\u0085", R"("\u0085")", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")", R"("\u00a0")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad", R"("\u00ad")", R"("\u00ad")"},  // soft hyphen: a format character
      {"\u200b", R"("\u200b")", R"("\u200b")"},
      {"\u2028", R"("\u2028")", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")", R"("\ufeff")"},
      {"\ue000", R"("\ue000")", R"("\ue000")"},              // private use
      {"\ufffd", "\"\ufffd\"", R"("\ufffd")"},               // a real replacement character stays
      {"\U000E0041", R"("\U000e0041")", R"("\U000e0041")"},  // tag character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.quoted;
    EXPECT_EQ(QuoteASCII(c.in), c.ascii) << c.ascii;
    std::string back;
    // Both forms must read back to the exact input bytes, invalid ones included. ASSERT is used
    // because a failed Unquote leaves back as it was, and comparing it would say nothing.
    ASSERT_TRUE(Unquote(c.quoted, &back)) << c.quoted;
    EXPECT_EQ(back, c.in) << c.quoted;
    ASSERT_TRUE(Unquote(c.ascii, &back)) << c.ascii;
    EXPECT_EQ(back, c.in) << c.ascii;
  }
}

TEST(StrutilQuote, UnquoteAcceptsGoForms) {
  struct Case {
    std::string in, want;
  };
  // Double quotes hold any text, single quotes one character, and backquotes raw text in which
  // backslashes stand for themselves and carriage returns are dropped. Octal escapes have three
  // digits: \101 is 64 + 1 = 65, 'A', and \377 is 255. \U takes exactly eight digits, so in the
  // row with ten the last two stay as the text "11".
  const Case cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {"\"\u263a\"", "\u263a"},
      {R"("\xFF")", "\xff"},
      {R"("\377")", "\xff"},
      {R"("\101\060")", "A0"},
      {R"("\u1234")", "\u1234"},
      {R"("\U00010111")", "\U00010111"},
      {R"("\U0001011111")",
       "\U00010111"
       "11"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("'")", "'"},
      {R"('a')", "a"},
      {"'\u2639'", "\u2639"},
      {R"('\a')", "\a"},
      {R"('\x10')", "\x10"},
      {R"('\377')", "\xff"},
      {R"('\u1234')", "\u1234"},
      {R"('\'')", "'"},
      {R"('"')", "\""},
      {"``", ""},
      {"`abc`", "abc"},
      {"`\\xFF`", "\\xFF"},
      {"`\\`", "\\"},
      {"`\n`", "\n"},
      {"`a\rb`", "ab"},
      // Raw invalid UTF-8 between quotes reads as U+FFFD.
      {"\"a\xff\\n\"", "a\ufffd\n"},
  };
  for (const auto& c : cases) {
    // Starting with text in the output shows that Unquote replaces it instead of appending, which
    // matters most for the rows expecting an empty string.
    std::string out = "unchanged";
    ASSERT_TRUE(Unquote(c.in, &out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(StrutilQuote, UnquoteRejectsMalformed) {
  const std::string bad[] = {
      "",
      "\"",
      "\"a",
      "\"'",
      "b\"",
      "\"\\\"",
      R"("\9")",
      R"("\19")",
      R"("\129")",
      R"('\')",
      R"('\9')",
      R"('\19')",
      R"('\129')",
      "'ab'",
      "''",
      R"("\x1!")",
      R"("\U12345678")",
      R"("\z")",
      "`",
      "`xxx",
      "``x\r",
      "`\"",
      R"("\'")",
      R"('\"')",
      "\"\n\"",
      "\"\\n\n\"",
      "'\n'",
      R"("\udead")",
      R"("\ud83d\ude4f")",
      R"("a"b")",
      R"("\400")",
      "abc",
  };
  for (const auto& in : bad) {
    std::string out = "unchanged";
    EXPECT_FALSE(Unquote(in, &out)) << in;
    // A failed call must not touch the output, so a caller can rely on the value it put there
    // before.
    EXPECT_EQ(out, "unchanged") << in;
  }
}

TEST(StrutilText, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  // Trimming has to work on whole characters, since U+2000 ends in the byte 0x80: the lone 0x80 in
  // " x\x80" must stay. A stray byte also stops the trimming, so "x \xc0\xc0 " loses its last
  // space but keeps the one before the stray bytes.
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"abc", "abc"},
      {" \t\r\n x\t\t\r\r\n\n ", "x"},
      {"\u2000\t\r\n x\t\t\r\r\ny\n \u3000", "x\t\t\r\r\ny"},
      {"\u00a0\u0085\v\fx\u2029\u202f", "x"},
      {"1 \t\r\n2", "1 \t\r\n2"},
      {" x\x80", "x\x80"},
      {" x\xc0", "x\xc0"},
      {"x \xc0\xc0 ", "x \xc0\xc0"},
      {"x \u263a\xc0 ", "x \u263a\xc0"},
      {"\xa0x\xa0", "\xa0x\xa0"},          // a lone 0xA0 byte is not U+00A0
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

// Box and rule widths are computed and may run out below zero on a narrow
// terminal: that draws nothing rather than wrapping to a huge count.
TEST(StrutilText, Repeat) {
  // The count is of copies, not bytes: this character takes three bytes, so the result is nine
  // bytes long.
  EXPECT_EQ(Repeat("─", 3), "───");
  EXPECT_EQ(Repeat("ab", 2), "abab");
  EXPECT_EQ(Repeat("x", 0), "");
  EXPECT_EQ(Repeat("x", -5), "");
  EXPECT_EQ(Repeat("", 4), "");
}

TEST(StrutilText, CaseAndAffixes) {
  EXPECT_EQ(ToLower("MiXeD 123 \u00c9"), "mixed 123 \u00c9");  // ASCII only
  EXPECT_EQ(ToUpper("MiXeD 123 \u00e9"), "MIXED 123 \u00e9");
  EXPECT_TRUE(HasPrefix("prefix", "pre"));
  EXPECT_TRUE(HasPrefix("prefix", ""));
  // A prefix longer than the text is a plain no, not a read past the end.
  EXPECT_FALSE(HasPrefix("pre", "prefix"));
  EXPECT_TRUE(HasSuffix("file.txt", ".txt"));
  EXPECT_TRUE(HasSuffix("x", ""));
  EXPECT_FALSE(HasSuffix("txt", "a.txt"));
  EXPECT_TRUE(Contains("haystack", "st"));
  EXPECT_TRUE(Contains("haystack", ""));
  EXPECT_FALSE(Contains("hay", "needle"));
}

TEST(StrutilText, SplitLikeGo) {
  struct Case {
    std::string s, sep;
    Strings want;
  };
  // There is one field more than there are separators, so ",," gives three empty fields and an
  // empty text gives one. An empty separator splits between code points instead, with a stray byte
  // as a field of its own, and then an empty text gives no field at all.
  const Case cases[] = {
      {"", "", {}},
      {"abcd", "", {"a", "b", "c", "d"}},
      {"\u263a\u263b\u2639", "", {"\u263a", "\u263b", "\u2639"}},
      {"a\xff"
       "b",
       "",
       {"a", "\xff", "b"}},
      {"abcd", "a", {"", "bcd"}},
      {"abcd", "z", {"abcd"}},
      {"1,2,3,4", ",", {"1", "2", "3", "4"}},
      {"1...2...3...4", "...", {"1", "2", "3", "4"}},
      {"\u263a\u263b\u2639", "\u2639", {"\u263a\u263b", ""}},
      {"", ",", {""}},
      {",,", ",", {"", "", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Split(c.s, c.sep), c.want) << Quote(c.s) << " " << Quote(c.sep);
  // The fields read in place are Split's, for a one-byte separator.
  for (const auto& c : cases) {
    // ForEachField takes a single char as separator, so rows with an empty or longer one are left
    // out; five rows remain.
    if (c.sep.size() != 1) continue;
    Strings got;
    // The return value is true when the callback never asked to stop, even where the single field
    // is empty.
    EXPECT_TRUE(ForEachField(c.s, c.sep[0], [&](std::string_view f) {
      got.emplace_back(f);
      return true;
    }));
    EXPECT_EQ(got, c.want) << Quote(c.s);
  }
  // A false from fn stops the reading there.
  Strings seen;
  // The callback records a field before judging it, so ".." is in the list although it ends the
  // reading, and "b" is never handed over.
  EXPECT_FALSE(ForEachField("a/../b", '/', [&](std::string_view f) {
    seen.emplace_back(f);
    return f != "..";
  }));
  EXPECT_EQ(seen, (Strings{"a", ".."}));
}

TEST(StrutilText, FieldsLikeGo) {
  struct Case {
    std::string s;
    Strings want;
  };
  const Case cases[] = {
      {"", {}},
      {" ", {}},
      {" \t ", {}},
      {"\u2000", {}},
      {"  abc  ", {"abc"}},
      {"1 2 3 4", {"1", "2", "3", "4"}},
      {"1  2  3  4", {"1", "2", "3", "4"}},
      {"1\t\t2\t\t3\t4", {"1", "2", "3", "4"}},
      {"1\u20002\u20013\u20024", {"1", "2", "3", "4"}},
      {"\n\u2122\t\u2122\n", {"\u2122", "\u2122"}},
      {"a\xff b", {"a\xff", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.s), c.want) << Quote(c.s);
}

TEST(StrutilText, JoinAndReplaceAll) {
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  // Empty items are kept and still get their separators.
  EXPECT_EQ(Join({"a", "", "c"}, ", "), "a, , c");
  struct Case {
    std::string s, from, to, want;
  };
  // Matches are found from left to right and do not overlap: in "banana", "ana" matches at 1, the
  // search goes on at 4, and "na" is left over. An empty pattern matches before each code point
  // and once at the end, so "hello" gets six insertions, and a multi-byte character is never
  // split.
  const Case cases[] = {
      {"hello", "l", "L", "heLLo"},
      {"hello", "x", "X", "hello"},
      {"", "x", "X", ""},
      {"banana", "a", "<>", "b<>n<>n<>"},
      {"banana", "ana", "<>", "b<>na"},
      {"banana", "a", "", "bnn"},
      {"hello", "", "<>", "<>h<>e<>l<>l<>o<>"},
      {"", "", "<>", "<>"},
      {"\u263a\u263b", "", "<>", "<>\u263a<>\u263b<>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s;
}

TEST(StrutilUTF8, ValidityAndRepair) {
  const std::string fffd = "\ufffd";
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
    size_t runes;
  };
  // Repair and counting treat bad bytes differently: a run of them becomes one U+FFFD, yet each
  // byte counts as one rune. The row with three bad runs has a, one byte, b, two bytes, c and one
  // byte, hence 7 runes but just three replacements.
  const Case cases[] = {
      {"", true, "", 0},
      {"abc", true, "abc", 3},
      {"\u00e9\u263a\U0001F600", true, "\u00e9\u263a\U0001F600", 3},
      {"\ufffd", true, "\ufffd", 1},
      {"a\xff"
       "b",
       false, "a" + fffd + "b", 3},
      {"\xc0\x80\xc0\x80", false, fffd, 4},  // one run, one replacement
      {"a\xff"
       "b\xc0\xaf"
       "c\xff",
       false, "a" + fffd + "b" + fffd + "c" + fffd, 7},
      {"\xed\xa0\x80", false, fffd, 3},      // encoded surrogate
      {"\xf4\x90\x80\x80", false, fffd, 4},  // past U+10FFFF
      {"\xe2\x82", false, fffd, 2},          // truncated
      {"\xe2\x82"
       "a",
       false, fffd + "a", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << Quote(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << Quote(c.in);
    // Cutting at a code point keeps whole sequences and stray bytes alike.
    EXPECT_EQ(FirstRunes(c.in, c.runes), c.in) << Quote(c.in);
    // Asking for more runes than there are returns the whole text.
    EXPECT_EQ(FirstRunes(c.in, c.runes + 5), c.in) << Quote(c.in);
    // The count is unsigned, so taking one from zero would wrap to a huge number.
    if (c.runes > 0) {
      const std::string cut = FirstRunes(c.in, c.runes - 1);
      // Dropping the last rune must lower the count by exactly one, and the check below it
      // requires the result to be an unchanged prefix of the input.
      EXPECT_EQ(RuneCount(cut), c.runes - 1) << Quote(c.in);
      EXPECT_EQ(c.in.substr(0, cut.size()), cut) << Quote(c.in);
    }
  }
  EXPECT_EQ(FirstRunes("\u00e9\u263a\U0001F600", 2), "\u00e9\u263a");
  EXPECT_EQ(FirstRunes("abc", 0), "");
}

TEST(StrutilUTF8, DecodeAndAppendRune) {
  char32_t cp = 0;
  // The result is the number of bytes used. Zero stands for both an empty input and an invalid
  // sequence, so a caller that walks a string must step over a bad byte itself or it will not
  // advance.
  EXPECT_EQ(DecodeRune("", &cp), 0u);
  // Just the first character is read; the x after it is not counted. The bytes 0xC3 0xA9 carry the
  // bits 3 and 0x29, and 3 * 64 + 0x29 = 0xE9.
  EXPECT_EQ(DecodeRune("\xc3\xa9x", &cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80", &cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(DecodeRune("\xe0\x80\x80", &cp), 0u);  // overlong
  EXPECT_EQ(DecodeRune("\x80", &cp), 0u);
  std::string out;
  for (char32_t r : {char32_t{'A'}, char32_t{0xE9}, char32_t{0x263A}, char32_t{0x1F600}})
    AppendRune(&out, r);
  EXPECT_EQ(out, "A\u00e9\u263a\U0001F600");
  out.clear();
  // A surrogate and a value past U+10FFFF have no valid encoding, so U+FFFD is written for each
  // and the output stays valid UTF-8.
  AppendRune(&out, 0xD800);
  AppendRune(&out, 0x110000);
  EXPECT_EQ(out, "\ufffd\ufffd");
}

TEST(StrutilUTF8, DisplayWidth) {
  struct Case {
    std::string in;
    size_t width;
  };
  // Width is counted in columns, which differs from both bytes and code points: the three wide
  // characters take nine bytes and six columns, while "e" with its combining mark is two code
  // points in one column.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\u00e9", 4},
      {"e\u0301", 1},             // combining mark
      {"a\u200bb", 2},            // zero-width space
      {"\u65e5\u672c\u8a9e", 6},  // wide
      {"\uff21", 2},              // fullwidth A
      {"\U0001F600", 2},
      {"\xff", 1},          // shown as one replacement character
      {"\u2500\u2500", 2},  // box drawing
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.in), c.width) << Quote(c.in);
}

TEST(StrutilUTF8, PrintAndSpaceClasses) {
  // The cast in the messages prints the code point as a number, which is readable for invisible
  // characters too.
  for (char32_t r : {char32_t{' '}, char32_t{'~'}, char32_t{0xE9}, char32_t{0x263A},
                     char32_t{0x0301}, char32_t{0xFFFD}, char32_t{0x1F600}, char32_t{0x4E00}})
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  // Of the spaces, just U+0020 counts as printable, in line with Quote escaping U+00A0 and U+2000.
  // An unassigned code point and one past U+10FFFF are answered with false as well.
  for (char32_t r :
       {char32_t{'\t'}, char32_t{0x7F}, char32_t{0x85}, char32_t{0xA0}, char32_t{0xAD},
        char32_t{0x2000}, char32_t{0x200B}, char32_t{0xE000}, char32_t{0x0378}, char32_t{0x110000}})
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  // The two classes are independent: ' ' is in both, U+00A0 is white space but not printable, and
  // U+200B is in neither.
  for (char32_t r : {char32_t{' '}, char32_t{'\v'}, char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x3000}})
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  for (char32_t r : {char32_t{'x'}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}})
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
}

}  // namespace
}  // namespace zv::strutil
