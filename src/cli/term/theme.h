// The fixed colour palette, the status markers, and the Theme every pretty
// view draws with.
#pragma once

#include <string>
#include <string_view>

#include "cli/term/capabilities.h"
#include "cli/term/style.h"

namespace zv::term {

struct Palette {
  AdaptiveColor Success, Error, Warning, Info, Muted, Accent, Heading, Banner, Code, Label,
      Value, Path, Timestamp, Separator;
};

// The palette; built once per process, each call returns a copy.
Palette NewPalette();

struct MarkerSet {
  std::string OK, Warn, Error, Info;
  bool empty() const { return OK.empty() && Warn.empty() && Error.empty() && Info.empty(); }
  bool operator==(const MarkerSet&) const = default;
};

const MarkerSet& ASCIIMarkers();     // "[OK]" "[!]" "[X]" "[i]"
const MarkerSet& UnicodeMarkers();   // ✓ ⚠ ✗ ℹ
const MarkerSet& NerdFontMarkers();  // Nerd Font check, warning, cross, information

// ASCII without colour or Unicode; else Nerd Font when available; else Unicode.
MarkerSet MarkersForCaps(const Capabilities& caps);

// The base styles with the status markers.
class Styles {
 public:
  term::Style OK, Warn, Error, Info, Bold, Faint;

  Styles() = default;
  Styles(ColorProfile profile, MarkerSet markers)
      : profile_(profile), marker_set_(std::move(markers)) {}

  // The marker of a kind in its style: "ok", "warn", "fail" or "info".
  // Any other kind gives "[?]" unstyled.
  std::string Marker(std::string_view kind) const;
  // The styles write no escape sequences.
  bool NoColor() const { return profile_ == ColorProfile::NoColor; }
  ColorProfile Profile() const { return profile_; }
  const MarkerSet& Markers() const { return marker_set_; }

 private:
  ColorProfile profile_ = ColorProfile::NoColor;
  MarkerSet marker_set_;
};

// Everything a pretty view draws with. A value: copying copies every style.
struct Theme : Styles {
  Capabilities Caps;
  term::Palette Palette;
  term::Style Label, Value, Path, Timestamp, Separator, Heading, Section, Subhead, Muted, Accent,
      Code, Arrow, VBar;
  term::Style BoxOK, BoxWarn, BoxErr, BoxInfo;
};

Theme NewTheme(const Capabilities& caps);
// The theme for this process's detected capabilities.
Theme DefaultTheme();
Theme DefaultTheme(const Probe& probe);
// No terminal, no colour, ASCII markers, dark background, width 80.
Capabilities NoColorCapabilities();
Theme NoColorTheme();

}  // namespace zv::term
