// A small terminal styling toolkit: text attributes, 24-bit colours written
// at the colour depth of the terminal, and bordered boxes.
//
// A Style is a value. Its colours are fixed when it is made (an adaptive
// colour is resolved against the background before it reaches a Style), and
// Render writes the escape sequences of its colour depth; at the no-colour
// depth it writes none at all, only the text and any border characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::term {

// Colour depth of a terminal.
enum class ColorProfile : int {
  TrueColor = 0,  // 24-bit colours
  ANSI256 = 1,    // nearest of the 256-colour set
  ANSI16 = 2,     // nearest of the 16 basic colours
  NoColor = 3,    // no escape sequence at all
};

// A colour for light and for dark backgrounds, each "#RRGGBB".
struct AdaptiveColor {
  std::string Light;
  std::string Dark;
  const std::string& For(bool dark) const { return dark ? Dark : Light; }
};

struct Border {
  std::string Top, Bottom, Left, Right;
  std::string TopLeft, TopRight, BottomLeft, BottomRight;
  std::string MiddleLeft, MiddleRight, Middle, MiddleTop, MiddleBottom;
};

// "─" and "│" with rounded corners.
const Border& RoundedBorder();

class Style {
 public:
  Style() = default;
  explicit Style(ColorProfile profile) : profile_(profile) {}

  // Builders; each returns a changed copy.
  Style Bold(bool on = true) const;
  Style Faint(bool on = true) const;
  // "#RRGGBB"; an empty or malformed colour means none.
  Style Foreground(std::string_view hex) const;
  // Draws a border on all four sides in the given colour ("" for none).
  Style WithBorder(const Border& border, std::string_view hex) const;
  Style Padding(int top, int right, int bottom, int left) const;

  bool IsBold() const { return bold_; }
  bool IsFaint() const { return faint_; }
  bool HasForeground() const { return has_fg_; }
  uint32_t ForegroundRGB() const { return fg_; }
  bool HasBorder() const { return has_border_; }
  const Border& BorderChars() const { return border_; }
  bool HasBorderColor() const { return has_border_fg_; }
  uint32_t BorderRGB() const { return border_fg_; }
  ColorProfile Profile() const { return profile_; }

  // The text styled line by line; framed when the style has a border.
  std::string Render(std::string_view text) const;

 private:
  std::string Open() const;  // the SGR sequence of this style's text, "" if none

  ColorProfile profile_ = ColorProfile::NoColor;
  bool bold_ = false;
  bool faint_ = false;
  bool has_fg_ = false;
  uint32_t fg_ = 0;
  bool has_border_ = false;
  Border border_;
  bool has_border_fg_ = false;
  uint32_t border_fg_ = 0;
  int pad_top_ = 0, pad_right_ = 0, pad_bottom_ = 0, pad_left_ = 0;
};

// Parses "#RRGGBB" (the number sign optional); false when malformed.
bool ParseHexColor(std::string_view hex, uint32_t* rgb);
// Index of the nearest colour of the xterm 256-colour set (16 to 255).
int NearestANSI256(uint32_t rgb);
// Index 0 to 15 of the nearest of the 16 basic colours.
int NearestANSI16(uint32_t rgb);
// The SGR parameters of a foreground colour at a depth ("" at NoColor).
std::string ForegroundParams(uint32_t rgb, ColorProfile profile);

// The length of the CSI escape sequence ("\x1b[" ... final byte) that starts
// s, or 0 when s does not start with one.
size_t EscapeSequenceLength(std::string_view s);
// Text without its CSI escape sequences.
std::string StripANSI(std::string_view s);
// Display width in terminal cells, escape sequences counting none.
size_t VisibleWidth(std::string_view s);

}  // namespace zv::term
