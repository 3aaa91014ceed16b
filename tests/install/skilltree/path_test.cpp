/*
 * Pins the rules a path in a skill tree must meet, along with the exact message of each refusal.
 * CheckPathRules judges the whole path and then its segments, CheckNFC judges normalisation alone,
 * ValidatePath applies both, and ValidateSegment judges one name without the NFC test. The smaller
 * predicates behind them, for device names, short names and characters, get their own lists of
 * accepted and refused values. The last two tests cover noise, first by path alone and then by
 * path together with entry kind.
 */
#include "install/skilltree/path.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>
#include <vector>

namespace zv::skilltree {
namespace {

// A Status converts to true when it holds an error, so an empty string stands for a pass
// throughout these tests.
std::string Msg(const Status& s) { return s ? s.Message() : ""; }

// The Unicode data every rule of this package was written against; an
// upgrade of the library changes categories and foldings and must be looked at.
TEST(UnicodeDataTest, LibraryCarriesUnicode15) {
  // Which code points count as unassigned depends on this version. With newer data U+1C89 would be
  // assigned, and its case in the table below would no longer fail for that reason.
  EXPECT_STREQ(utf8proc_unicode_version(), "15.0.0");
}

TEST(PathRulesTest, Table) {
  const std::string seg255(255, 'a');
  // Exactly at the limit: 255 + 1 + 254 + 2 = 512 bytes, with no segment over 255. Adding one y to
  // the short last segment gives 513 bytes, so only the path length can be at fault.
  const std::string p512 = seg255 + "/" + std::string(254, 'b') + "/x";
  std::string segs32, segs33;
  for (int i = 0; i < 32; ++i) segs32 += (i ? "/s" : "s");
  // The 33rd segment is itself a reserved name, which shows that the segment count is tested
  // before the segments are looked at.
  segs33 = segs32 + "/CON";

  struct Case {
    std::string path;
    std::string want;  // "" when the path passes
  };
  std::vector<Case> cases = {
      {"", "tree.unsafe_path: path is empty"},
      {"a\xFF", "tree.unsafe_path: \"a\\xff\": path is not valid UTF-8"},
      {"\xC0\x80", "tree.unsafe_path: \"\\xc0\\x80\": path is not valid UTF-8"},
      {"\xED\xA0\x80", "tree.unsafe_path: \"\\xed\\xa0\\x80\": path is not valid UTF-8"},
      {p512, ""},
      {p512 + "y", "tree.unsafe_path: \"" + p512 + "y\": path exceeds 512 bytes"},
      {segs32, ""},
      {segs33, "tree.unsafe_path: \"" + segs33 + "\": path exceeds 32 segments"},
      {"/abs",
       "tree.unsafe_path: \"/abs\": segment \"\" is empty (absolute path or repeated separator)"},
      {"dir/",
       "tree.unsafe_path: \"dir/\": segment \"\" is empty (absolute path or repeated separator)"},
      {"a//b",
       "tree.unsafe_path: \"a//b\": segment \"\" is empty (absolute path or repeated separator)"},
      {"a/./b", "tree.unsafe_path: \"a/./b\": segment \".\" is a relative directory reference"},
      {"a/../b", "tree.unsafe_path: \"a/../b\": segment \"..\" is a relative directory reference"},
      {"...", "tree.unsafe_path: \"...\": segment \"...\" ends with a space or dot"},
      {seg255, ""},
      {seg255 + "b",
       "tree.unsafe_path: \"" + seg255 + "b\": segment \"" + seg255 + "b\" exceeds 255 bytes"},
      {".zv-tmp.x",
       "tree.unsafe_path: \".zv-tmp.x\": segment \".zv-tmp.x\" starts with the "
       "reserved temporary-file prefix .zv-tmp."},
      {".ZV-TMP.x", ""},
      {".zv-tmp", ""},
      {"a:b",
       "tree.unsafe_path: \"a:b\": segment \"a:b\" contains a forbidden, control, format "
       "or unassigned character"},
      {"a\tb",
       "tree.unsafe_path: \"a\\tb\": segment \"a\\tb\" contains a forbidden, control, "
       "format or unassigned character"},
      {"a\\b",
       "tree.unsafe_path: \"a\\\\b\": segment \"a\\\\b\" contains a forbidden, control, "
       "format or unassigned character"},
      {"zero\xE2\x80\x8Bwidth",
       "tree.unsafe_path: \"zero\\u200bwidth\": segment "
       "\"zero\\u200bwidth\" contains a forbidden, control, format or "
       "unassigned character"},
      {"c1\xC2\x85",
       "tree.unsafe_path: \"c1\\u0085\": segment \"c1\\u0085\" contains a "
       "forbidden, control, format or unassigned character"},
      {"bom\xEF\xBB\xBF",
       "tree.unsafe_path: \"bom\\ufeff\": segment \"bom\\ufeff\" contains a "
       "forbidden, control, format or unassigned character"},
      // U+0378 is unassigned; U+FDD0 a noncharacter; U+1C89 was first assigned after 15.0.
      {"x\xCD\xB8",
       "tree.unsafe_path: \"x\\u0378\": segment \"x\\u0378\" contains a forbidden, "
       "control, format or unassigned character"},
      {"\xEF\xB7\x90",
       "tree.unsafe_path: \"\\ufdd0\": segment \"\\ufdd0\" contains a forbidden, "
       "control, format or unassigned character"},
      {"\xE1\xB2\x89",
       "tree.unsafe_path: \"\\u1c89\": segment \"\\u1c89\" contains a forbidden, "
       "control, format or unassigned character"},
      {"private\xEE\x80\x80use", ""},
      {"no\xC2\xA0"
       "break",
       ""},
      {"line\xE2\x80\xA8sep", ""},
      {"has space", ""},
      {"trailing ",
       "tree.unsafe_path: \"trailing \": segment \"trailing \" ends with a space or dot"},
      {"CON ", "tree.unsafe_path: \"CON \": segment \"CON \" ends with a space or dot"},
      {"CON", "tree.unsafe_path: \"CON\": segment \"CON\" is a Windows reserved device name"},
      {"docs/con.txt",
       "tree.unsafe_path: \"docs/con.txt\": segment \"con.txt\" is a Windows "
       "reserved device name"},
      {"COM10", ""},
      {"PROGRA~1",
       "tree.unsafe_path: \"PROGRA~1\": segment \"PROGRA~1\" is shaped like an 8.3 "
       "short name"},
      {"a:b/CON",
       "tree.unsafe_path: \"a:b/CON\": segment \"a:b\" contains a forbidden, control, "
       "format or unassigned character"},
      {"SKILL.md", ""},
      {"scripts/run.sh", ""},
      {"cafe\xCC\x81", ""},  // decomposed: passes the path rules, not NFC
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(CheckPathRules(c.path)), c.want) << c.path;
}

// The composed and decomposed spellings of the same word look alike but differ in bytes. The
// refusal prints the path as it stands, without escaping the combining accent.
TEST(PathRulesTest, NFC) {
  EXPECT_EQ(Msg(CheckNFC("caf\xC3\xA9")), "");
  EXPECT_EQ(Msg(CheckNFC("cafe\xCC\x81")),
            "tree.non_nfc_path: \"cafe\xCC\x81\": path is not in Unicode NFC");
  // The decomposed name passes the path rules in the table above, so this failure can only come
  // from the NFC step of ValidatePath.
  EXPECT_EQ(Msg(ValidatePath("d/cafe\xCC\x81")),
            "tree.non_nfc_path: \"d/cafe\xCC\x81\": path is not in Unicode NFC");
  EXPECT_EQ(Msg(ValidatePath("d/caf\xC3\xA9")), "");
  EXPECT_EQ(Msg(ValidateSegment("cafe\xCC\x81")), "");
  EXPECT_EQ(Msg(ValidatePath("a//b")),
            "tree.unsafe_path: \"a//b\": segment \"\" is empty (absolute path or repeated "
            "separator)");
  // Hangul: precomposed is NFC, conjoining jamo are not.
  EXPECT_EQ(Msg(CheckNFC("\xEA\xB0\x80")), "");
  // U+1100 and U+1161 compose to U+AC00, the syllable on the line before, so the pair is not in
  // NFC.
  EXPECT_NE(Msg(CheckNFC("\xE1\x84\x80\xE1\x85\xA1")), "");
}

TEST(PathRulesTest, ValidateSegment) {
  struct Case {
    std::string seg;
    std::string want;
  };
  // A slash is an error here, where CheckPathRules would split on it. The empty segment is the one
  // case whose message has no quoted name before the word segment.
  std::vector<Case> cases = {
      {"ok.md", ""},
      {"\xFF", "tree.unsafe_path: \"\\xff\": segment is not valid UTF-8"},
      {"a/b", "tree.unsafe_path: \"a/b\": segment \"a/b\" contains a separator"},
      {"/", "tree.unsafe_path: \"/\": segment \"/\" contains a separator"},
      {"", "tree.unsafe_path: segment \"\" is empty (absolute path or repeated separator)"},
      {"..", "tree.unsafe_path: \"..\": segment \"..\" is a relative directory reference"},
      {"aux.log",
       "tree.unsafe_path: \"aux.log\": segment \"aux.log\" is a Windows reserved "
       "device name"},
      {"cafe\xCC\x81", ""},  // no NFC test for a single segment
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(ValidateSegment(c.seg)), c.want) << c.seg;
}

TEST(PathRulesTest, WindowsReservedNames) {
  // The comparison ignores case and uses the part before the first dot, with trailing spaces
  // dropped: "con .md" is judged as "con". After COM and LPT a superscript one, two or three
  // counts like a digit, and so does 0.
  for (std::string n : {"con", "Con.txt", "con .md", "CONOUT$.log", "conin$", "lpt9", "COM0", "nul",
                        "PRN", "aux", "COM\xC2\xB9", "lpt\xC2\xB2.txt", "COM\xC2\xB3  .x"})
    EXPECT_TRUE(IsWindowsReservedName(n)) << n;
  // Near misses: two digits, no digit, an acute accent or a superscript nine after COM, and
  // ".con", where nothing stands before the first dot.
  for (std::string n : {"conx", "COM10", ".con", "COM", "LPT", "com\xC2\xB4", "CON_", "xcon",
                        "COM\xE2\x81\xB9", ""})
    EXPECT_FALSE(IsWindowsReservedName(n)) << n;
}

TEST(PathRulesTest, ShortNameShapes) {
  // What counts is a tilde followed by a digit in the part before the dot. The digit need not come
  // last, as in "A~9B", and the extension plays no part, as in "x~0.long~name".
  for (std::string s : {"PROGRA~1", "NAME~1.TXT", "~1", "A~9B", "x~0.long~name"})
    EXPECT_TRUE(IsShortNameShaped(s)) << s;
  // "LONGNAME~1" has ten characters before any dot, too many for an 8.3 base name, while
  // "PROGRA~1" has exactly eight. In "name.~1" the tilde lies in the extension.
  for (std::string s : {"LONGNAME~1", "a~b1", "a~", "name.~1", "~", "tilde~x"})
    EXPECT_FALSE(IsShortNameShaped(s)) << s;
}

TEST(PathRulesTest, ForbiddenCharacters) {
  // Covers the punctuation Windows forbids, C0 and C1 controls, format characters such as the
  // zero-width joiner and direction overrides, and noncharacters from the first, second and last
  // planes.
  for (char32_t c : {U'\\',
                     U':',
                     U'<',
                     U'>',
                     U'"',
                     U'|',
                     U'?',
                     U'*',
                     U'\0',
                     U'\n',
                     U'\x1f',
                     U'\x7f',
                     char32_t(0x9f),
                     char32_t(0xAD),
                     char32_t(0x200D),
                     char32_t(0x202E),
                     char32_t(0x2066),
                     char32_t(0xFEFF),
                     char32_t(0xE0001),
                     char32_t(0xE007F),
                     char32_t(0xFFFE),
                     char32_t(0x10FFFF),
                     char32_t(0x1FFFE),
                     char32_t(0xFDEF)})
    EXPECT_TRUE(ForbiddenRune(c)) << std::hex << uint32_t(c);
  // No-break space, the line and paragraph separators and private-use characters are allowed. A
  // space or dot is fine as a character, since only its place at the end of a segment is refused.
  for (char32_t c :
       {U'a', U' ', U'.', U'~', U'$', char32_t(0xA0), char32_t(0x2028), char32_t(0x2029),
        char32_t(0xE000), char32_t(0xF0000), char32_t(0xE9), char32_t(0x1F600), char32_t(0x4E2D)})
    EXPECT_FALSE(ForbiddenRune(c)) << std::hex << uint32_t(c);
  // Being assigned does not make a code point usable in a path: an encoded U+D800 already fails
  // the UTF-8 test in the table above.
  EXPECT_TRUE(IsAssigned(0xD800));  // surrogates are a category of their own
  EXPECT_FALSE(IsAssigned(0x0378));
}

TEST(NoiseTest, IsNoise) {
  // Directory names such as .git make noise of what lies beneath them, at any depth. File names
  // such as .DS_Store match as the last segment.
  for (std::string p : {".git/config", "x/__pycache__/m.pyc", ".DS_Store", "docs/Thumbs.db",
                        "a/.svn/b/c", ".hg/x", "p/.pytest_cache/v", "desktop.ini"})
    EXPECT_TRUE(IsNoise(p)) << p;
  // Matching is exact and case-sensitive. A path that ends in .git is not noise here, because the
  // path alone does not tell whether it names a directory.
  for (std::string p : {"docs/thumbs.db", "src/.git", ".github/workflow.yml", ".git", "DS_Store",
                        "a/.GIT/x", "x.DS_Store"})
    EXPECT_FALSE(IsNoise(p)) << p;
}

TEST(NoiseTest, IsNoiseEntry) {
  struct Case {
    std::string path;
    EntryKind kind;
    bool want;
  };
  // The kind settles what the path leaves open. A last segment of .git is noise for a directory or
  // symlink but not for a regular file, and .hg is not noise for a hard link. Names such as
  // .DS_Store work the other way round: they are noise for files and links but not for a
  // directory. Anything below .git or __pycache__ is noise by its path, whether a file or another
  // kind.
  std::vector<Case> cases = {
      {".git/", KindDir, true},
      {".git", KindDir, true},
      {"a/.git", KindDir, true},
      {".git", KindSymlink, true},
      {"Thumbs.db", KindSymlink, true},
      {".git", KindFile, false},
      {".git/x", KindFile, true},
      {"a/__pycache__/x/y", KindOther, true},
      {".DS_Store", KindFile, true},
      {".DS_Store", KindDir, false},
      {"desktop.ini", KindHardLink, true},
      {".hg", KindHardLink, false},
      {"docs", KindDir, false},
      {"x/.DS_Store/", KindDir, false},
  };
  for (const auto& c : cases) {
    // Only Path and Kind are set, so the answer rests on those two while the other members keep
    // their defaults.
    Entry e;
    e.Path = c.path;
    e.Kind = c.kind;
    EXPECT_EQ(IsNoiseEntry(e), c.want) << c.path << " kind " << int(c.kind);
  }
}

}  // namespace
}  // namespace zv::skilltree
