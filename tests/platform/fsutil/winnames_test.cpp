/*
 * Pins the Windows naming rules on plain strings and bytes; the tests open and create no files.
 * The tables go from one name (device names, reasons for refusal), to paths split into components
 * with the reason wrapped in an error, then to case folding, locality and the bytes of a junction
 * buffer. Letters outside ASCII are written as UTF-8 byte escapes, so the expected results rest on
 * exact bytes. The tests share no state and can run in any order.
 */
#include "platform/fsutil/winnames.h"

#include <gtest/gtest.h>

#include "platform/fsutil/errors.h"

namespace zv::fsutil {
namespace {

// The part before the first dot decides, once its trailing spaces are dropped: "nul  .txt" is
// reserved, "a.con" is not. A leading space is kept, so " CON" is an ordinary name. COM and LPT
// take exactly one digit, and superscript one, two and three count as digits; hence COM10 and bare
// LPT pass.
TEST(IsWindowsReservedName, DeviceNamesBeforeTheFirstDot) {
  struct Case {
    const char* name;
    bool reserved;
  } cases[] = {
      {"CON", true},         {"con", true},
      {"Con.txt", true},     {"aux.tar.gz", true},
      {"NUL ", true},        {"nul  .txt", true},
      {"PRN", true},         {"CONIN$", true},
      {"conout$.log", true}, {"COM0", true},
      {"com9", true},        {"LPT0", true},
      {"lpt5.x", true},      {"COM\xC2\xB9", true},
      {"lpt\xC2\xB3", true}, {"COM\xC2\xB2.txt", true},
      {"COM10", false},      {"LPT", false},
      {"CONSOLE", false},    {" CON", false},
      {"auxiliary", false},  {"a.con", false},
      {"", false},           {"COM\xC2\xB4", false},
      {"c\xC3\xB3n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWindowsReservedName(c.name), c.reserved) << c.name;
}

// A name may break several rules, but only the first reason is given: colon, then trailing dot or
// space, then device name. "aux:x." reports its colon and "con." its dot. "." and ".." are exempt
// although they end with a dot.
TEST(WindowsNameViolation, ReasonsInOrder) {
  struct Case {
    const char* comp;
    // Empty when the name is acceptable.
    const char* reason;
  } cases[] = {
      {"file:stream", "contains ':', which names an alternate data stream or a drive"},
      {"aux:x.", "contains ':', which names an alternate data stream or a drive"},
      {"name.", "ends with a dot or space, which Windows strips"},
      {"con.", "ends with a dot or space, which Windows strips"},
      {"trailing ", "ends with a dot or space, which Windows strips"},
      {"aux.txt", "is a Windows reserved device name"},
      {"Aux .txt", "is a Windows reserved device name"},
      {".", ""},
      {"..", ""},
      {"a$b", ""},
      {"$CON", ""},
      {".hidden", ""},
      {"normal.txt", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsNameViolation(c.comp), c.reason) << c.comp;
}

TEST(WindowsPathError, FirstViolatingComponentOfEitherSeparator) {
  // Both separators split, so the components are skills, ok, bad. and x, and the third is the
  // first to fail.
  Error err = CheckWindowsRel("skills/ok\\bad./x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrWindowsUnsafeName()));
  EXPECT_EQ(err.Message(),
            "fsutil: path component Windows cannot name safely: \"bad.\" in skills/ok\\bad./x "
            "ends with a dot or space, which Windows strips");
  // Dot components and the empty one between doubled slashes are no violation.
  EXPECT_FALSE(CheckWindowsRel("a/./b/../c"));
  EXPECT_FALSE(CheckWindowsRel("a//b"));

  // The leaf check tests only the last element and reports the whole path.
  EXPECT_FALSE(CheckWindowsLeaf("/tmp/aux/ok.txt"));
  Error leaf = CheckWindowsLeaf("/tmp/dir/nul.json");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf.Message(),
            "fsutil: path component Windows cannot name safely: \"nul.json\" in /tmp/dir/nul.json "
            "is a Windows reserved device name");
  // The component is quoted with escapes.
  Error quoted = WindowsPathError("p", "tab\there:");
  EXPECT_EQ(quoted.Message(),
            "fsutil: path component Windows cannot name safely: \"tab\\there:\" in p contains "
            "':', which names an alternate data stream or a drive");
}

// Folding pairs single letters within fixed ranges. Final sigma and the Kelvin sign therefore
// match neither capital sigma nor K, and an accented letter never equals its bare form.
TEST(EqualFoldWindowsName, FoldsLettersOfTheRangesOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"ReadMe.MD", "readme.md", true},
      {"\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole",
       true},  // ÉCOLE / école
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x8A\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1",
       true},                                  // ΣΟΦΊΑ / σοφία
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},  // Ａ / ａ
      {"\xD0\x96", "\xD0\xB6", true},          // Ж / ж
      {"\xE2\x85\xA0", "\xE2\x85\xB0", true},  // Ⅰ / ⅰ
      {"\xCF\x82", "\xCE\xA3", false},         // ς / Σ
      {"K", "\xE2\x84\xAA", false},            // K / Kelvin sign
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"a\xFF", "a\xFF", true},
      {"a\xFF", "A\xFF", true},
      {"a\xFF", "a\xFE", false},
      {"\xC3\xA9", "e", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    // Both orders are tried, since the comparison must be symmetric.
    EXPECT_EQ(EqualFoldWindowsName(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldWindowsName(c.b, c.a), c.equal) << c.b << " / " << c.a;
    // Names that compare equal must give the same key, or a lookup by key would miss a clash that
    // the comparison finds.
    if (c.equal) {
      EXPECT_EQ(FoldWindowsNameKey(c.a), FoldWindowsNameKey(c.b)) << c.a;
    }
  }
}

TEST(FoldWindowsNameKey, LowersWithinRangesAndKeepsInvalidBytes) {
  EXPECT_EQ(FoldWindowsNameKey("ReadMe.MD"), "readme.md");
  // The literal is split because a hex escape takes in all hex digits after it, and the C of COLE
  // is one.
  EXPECT_EQ(FoldWindowsNameKey("\xC3\x89"
                               "COLE"),
            "\xC3\xA9"
            "cole");
  EXPECT_EQ(FoldWindowsNameKey("A\xFF\xC3"), "a\xFF\xC3");
  // The Kelvin sign lies outside the ranges and stays; final sigma stays.
  EXPECT_EQ(FoldWindowsNameKey("\xE2\x84\xAA"), "\xE2\x84\xAA");
  EXPECT_EQ(FoldWindowsNameKey("\xCF\x82"), "\xCF\x82");
  EXPECT_EQ(FoldWindowsNameKey("Dir/Sub\\FILE"), "dir/sub\\file");
}

// What counts is whether the path climbs above its start: "a\..\b" does not, "a\..\..\b" does.
// COM0 is local here although IsWindowsReservedName reserves it, so the two checks can't replace
// each other.
TEST(IsLocalWindows, PlatformLocalityTest) {
  struct Case {
    const char* path;
    bool local;
  } cases[] = {
      {"a\\b", true},        {"a/b.txt", true}, {"a\\..\\b", true},    {"COM0", true},
      {".", true},           {"", false},       {"\\x", false},        {"/x", false},
      {"C:x", false},        {"a:b", false},    {"..\\secret", false}, {"a\\..\\..\\b", false},
      {"a\\NUL.txt", false}, {"con", false},    {"aux :x", false},     {"LPT\xC2\xB9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalWindows(c.path), c.local) << c.path;
}

TEST(MountPointReparseBuffer, Layout) {
  auto buf = MountPointReparseBuffer("C:\\t");
  ASSERT_TRUE(buf.ok());
  // Substitute "\??\C:\t" is 8 UTF-16 units (S=16), print "C:\t" 4 units (P=8).
  const std::string& b = *buf;
  // The 20 is 8 bytes of tag, length and reserved field, 8 of name offsets and lengths, and 4 for
  // two terminators: 44 in all.
  ASSERT_EQ(b.size(), 16u + 8u + 20u);
  // Reads a little-endian unit; without the unsigned char cast a high byte could be sign-extended.
  auto u16 = [&](size_t off) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[off])) |
           (static_cast<unsigned>(static_cast<unsigned char>(b[off + 1])) << 8);
  };
  EXPECT_EQ(u16(0) | (u16(2) << 16), 0xA0000003u);
  // The length leaves out the first 8 bytes: 44 - 8 = 36.
  EXPECT_EQ(u16(4), 16u + 8u + 12u);
  EXPECT_EQ(u16(6), 0u);
  EXPECT_EQ(u16(8), 0u);
  EXPECT_EQ(u16(10), 16u);
  // The print name starts after the 16 bytes of the substitute name and its 2-byte terminator;
  // neither stored length counts a terminator.
  EXPECT_EQ(u16(12), 18u);
  EXPECT_EQ(u16(14), 8u);
  EXPECT_EQ(u16(16), static_cast<unsigned>('\\'));
  EXPECT_EQ(u16(18), static_cast<unsigned>('?'));
  EXPECT_EQ(u16(16 + 16), 0u);  // terminator
  EXPECT_EQ(u16(18 + 16), static_cast<unsigned>('C'));
  EXPECT_EQ(u16(18 + 16 + 8), 0u);

  // Names beyond the reparse data limit fail before anything is opened.
  std::string long_target = "C:\\" + std::string(16400, 'x');
  auto too_long = MountPointReparseBuffer(long_target);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Message(), "junction target is too long: " + long_target);
  // Just inside the limit: S + P + 12 <= 65527.
  std::string fits = "C:\\" + std::string(16373, 'x');
  // The target has 16376 units, so P = 32752, S = 32760 and the sum is 65524. One more character
  // adds 2 bytes to each name, giving 65528, which is over.
  EXPECT_TRUE(MountPointReparseBuffer(fits).ok());
  EXPECT_FALSE(MountPointReparseBuffer(fits + "x").ok());
}

}  // namespace
}  // namespace zv::fsutil
