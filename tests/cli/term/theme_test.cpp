/*
 * Checks how capabilities become a theme: which marker set is chosen, which colour of a light and
 * dark pair is used, and which escapes each depth produces. NewTheme builds styles from a
 * Capabilities value, NoColorTheme uses fixed ones and DefaultTheme takes them from a Probe. The
 * colour tests look for escape parameters inside the rendered text, and the last tests cover the
 * colour and style helpers by themselves.
 */
#include "cli/term/theme.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::term {
namespace {

// NoColor follows the depth, so the two agree by default. Tests that need them to conflict set
// NoColor afterwards.
Capabilities TTYCaps(ColorProfile p, bool dark = true, bool unicode = true, bool nerd = false) {
  Capabilities c;
  c.IsTTY = true;
  c.NoColor = p == ColorProfile::NoColor;
  c.Unicode = unicode;
  c.NerdFont = nerd;
  c.IsDark = dark;
  c.Profile = p;
  c.Width = 100;
  return c;
}

bool HasEscape(const std::string& s) { return s.find('\x1b') != std::string::npos; }

TEST(MarkersForCaps, ChoosesTheSet) {
  // Colour is looked at first: without it the set is ASCII, even with Unicode and a nerd font.
  // Next, missing Unicode gives ASCII whatever the font flag says. Only then does the font flag
  // choose between the two richer sets.
  EXPECT_EQ(MarkersForCaps(TTYCaps(ColorProfile::TrueColor)), UnicodeMarkers());
  EXPECT_EQ(MarkersForCaps(TTYCaps(ColorProfile::TrueColor, true, true, true)), NerdFontMarkers());
  EXPECT_EQ(MarkersForCaps(TTYCaps(ColorProfile::ANSI16, true, false, true)), ASCIIMarkers());
  EXPECT_EQ(MarkersForCaps(TTYCaps(ColorProfile::NoColor, true, true, true)), ASCIIMarkers());
  Capabilities forced = TTYCaps(ColorProfile::TrueColor);
  // The flag alone is enough, though the depth still says TrueColor.
  forced.NoColor = true;
  EXPECT_EQ(MarkersForCaps(forced), ASCIIMarkers());
}

TEST(MarkerSets, Glyphs) {
  EXPECT_EQ(ASCIIMarkers(), (MarkerSet{"[OK]", "[!]", "[X]", "[i]"}));
  EXPECT_EQ(UnicodeMarkers(), (MarkerSet{"✓", "⚠", "✗", "ℹ"}));
  for (const std::string* g : {&NerdFontMarkers().OK, &NerdFontMarkers().Warn,
                               &NerdFontMarkers().Error, &NerdFontMarkers().Info})
    EXPECT_EQ(g->size(), 3u) << "a private-use code point is three bytes in UTF-8";
  // 0xF00C splits into the bits 1111, 000000 and 001100, which give the bytes EF, 80 and 8C.
  EXPECT_EQ(NerdFontMarkers().OK, "\xEF\x80\x8C");  // U+F00C
}

TEST(Marker, KindsOnTheNoColorTheme) {
  Theme t = NoColorTheme();
  EXPECT_EQ(t.Marker("ok"), "[OK]");
  EXPECT_EQ(t.Marker("warn"), "[!]");
  EXPECT_EQ(t.Marker("fail"), "[X]");
  EXPECT_EQ(t.Marker("info"), "[i]");
  EXPECT_EQ(t.Marker("error"), "[?]") << "the failure kind is named fail";
  EXPECT_TRUE(t.NoColor());
}

TEST(Marker, StyledOnAColourTheme) {
  Theme t = NewTheme(TTYCaps(ColorProfile::TrueColor));
  std::string ok = t.Marker("ok");
  // Glyph and colour are looked for separately, so the test does not depend on how the escape is
  // put around the glyph. In the colour, 0x10, 0xB9 and 0x81 are 16, 185 and 129.
  EXPECT_NE(ok.find("✓"), std::string::npos);
  // Success on a dark background is #10B981.
  EXPECT_NE(ok.find("38;2;16;185;129"), std::string::npos) << ok;
  // Failures are bold.
  std::string fail = t.Marker("fail");
  // Bold is parameter 1 and comes first; the semicolon shows that a colour follows in the same
  // escape.
  EXPECT_NE(fail.find("\x1b[1;"), std::string::npos) << fail;
  EXPECT_EQ(t.Marker("other"), "[?]");
  EXPECT_FALSE(t.NoColor());
}

TEST(Marker, EmptyMarkerSetFallsBackToASCII) {
  // A set with empty strings must not print nothing, as the state would then be lost from the
  // output.
  Styles s(ColorProfile::NoColor, MarkerSet{});
  EXPECT_EQ(s.Marker("ok"), "[OK]");
}

TEST(NewTheme, BackgroundPicksTheAdaptiveValue) {
  Theme light = NewTheme(TTYCaps(ColorProfile::TrueColor, /*dark=*/false));
  Theme dark = NewTheme(TTYCaps(ColorProfile::TrueColor, /*dark=*/true));
  // Path: light #0F766E, dark #5EEAD4.
  EXPECT_NE(light.Path.Render("p").find("38;2;15;118;110"), std::string::npos);
  // 0x5E, 0xEA and 0xD4 are 94, 234 and 212. Both themes have the same depth, so the background
  // alone explains the difference.
  EXPECT_NE(dark.Path.Render("p").find("38;2;94;234;212"), std::string::npos);
}

TEST(NewTheme, DepthShapesTheEscapes) {
  std::string c256 = NewTheme(TTYCaps(ColorProfile::ANSI256)).Error.Render("x");
  // The 256-colour form is 38;5;n. The 16-colour form has its own short parameters, so no "38;"
  // may appear there, and without colour the text comes back unchanged.
  EXPECT_NE(c256.find("38;5;"), std::string::npos) << c256;
  std::string c16 = NewTheme(TTYCaps(ColorProfile::ANSI16)).Error.Render("x");
  EXPECT_EQ(c16.find("38;"), std::string::npos) << c16;
  EXPECT_TRUE(HasEscape(c16));
  EXPECT_EQ(NewTheme(TTYCaps(ColorProfile::NoColor)).Error.Render("x"), "x");
}

TEST(NewTheme, NoColorWritesNoEscapeAnywhere) {
  Capabilities caps = TTYCaps(ColorProfile::TrueColor);
  caps.NoColor = true;  // NO_COLOR or ZV_COLOR=never on a true-colour terminal
  Theme t = NewTheme(caps);
  // The styles are listed by hand, so one added to Theme is covered only once it is added here.
  for (const Style* s : {&t.OK, &t.Warn, &t.Error, &t.Info, &t.Bold, &t.Faint, &t.Label, &t.Value,
                         &t.Path, &t.Timestamp, &t.Separator, &t.Heading, &t.Section, &t.Subhead,
                         &t.Muted, &t.Accent, &t.Code, &t.Arrow, &t.VBar, &t.BoxOK, &t.BoxWarn,
                         &t.BoxErr, &t.BoxInfo}) {
    EXPECT_FALSE(HasEscape(s->Render("text"))) << s->Render("text");
  }
  EXPECT_EQ(t.Marker("ok"), "[OK]");
}

TEST(NewTheme, BoxesAreRoundedWithOneSpaceInside) {
  Theme t = NoColorTheme();
  // The widest line, "there", takes 5 cells; with one space on each side the border needs 7
  // dashes, and "hi" is padded to 5 cells.
  EXPECT_EQ(t.BoxErr.Render("hi\nthere"),
            "╭───────╮\n"
            "│ hi    │\n"
            "│ there │\n"
            "╰───────╯");
  // Coloured borders keep the content width: escapes take no cells.
  Theme c = NewTheme(TTYCaps(ColorProfile::TrueColor));
  // The content already holds escapes. Counting them as cells would make the border wider than the
  // 4 cells that "ab" and its two spaces need.
  std::string box = c.BoxOK.Render(c.Bold.Render("ab"));
  EXPECT_EQ(StripANSI(box), "╭────╮\n│ ab │\n╰────╯");
}

TEST(NoColorTheme, Capabilities) {
  Theme t = NoColorTheme();
  EXPECT_FALSE(t.Caps.IsTTY);
  EXPECT_TRUE(t.Caps.NoColor);
  EXPECT_FALSE(t.Caps.Unicode);
  EXPECT_FALSE(t.Caps.NerdFont);
  EXPECT_TRUE(t.Caps.IsDark);
  EXPECT_EQ(t.Caps.Profile, ColorProfile::NoColor);
  EXPECT_EQ(t.Caps.Width, 80);
}

TEST(DefaultTheme, FollowsTheProbe) {
  Probe p;
  p.env = [](std::string_view name) {
    return name == "COLUMNS" ? std::string("500") : std::string();
  };
  p.is_tty = [](int) { return true; };
  // COLUMNS wins over this measured 90 and is then cut from 500 to 200.
  p.width = [](int) { return 90; };
  p.supports_ansi = [](int) { return true; };
  Theme t = DefaultTheme(p);
  EXPECT_EQ(t.Caps.Width, 200) << "the default theme keeps the clamped width";
  // No TERM is given, so the depth comes from the floor for interactive terminals.
  EXPECT_EQ(t.Caps.Profile, ColorProfile::ANSI16);
  EXPECT_EQ(t.Marker("ok").find("[OK]"), std::string::npos);
}

TEST(NewPalette, SharedValues) {
  Palette a = NewPalette();
  EXPECT_EQ(a.Error.Light, "#DC2626");
  EXPECT_EQ(a.Separator.Dark, "#4B5563");
  a.Error.Light = "#000000";  // a copy: the process palette does not change
  EXPECT_EQ(NewPalette().Error.Light, "#DC2626");
}

TEST(Style, NearestColours) {
  // The colour cube starts at index 16 and pure red is 16 + 36 * 5 = 196. Black is therefore 16,
  // not the system colour 0.
  EXPECT_EQ(NearestANSI256(0xff0000), 196);
  EXPECT_EQ(NearestANSI256(0x000000), 16);
  // The grey ramp starts at 232 with level 8 and rises by 10: (128 - 8) / 10 = 12, so 0x808080 is
  // exactly 244.
  EXPECT_EQ(NearestANSI256(0x808080), 244);
  EXPECT_EQ(NearestANSI16(0xEF4444), 9);
  EXPECT_EQ(NearestANSI16(0x000000), 0);
  // Indexes from 8 up use the bright parameters from 90, so 9 becomes 91.
  EXPECT_EQ(ForegroundParams(0xEF4444, ColorProfile::ANSI16), "91");
  EXPECT_EQ(ForegroundParams(0x10B981, ColorProfile::NoColor), "");
}

TEST(Style, HexParsing) {
  uint32_t v = 0;
  EXPECT_TRUE(ParseHexColor("#10B981", &v));
  EXPECT_EQ(v, 0x10B981u);
  // The leading # is optional, but there must be exactly six hex digits.
  EXPECT_TRUE(ParseHexColor("abcdef", &v));
  EXPECT_FALSE(ParseHexColor("#12345", &v));
  EXPECT_FALSE(ParseHexColor("#12345g", &v));
  // A bad colour leaves the style without a foreground and does not fail.
  EXPECT_FALSE(Style(ColorProfile::TrueColor).Foreground("nope").HasForeground());
}

TEST(Style, RendersLineByLine) {
  Style s = Style(ColorProfile::TrueColor).Bold();
  // Each line is opened and reset by itself with the line feed outside, so a box or a cut between
  // lines does not carry a style over.
  EXPECT_EQ(s.Render("a\nb"), "\x1b[1ma\x1b[0m\n\x1b[1mb\x1b[0m");
  EXPECT_EQ(s.Render(""), "");
  // The é takes two bytes but one cell, so six bytes of text and the escapes count as 5.
  EXPECT_EQ(VisibleWidth(s.Render("héllo")), 5u);
}

}  // namespace
}  // namespace zv::term
