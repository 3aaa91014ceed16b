#include "kits/skilltransition/neutralize.h"

#include <gtest/gtest.h>

namespace zv::skilltransition {
namespace {

TEST(NeutralizeTest, ShowsEveryUnsafeCharacterAsItsCode) {
  struct Case {
    std::string in;
    bool keep;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\x1b[2J\x1b[31mred", false, "<U+001B>[2J<U+001B>[31mred"},
      {"evil\xe2\x80\xaetxt.exe", false, "evil<U+202E>txt.exe"},  // right-to-left override
      {"a\xff\xfe\xfd"
       "b\xc3",
       false,
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},  // one U+FFFD per bad run
      {"line1\r\nline2\n\tx", true, "line1\r\nline2\n\tx"},
      {"a\rb\r", true, "a<U+000D>b<U+000D>"},  // a lone CR never survives
      {"a\tb\nc\r\n", false, "a<U+0009>b<U+000A>c<U+000D><U+000A>"},
      {"plain ASCII, caf\xc3\xa9, \xe6\x97\xa5\xe6\x9c\xac", false,
       "plain ASCII, caf\xc3\xa9, \xe6\x97\xa5\xe6\x9c\xac"},
      {"soft\xc2\xadhyphen", false, "soft<U+00AD>hyphen"},
      {"tag\xf3\xa0\x81\x81", false, "tag<U+E0041>"},
      {"\xc2\x85nel \xe2\x80\xa8ls", false, "<U+0085>nel <U+2028>ls"},
      {"\xef\xbb\xbf"
       "bom",
       false, "<U+FEFF>bom"},
      {"nbsp\xc2\xa0ok \xee\x80\x80", false,
       "nbsp\xc2\xa0ok \xee\x80\x80"},  // Zs and private use stay
      {std::string("nul\0x", 5), false, "nul<U+0000>x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Neutralize(c.in, c.keep), c.want) << c.in;
}

TEST(NeutralizeTest, UnsafeSetBoundaries) {
  for (char32_t cp : {0x00, 0x1F, 0x7F, 0x80, 0x9F, 0xAD, 0x200B, 0x200F, 0x202A, 0x2060, 0x2066,
                      0x206F, 0xFEFF, 0xFFF9, 0xFFFB, 0xE0001, 0xE007F, 0x2028, 0x2029})
    EXPECT_TRUE(UnsafeTerminalRune(cp)) << std::hex << static_cast<uint32_t>(cp);
  for (char32_t cp : {0x20, 0x7E, 0xA0, 0xFFFD, 0xE000, 0x10FFFF, 0x0378, 0x2065})
    EXPECT_FALSE(UnsafeTerminalRune(cp)) << std::hex << static_cast<uint32_t>(cp);
}

TEST(CompactTest, SortsDropsRepeatsNeverAbsent) {
  const std::vector<std::string> in = {"b", "a", "b"};
  EXPECT_EQ(Compact(in), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(in, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(Compact({}).empty());
}

TEST(JSONSafeTest, NonFiniteLiteralsBecomeTextAtAnyDepth) {
  json::Value v =
      json::Object{{"a", json::Array{json::Value::NumberLiteral("1e999"), json::Value(2)}},
                   {"b", json::Value::NumberLiteral("-1e999")},
                   {"c", "text"}};
  const json::Value safe = JsonSafe(v);
  EXPECT_EQ(safe.Get("a")->At(0)->as_string(), "+Inf");
  EXPECT_EQ(*safe.Get("a")->At(1), json::Value(2));
  EXPECT_EQ(safe.Get("b")->as_string(), "-Inf");
  EXPECT_EQ(safe.Get("c")->as_string(), "text");
}

}  // namespace
}  // namespace zv::skilltransition
