/*
 * Turns resolved version data into table rows and prints them as JSON, plain text or themed text.
 * Rows flattens the binary, the kits and the skills, in that order, into VersionRow values whose
 * blanks mostly read "unknown". ToPlain and ToPretty hand those rows and the footer to
 * VersionsRenderer, differing only in the theme, while ToJSON encodes Out directly. Status picks
 * the marker and StatusLabel picks the words beside it, each by its own rules.
 */
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cliui/widgets.h"
#include "cli/render/envelope.h"
#include "commands/versionscmd/versionscmd.h"
#include "state/binaryupdate/channel.h"

namespace zv::versionscmd {

namespace {

// A blank test only: "  " becomes "unknown", but " 1.2 " comes back untrimmed. The result is a
// copy, so callers may pass a view of a temporary.
std::string OrUnknown(std::string_view v) {
  return strutil::TrimSpace(v).empty() ? "unknown" : std::string(v);
}
std::string OptOrUnknown(const versions::Opt& v) { return OrUnknown(v.value_or("")); }

// Without a finished check the version state proves nothing, so both firm answers need "checked";
// "ahead" falls through to "info".
std::string BinaryStatus(const versions::BinaryInfo& b) {
  if (b.CheckState == "checked" && b.VersionState == "current") return "ok";
  if (b.CheckState == "checked" && b.VersionState == "update_available") return "warn";
  return "info";
}

// The order of tests decides the result. Local damage warns even when no check ran, and a checked
// kit that is "current" but "requires_upgrade" still gives "warn", because compatibility is tested
// before the version state.
std::string KitStatus(const versions::KitInfo& k) {
  if (k.Health == "modified" || k.Health == "incomplete") return "warn";
  if (k.CheckState != "checked") return "info";
  if (k.Compatibility == "requires_upgrade") return "warn";
  if (k.VersionState == "current") return "ok";
  if (k.VersionState == "update_available") return "warn";
  return "info";
}

}  // namespace

// Speaks up only when the installed build is ahead because the user's own preference names another
// channel. With a beta build and Channel "stable", {0} is beta and {1} is stable, so the suggested
// command sets updates.channel to beta.
std::string BinaryChannelNote(const versions::BinaryInfo& b) {
  if (b.VersionState != "ahead" || b.Channel.empty() || b.ChannelSource != "preference")
    return "";
  const std::string build = binaryupdate::BinaryReleaseChannel(b.Version);
  if (build.empty() || build == b.Channel) return "";
  return fmt::format(
      "this {0} build is newer than the latest {1} release; updates.channel is {1}, `zv config "
      "prefs set updates.channel {0}` follows the {0} channel",
      build, b.Channel);
}

// First match wins: damage, then an unfinished check, then the version state. Compatibility
// supplies the label only when the version state is empty.
std::string StatusLabel(const VersionRow& r) {
  if (r.Health == "modified" || r.Health == "incomplete") return r.Health;
  if (!r.CheckState.empty() && r.CheckState != "checked") return r.CheckState;
  if (!r.VersionState.empty()) return r.VersionState;
  if (r.Compatibility == "requires_upgrade") return "requires_upgrade";
  return "unknown";
}

std::vector<VersionRow> VersionsVM::Rows() const {
  std::vector<VersionRow> out;
  const versions::BinaryInfo& b = Out.Binary;
  VersionRow br;
  br.Type = "cli";
  br.Name = "zv";
  br.Source = "unknown";
  br.Installed = OrUnknown(b.Version);
  br.Available = OrUnknown(b.Latest);
  br.Health = "unknown";
  br.CheckState = b.CheckState;
  br.VersionState = b.VersionState;
  br.Channel = b.Channel;
  br.ChannelSource = b.ChannelSource;
  br.Note = BinaryChannelNote(b);
  br.Status = BinaryStatus(b);
  out.push_back(std::move(br));
  for (const versions::KitInfo& k : Out.Kits) {
    VersionRow r;
    r.Type = "kit";
    r.Name = fmt::format("{} {}/{}/{}", k.Kit, k.Runtime, k.Scope, k.DeliveryMode);
    r.Source = OptOrUnknown(k.SourceVersion);
    r.Installed = OptOrUnknown(k.RegistryVersion);
    r.Available = OptOrUnknown(k.AvailableVersion);
    r.Health = OrUnknown(k.Health);
    r.CheckState = k.CheckState;
    r.VersionState = k.VersionState;
    r.Compatibility = k.Compatibility;
    r.Channel = OptOrUnknown(k.Channel);
    r.ChannelSource = OptOrUnknown(k.ChannelSource);
    r.Destination = OrUnknown(k.Destination);
    r.Status = KitStatus(k);
    out.push_back(std::move(r));
  }
  for (const versions::SkillInfo& s : Out.Skills) {
    VersionRow r;
    r.Type = "skill";
    r.Name = s.Kit + "/" + s.Name;
    r.Source = OrUnknown(s.Version);
    // Skills carry just a version of their own, so the other columns are fixed, and "not_checked"
    // becomes their status label.
    r.Installed = "unknown";
    r.Available = "unknown";
    r.Health = "unknown";
    r.CheckState = "not_checked";
    r.VersionState = "unknown";
    r.Status = "info";
    out.push_back(std::move(r));
  }
  return out;
}

// Builds the rows again to count them. The binary has a row too, so 2 kits and 3 skills give 6
// items.
std::string VersionsVM::Footer() const {
  return fmt::format("{} items resolved - zv version {} - registry {}", Rows().size(),
                     OrUnknown(Out.Binary.Version), OrUnknown(Out.Registry.CheckState));
}

Result<json::Value> VersionsVM::ToJSON() const {
  return render::WrapJSON("versions", Out.ToJSON()).ToValue();
}

Error VersionsVM::ToPlain(io::Writer& out) const {
  return out.Write(VersionsRenderer{term::NoColorTheme()}.Render(Rows(), Footer()));
}

Error VersionsVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return out.Write(VersionsRenderer{theme}.Render(Rows(), Footer()));
}

// Width 99 is narrow and 100 is wide. Output that is no terminal, or reports width 0, gets the
// full table.
bool VersionsRenderer::Narrow() const {
  return Theme.Caps.IsTTY && Theme.Caps.Width > 0 && Theme.Caps.Width <= 99;
}

// A status outside the three known kinds falls back to the info marker.
std::string VersionsRenderer::StatusText(const VersionRow& r) const {
  const std::string kind = r.Status == "ok" || r.Status == "warn" || r.Status == "fail"
                               ? r.Status
                               : std::string("info");
  return Theme.Marker(kind) + " " + StatusLabel(r);
}

std::vector<std::string> VersionsRenderer::DetailLines(const VersionRow& r) const {
  std::vector<std::string> out;
  auto line = [&](std::string_view label, std::string_view value) {
    out.push_back(Theme.Muted.Render(label) + " " + OrUnknown(value));
  };
  if (!r.Destination.empty()) line("destination", r.Destination);
  // The narrow table drops the installed and available columns, so their values move down here.
  if (Narrow()) {
    line("source", r.Source);
    line("installed", r.Installed);
    line("available", r.Available);
  }
  if (r.Type == "cli" || r.Type == "kit") {
    line("check", r.CheckState);
    line("version", r.VersionState);
  }
  if (r.Type == "kit") line("compatibility", r.Compatibility);
  // Rows fills both channel fields of a kit with at least "unknown", so this condition filters
  // only the cli row.
  if ((r.Type == "cli" || r.Type == "kit") && (!r.Channel.empty() || !r.ChannelSource.empty())) {
    line("channel", r.Channel);
    line("channel_source", r.ChannelSource);
  }
  if (!r.Note.empty()) line("note", r.Note);
  return out;
}

std::string VersionsRenderer::Render(const std::vector<VersionRow>& rows,
                                     const std::string& footer) const {
  const bool narrow = Narrow();
  std::vector<cliui::Column> cols = {{"TYPE"}, {"NAME", cliui::ValueAccent, true}, {"SOURCE"}};
  if (!narrow) {
    cols.push_back({"INSTALLED"});
    cols.push_back({"AVAILABLE"});
  }
  cols.push_back({"HEALTH"});
  cols.push_back({"STATUS"});
  std::vector<std::vector<std::string>> cells;
  for (const VersionRow& r : rows) {
    std::vector<std::string> c = {r.Type, r.Name, OrUnknown(r.Source)};
    // Cells must follow the same narrow test and order as the headings above, or values land under
    // the wrong column.
    if (!narrow) {
      c.push_back(OrUnknown(r.Installed));
      c.push_back(OrUnknown(r.Available));
    }
    c.push_back(OrUnknown(r.Health));
    c.push_back(StatusText(r));
    cells.push_back(std::move(c));
  }
  std::string out = cliui::Header("Versions", Theme);
  out += cliui::Table(cols, cells, Theme);
  out += "\n";
  for (const VersionRow& r : rows) {
    const std::vector<std::string> lines = DetailLines(r);
    // On a wide terminal a skill row has no details, so its name is not repeated below the table.
    if (lines.empty()) continue;
    out += "\n" + Theme.Muted.Render(r.Name) + "\n";
    for (const std::string& l : lines) out += "  " + l + "\n";
  }
  out += "\n" + Theme.Muted.Render(footer) + "\n";
  return out;
}

}  // namespace zv::versionscmd
