/*
 * Checks that text is normalised to NFC, that invisible characters and invalid bytes are taken out
 * and listed, and that the untrusted fence, the digest and the ASCII test give exact results.
 * Normalize returns the cleaned text together with the removed code points, so the tests compare
 * both halves. Plain ASCII, control bytes included, has to come through unchanged. The tests share
 * no state.
 */
#include "platform/sanitize/sanitize.h"

#include <gtest/gtest.h>

namespace zv::sanitize {
namespace {

TEST(Normalize, ComposesToNFC) {
  Normalized n = Normalize("e\xCC\x81");  // e + U+0301
  EXPECT_EQ(n.text, "\xC3\xA9");
  EXPECT_TRUE(n.removed.empty());
  EXPECT_EQ(Normalize("plain text\n").text, "plain text\n");
  // ASCII control bytes are not among the removed characters.
  const std::string controls("a\tb\x01\x7f\0c", 7);
  Normalized c = Normalize(controls);
  EXPECT_EQ(c.text, controls);
  EXPECT_TRUE(c.removed.empty());
}

TEST(Normalize, RemovesInvisibleCharactersAndReportsThem) {
  // `removed` lists code points in the order they occur in the input. The cut sequence E2 82
  // yields two U+FFFD entries, one per byte, while a real U+FFFD in the input stays in the text
  // and is not reported.
  struct Case {
    std::string in;
    std::string want;
    std::vector<char32_t> removed;
  } cases[] = {
      {"a\xE2\x80\x8B"
       "b",
       "ab",
       {0x200B}},
      // A tag-character run spelling "AB", then a cancel tag.
      {"x\xF3\xA0\x81\x81\xF3\xA0\x81\x82\xF3\xA0\x81\xBFy", "xy", {0xE0041, 0xE0042, 0xE007F}},
      {"\xE2\x80\xAE"
       "evil\xE2\x80\xAC",
       "evil",
       {0x202E, 0x202C}},
      {"\xE2\x81\xA6iso\xE2\x81\xA9", "iso", {0x2066, 0x2069}},
      {"\xEF\xBB\xBFstart", "start", {0xFEFF}},
      {"w\xE2\x81\xA0j\xE2\x81\xA4", "wj", {0x2060, 0x2064}},
      {"bad\xFFz", "badz", {0xFFFD}},
      {"\xE2\x82", "", {0xFFFD, 0xFFFD}},
      {"real \xEF\xBF\xBD stays", "real \xEF\xBF\xBD stays", {}},
      // Neighbours of the sets stay.
      {"\xE2\x80\x8A\xE2\x80\x90\xE2\x81\xA5", "\xE2\x80\x8A\xE2\x80\x90\xE2\x81\xA5", {}},
  };
  for (const Case& c : cases) {
    Normalized n = Normalize(c.in);
    EXPECT_EQ(n.text, c.want) << c.in;
    EXPECT_EQ(n.removed, c.removed) << c.in;
  }
}

TEST(Normalize, InvalidByteBetweenNormalisedRuns) {
  // The bad byte is dropped and each side still composes: e + U+0301 gives C3 A9 and A + U+030A
  // gives C3 85. The literal is split because A is a hex digit and would otherwise extend the \xFF
  // escape.
  Normalized n = Normalize(
      "e\xCC\x81\xFF"
      "A\xCC\x8A");
  EXPECT_EQ(n.text, "\xC3\xA9\xC3\x85");
  EXPECT_EQ(n.removed, std::vector<char32_t>{0xFFFD});
}

TEST(WrapAsUntrusted, FenceLines) {
  EXPECT_EQ(WrapAsUntrusted("", "acme", "abc"),
            "<<<BEGIN UNTRUSTED kit/acme sha=abc >>>\n<<<END UNTRUSTED>>>\n");
  // The closing fence must start on its own line, so a newline is added only when a non-empty body
  // lacks one. An empty body gets no blank line, and "a\n\n" keeps both of its newlines.
  EXPECT_EQ(WrapAsUntrusted("x", "acme", "abc"),
            "<<<BEGIN UNTRUSTED kit/acme sha=abc >>>\nx\n<<<END UNTRUSTED>>>\n");
  EXPECT_EQ(WrapAsUntrusted("x\n", "acme", "abc"),
            "<<<BEGIN UNTRUSTED kit/acme sha=abc >>>\nx\n<<<END UNTRUSTED>>>\n");
  EXPECT_EQ(WrapAsUntrusted("a\n\n", "k", "d"),
            "<<<BEGIN UNTRUSTED kit/k sha=d >>>\na\n\n<<<END UNTRUSTED>>>\n");
}

TEST(DigestOf, Sha256Hex) {
  EXPECT_EQ(DigestOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DigestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sanitize, IsASCIIFindsAHighByteAnywhereAndNormalizeKeepsASCII) {
  std::string text(9000, 'a');
  text[100] = '\0';
  text[200] = '\x7f';
  EXPECT_TRUE(IsASCII(text));
  EXPECT_EQ(Normalize(text).text, text);
  EXPECT_TRUE(IsASCII(""));
  // The positions cover the first and last byte and both sides of a multiple of 8 and of 4096,
  // where a scan working in blocks could skip a byte.
  for (size_t at : {size_t(0), size_t(7), size_t(8), size_t(4095), size_t(4096), size_t(8999)}) {
    std::string high = text;
    high[at] = '\x80';
    EXPECT_FALSE(IsASCII(high)) << at;
  }
}

}  // namespace
}  // namespace zv::sanitize
