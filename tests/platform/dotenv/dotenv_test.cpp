/*
 * Feeds dotenv text to the parser and compares what it kept and what it skipped, both flattened to
 * strings that start with the line number. A bad line becomes a skip with a reason and parsing
 * goes on, while an overlong line fails the whole parse.
 */
#include "platform/dotenv/dotenv.h"

#include <gtest/gtest.h>

namespace zv::dotenv {
namespace {

std::vector<std::string> EntryText(const DotenvResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries)
    out.push_back(std::to_string(e.Line) + ":" + e.Key + "=" + e.Value);
  return out;
}

std::vector<std::string> SkipText(const DotenvResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.skips)
    out.push_back(std::to_string(s.Line) + ":" + s.Key + ":" + s.Reason);
  return out;
}

TEST(ParseDotenv, Grammar) {
  auto r = ParseDotenv(
      "\xEF\xBB\xBF"
      "FIRST=1\r\n"
      "# comment\n"
      "\n"
      "  SPACED  =  padded value  \n"
      "A=b # not a comment\n"
      "B=\"quoted\" # comment\n"
      "C=\"back\\nslash\"\n"
      "D='single \"inner\"'\n"
      "E=\n"
      "F=\"\"\n"
      "=nokey\n"
      "bad-key=x\n"
      "export G=1\n"
      "no separator here\n"
      "\xEF\xBB\xBFH=late-bom\n"
      "DUP=one\n"
      "DUP=two\n"
      "LAST=no newline");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(EntryText(*r),
            (std::vector<std::string>{"1:FIRST=1", "4:SPACED=padded value", "5:A=b # not a comment",
                                      "7:C=back\\nslash", "8:D=single \"inner\"", "16:DUP=one",
                                      "17:DUP=two", "18:LAST=no newline"}));
  EXPECT_EQ(
      SkipText(*r),
      (std::vector<std::string>{
          "6:B:text after the closing quote (inline comments after a quoted value are not "
          "supported)",
          "9:E:empty value", "10:F:empty value", "11::invalid key format", "12::invalid key format",
          "13::invalid key format", "14::no '=' separator", "15::invalid key format"}));
}

TEST(ParseDotenv, MultiLineQuotesAreSkippedAsOne) {
  auto r = ParseDotenv("K=\"opens\nline two\nline three\nends here\"\nAFTER=1\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(EntryText(*r), std::vector<std::string>{"5:AFTER=1"});
  EXPECT_EQ(SkipText(*r),
            std::vector<std::string>{"1:K:unterminated quote (multi-line values are not "
                                     "supported; the lines up to the closing quote were skipped "
                                     "with it)"});

  // An escaped double quote does not close; a single quote closes plainly.
  auto esc = ParseDotenv("K=\"a\nstill \\\" open\nclose\" here\nX=1\nS='x\ny\\'\nZ=2");
  ASSERT_TRUE(esc.ok());
  EXPECT_EQ(EntryText(*esc), (std::vector<std::string>{"4:X=1", "7:Z=2"}));

  auto never = ParseDotenv("A=1\nK='never closed\nB=2\nC=3\n");
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(EntryText(*never), std::vector<std::string>{"1:A=1"});
  EXPECT_EQ(SkipText(*never),
            std::vector<std::string>{
                "2:K:unterminated quote (no closing quote; every line after it was skipped)"});
}

TEST(ParseDotenv, LineLimit) {
  // Two bytes of "K=", the value and the newline add up to exactly the limit.
  std::string ok = "K=" + std::string(kMaxDotenvLine - 3, 'v') + "\n";
  ASSERT_EQ(ok.size(), kMaxDotenvLine);
  auto r = ParseDotenv(ok);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 1u);
  // Here the line is one byte over the limit even without its newline.
  auto too_long = ParseDotenv("K=" + std::string(kMaxDotenvLine - 1, 'v') + "\n");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Message().rfind("secrets: read dotenv file: ", 0), 0u);
}

}  // namespace
}  // namespace zv::dotenv
