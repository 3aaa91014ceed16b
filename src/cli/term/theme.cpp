/*
 * Builds the Theme that views draw with from a set of Capabilities. NewTheme picks the light or
 * dark half of each palette pair it styles, fixes the colour depth, and combines the resulting
 * styles with the markers chosen by MarkersForCaps. DefaultTheme feeds it detected capabilities,
 * while NoColorTheme feeds it fixed ones. The palette and marker sets are built once and handed
 * out as constants or copies.
 */
#include "cli/term/theme.h"

namespace zv::term {

Palette NewPalette() {
  static const Palette p = [] {
    Palette v;
    // In each pair the first colour is for light backgrounds and the second for dark ones.
    v.Success = {"#059669", "#10B981"};
    v.Error = {"#DC2626", "#EF4444"};
    v.Warning = {"#D97706", "#F59E0B"};
    v.Info = {"#2563EB", "#3B82F6"};
    v.Muted = {"#6B7280", "#9CA3AF"};
    v.Accent = {"#7C3AED", "#8B5CF6"};
    v.Heading = {"#B45309", "#FDE68A"};
    v.Banner = {"#0E7490", "#67E8F9"};
    v.Code = {"#374151", "#D1D5DB"};
    v.Label = {"#6D28D9", "#C4B5FD"};
    v.Value = {"#111827", "#E5E7EB"};
    v.Path = {"#0F766E", "#5EEAD4"};
    v.Timestamp = {"#6B7280", "#9CA3AF"};
    v.Separator = {"#9CA3AF", "#4B5563"};
    return v;
  }();  // thread-safe one-time initialisation
  return p;
}

const MarkerSet& ASCIIMarkers() {
  static const MarkerSet m{"[OK]", "[!]", "[X]", "[i]"};
  return m;
}

const MarkerSet& UnicodeMarkers() {
  static const MarkerSet m{"\u2713", "\u26A0", "\u2717", "\u2139"};
  return m;
}

const MarkerSet& NerdFontMarkers() {
  static const MarkerSet m{"\uF00C", "\uF071", "\uF00D", "\uF05A"};
  return m;
}

// Markers follow colour as well as glyph support: with NO_COLOR set, even a Unicode terminal gets
// "[OK]" rather than a check mark.
MarkerSet MarkersForCaps(const Capabilities& caps) {
  if (caps.NoColor || caps.Profile == ColorProfile::NoColor || !caps.Unicode)
    return ASCIIMarkers();
  return caps.NerdFont ? NerdFontMarkers() : UnicodeMarkers();
}

std::string Styles::Marker(std::string_view kind) const {
  // A default-made Styles has no markers and falls back to ASCII. A partly filled set is used as
  // it is.
  const MarkerSet& set = marker_set_.empty() ? ASCIIMarkers() : marker_set_;
  if (kind == "ok") return OK.Render(set.OK);
  if (kind == "warn") return Warn.Render(set.Warn);
  if (kind == "fail") return Error.Render(set.Error);
  if (kind == "info") return Info.Render(set.Info);
  return "[?]";
}

Theme NewTheme(const Capabilities& caps) {
  // The NoColor flag overrides the profile, so styles made from base write no escape sequences
  // when either says no colour.
  const ColorProfile depth = caps.NoColor ? ColorProfile::NoColor : caps.Profile;
  const Palette pal = NewPalette();
  const bool dark = caps.IsDark;
  const Style base(depth);
  auto fg = [&](const AdaptiveColor& c) { return base.Foreground(c.For(dark)); };

  Theme t;
  // This assignment replaces the whole Styles part, including OK to Faint, so it must come before
  // those are filled in.
  static_cast<Styles&>(t) = Styles(caps.Profile, MarkersForCaps(caps));
  t.OK = fg(pal.Success);
  t.Warn = fg(pal.Warning);
  t.Error = fg(pal.Error).Bold();
  t.Info = fg(pal.Info);
  t.Bold = base.Bold();
  t.Faint = base.Faint();

  t.Heading = fg(pal.Heading).Bold();
  t.Section = fg(pal.Accent).Bold();
  t.Subhead = fg(pal.Muted).Faint();
  t.Muted = fg(pal.Muted).Faint();
  t.Accent = fg(pal.Accent);
  t.Code = fg(pal.Code).Faint();
  t.Arrow = fg(pal.Info);
  t.VBar = fg(pal.Muted);
  t.Label = fg(pal.Label);
  t.Value = fg(pal.Value);
  t.Path = fg(pal.Path);
  t.Timestamp = fg(pal.Timestamp);
  t.Separator = fg(pal.Separator);

  // The colour goes to the frame alone; text inside keeps whatever styling it brings. One space
  // separates it from the left and right edges.
  auto box = [&](const AdaptiveColor& c) {
    return base.WithBorder(RoundedBorder(), c.For(dark)).Padding(0, 1, 0, 1);
  };
  t.BoxOK = box(pal.Success);
  t.BoxWarn = box(pal.Warning);
  t.BoxErr = box(pal.Error);
  t.BoxInfo = box(pal.Info);

  t.Caps = caps;
  // The unresolved pairs travel with the theme, for colours such as Banner that have no style
  // above.
  t.Palette = pal;
  return t;
}

// Detection runs on each call, so a caller that needs one consistent look should keep the returned
// theme.
Theme DefaultTheme() { return DefaultTheme(ProcessProbe()); }

// Styles resolve their adaptive colours when they are made, so there is no
// process-wide background setting to update here.
Theme DefaultTheme(const Probe& probe) { return NewTheme(DetectCapabilities(probe)); }

Capabilities NoColorCapabilities() {
  Capabilities c;
  c.IsTTY = false;
  c.NoColor = true;
  c.Unicode = false;
  c.NerdFont = false;
  c.IsDark = true;
  c.Profile = ColorProfile::NoColor;
  c.Width = 80;
  return c;
}

// Skips detection, so the result is the same in any environment.
Theme NoColorTheme() { return NewTheme(NoColorCapabilities()); }

}  // namespace zv::term
