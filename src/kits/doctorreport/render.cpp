/*
 * Turns a DoctorResult into the terminal report in two stages. DoctorRenderModel first sorts the
 * results into groups, shortens their texts and settles the counts, with no knowledge of the
 * theme. RenderReport then lays that model out as text, measuring the name and message columns
 * across the whole model so that rows line up from group to group. Widths are taken with colour
 * sequences removed, since cells are padded after they are styled. ReportEnvelope bypasses the
 * model and wraps the result's own JSON.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strutil/strutil.h"
#include "cli/cliui/widgets.h"
#include "cli/render/envelope.h"
#include "kits/doctorreport/doctorreport.h"

namespace zv::doctorreport {

namespace {

// Measures what the terminal shows: colour sequences are stripped first, so a styled cell and its
// plain text have the same width.
int Width(std::string_view s) { return static_cast<int>(strutil::DisplayWidth(StripANSIText(std::string(s)))); }

// Pads on the right and does not cut: text wider than the column comes back whole. The max with 0
// matters, since a negative count cast to size_t would ask for a huge string.
std::string Fill(std::string_view text, int width) {
  const int w = Width(text);
  return std::string(text) + std::string(static_cast<size_t>(std::max(0, width - w)), ' ');
}

// Sets aside four columns of the terminal: a width of 100 gives 96, and an unknown width (0) gives
// 76, as for 80 columns. Very narrow terminals are held at 10, so a width of 12 gives 10 rather
// than 8.
int InnerWidth(const term::Theme& theme) {
  const int w = theme.Caps.Width > 0 ? theme.Caps.Width - 4 : 76;
  return std::max(10, w);
}

// The order in which groups are shown. DoctorRenderModel walks this list alone, so a title that
// DoctorGroupTitle returns must appear here with the same spelling, or its rows would vanish from
// the report.
const char* const kGroupOrder[] = {"Environment", "Dependencies", "Project", "Configuration",
                                   "Other"};

// A status other than ok, warn or fail, such as skip, gets the info symbol.
std::string RenderStatus(const std::string& status, const term::Theme& theme) {
  const cliui::Symbols& sym = cliui::DefaultSymbolsForCaps(theme.Caps);
  std::string cell;
  std::string raw;
  if (status == doctor::kOK) {
    raw = sym.OK;
    cell = theme.OK.Render(raw);
  } else if (status == doctor::kWarn) {
    raw = sym.Warn;
    cell = theme.Warn.Render(raw);
  } else if (status == doctor::kFail) {
    raw = sym.Fail;
    cell = theme.Error.Render(raw);
  } else {
    raw = sym.Info;
    cell = theme.Info.Render(raw);
  }
  // The symbols may differ in width, so the cell is padded to the widest of the four; names then
  // start in the same column whatever the status.
  const int col = std::max({Width(sym.OK), Width(sym.Warn), Width(sym.Fail), Width(sym.Info)});
  return cell + std::string(static_cast<size_t>(std::max(0, col - Width(raw))), ' ');
}

// The returned reference points into the theme, so the theme must outlive its use.
const term::Style& MessageStyle(const std::string& status, const term::Theme& theme) {
  if (status == doctor::kOK) return theme.OK;
  if (status == doctor::kWarn) return theme.Warn;
  if (status == doctor::kFail) return theme.Error;
  return theme.Muted;
}

// Builds one row as status, name, message and, if there is one, the path. Name and message are
// padded to the widths RenderReport measured over the whole model.
std::string RenderCheckLine(const term::Theme& theme, int name_w, int msg_w, const ReportRow& row) {
  std::string line = RenderStatus(row.Status, theme) + " " + Fill(theme.Bold.Render(row.Name), name_w) +
                     "  " + Fill(MessageStyle(row.Status, theme).Render(row.Message), msg_w);
  if (!row.Path.empty()) {
    // The path gets what the row leaves over, less the two-space gap: with an inner width of 76
    // and a row of 50 columns, 24 remain. A longer path is shortened in the middle, and if nothing
    // is left of it the row ends after the message.
    const int room = InnerWidth(theme) - Width(line) - 2;
    std::string path = row.Path;
    if (Width(path) > room) path = cliui::MiddleEllipsis(path, room);
    if (!path.empty()) return line + "  " + theme.Path.Render(path);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

// Removes the listed sequences and copies everything else, including escape sequences outside the
// list, which then count towards Width. A style that emits a new sequence needs an entry here, or
// its columns will be misaligned.
std::string StripANSIText(const std::string& text) {
  static const char* const kSeqs[] = {"[0m",  "[1m",  "[2m",  "[9m",  "[10m", "[11m",
                                      "[14m", "[91m", "[92m", "[93m", "[94m", "[95m",
                                      "[96m", "[97m", "[1;91m"};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      bool cut = false;
      for (const char* seq : kSeqs) {
        const std::string_view s(seq);
        // The table omits the escape byte, hence the offset of one. An escape at the very end of
        // the text is fine: compare accepts a start equal to the size and finds no match. No entry
        // is a prefix of another, so their order does not matter.
        if (text.compare(i + 1, s.size(), s) == 0) {
          i += 1 + s.size();
          cut = true;
          break;
        }
      }
      if (cut) continue;
    }
    out += text[i++];
  }
  return out;
}

std::string DoctorGroupTitle(const std::string& id) {
  static const std::map<std::string, std::string> kGroups = {
      {"network", "Environment"},
      {"disk_space", "Environment"},
      {"auto_update", "Environment"},
      {"binary_version", "Environment"},
      {"skill_exec_sandbox", "Environment"},
      {"runtime_support_tier", "Environment"},
      {"skill_envs", "Dependencies"},
      {"cache_health", "Dependencies"},
      {"ssot_upgrade", "Dependencies"},
      {"kit_integrity", "Dependencies"},
      {"kit_removable", "Dependencies"},
      {"skill_roots_shared", "Dependencies"},
      {"skill_store_journals", "Dependencies"},
      {"skill_alias_coownership", "Dependencies"},
      {"vendra_installed_releases", "Dependencies"},
      {"project_registry", "Project"},
      {"api_keys", "Configuration"},
      {"semantic_decision", "Configuration"},
  };
  // An id without an entry lands in "Other", so a new check still shows up before it is given a
  // group.
  auto it = kGroups.find(id);
  return it == kGroups.end() ? "Other" : it->second;
}

std::string DoctorCheckName(const std::string& id) {
  static const std::map<std::string, std::string> kNames = {
      {"network", "Network"},
      {"api_keys", "API keys"},
      {"disk_space", "Disk space"},
      {"skill_envs", "Skill envs"},
      {"auto_update", "Auto-update"},
      {"cache_health", "Kit cache"},
      {"ssot_upgrade", "SSOT upgrade"},
      {"kit_integrity", "Installed kits"},
      {"kit_removable", "Kit uninstall"},
      {"binary_version", "Zolvane CLI"},
      {"project_registry", "Project registry"},
      {"semantic_decision", "Semantic decisions"},
      {"skill_exec_sandbox", "Skill exec sandbox"},
      {"skill_roots_shared", "Shared skills roots"},
      {"runtime_support_tier", "Runtime support tier"},
      {"skill_store_journals", "Skill store journals"},
      {"skill_alias_coownership", "Shared kit skills"},
      {"vendra_installed_releases", "Vendra skills"},
  };
  auto it = kNames.find(id);
  if (it != kNames.end()) return it->second;
  // An id without a display name is shown with spaces for underscores: "my_check" becomes "my
  // check".
  std::string out = id;
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// Brings evidence onto one line, as a report row needs: line breaks become "; " and runs of blanks
// shrink to one space. Trimming comes first, so a final newline does not leave a dangling "; ".
std::string NormaliseEvidence(const std::string& evidence) {
  std::string t(strutil::TrimSpace(evidence));
  std::string joined;
  for (size_t i = 0; i < t.size(); ++i) {
    // Drops the first half of a Windows line ending, so that "a\r\nb" gives "a; b" with one
    // separator rather than two.
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    if (t[i] == '\n' || t[i] == '\r') joined += "; ";
    else joined += t[i];
  }
  return strutil::Join(strutil::Fields(joined), " ");
}

// Moves a leading absolute path out of the message so that it gets its own column: "/a/b is
// missing" gives the path "/a/b" and the message "is missing". A path with no space after it stays
// in the message, which would otherwise be empty.
std::pair<std::string, std::string> SplitDoctorPath(const std::string& id,
                                                    const std::string& evidence) {
  if (!evidence.empty() && evidence[0] == '/') {
    const size_t sp = evidence.find(' ', 1);
    if (sp != std::string::npos)
      return {evidence.substr(0, sp), std::string(strutil::TrimSpace(evidence.substr(sp + 1)))};
  }
  static const std::string kRoot = "install root /";
  if (id == "kit_integrity" && strutil::HasPrefix(evidence, kRoot)) {
    // Only the words are cut off, so the slash that kRoot matched stays with the path. "install
    // root /x gone" gives the path "/x", and a fixed message replaces the rest of the evidence.
    const std::string rest = evidence.substr(std::string("install root ").size());
    return {rest.substr(0, rest.find(' ')), "install root missing, no plugin-delivered kits to verify"};
  }
  return {"", evidence};
}

ReportRow DoctorRenderCheck(const doctor::CheckResult& r) {
  ReportRow row;
  auto [path, message] = SplitDoctorPath(r.Name, NormaliseEvidence(r.Evidence));
  row.Path = std::move(path);
  row.Message = std::move(message);
  // Passing and skipped checks get no suggestion, even if they carry a fix.
  if ((r.Status == doctor::kWarn || r.Status == doctor::kFail) && !r.FixCmd.empty())
    row.Suggestion = "run: " + r.FixCmd;
  row.Name = DoctorCheckName(r.Name);
  row.Status = r.Status;
  return row;
}

std::string DoctorQuickCommandDesc(const std::string& command) {
  // The trailing space in these prefixes demands an argument: a bare "zv kit refresh" falls
  // through to the generic "Run zv kit refresh".
  if (strutil::HasPrefix(command, "zv kit refresh ")) return "Refresh installed kit files";
  if (strutil::HasPrefix(command, "zv skill install ")) return "Install the missing skill runtime";
  if (strutil::HasPrefix(command, "zv skill repair ")) return "Repair the corrupted skill runtime";
  static const std::map<std::string, std::string> kExact = {
      {"zv login", "Log in to Zolvane"},
      {"zv setup", "Configure providers and API keys"},
      {"zv update", "Update Zolvane to the latest release"},
      {"zv onboard", "Finish first-run setup, login, and kit install"},
      {"zv projects prune --orphans", "Remove missing project entries"},
      {"bun remove -g quillmere-cli", "Remove the legacy Quillmere qm command"},
      {"npm uninstall -g quillmere-cli", "Remove the legacy Quillmere qm command"},
      {"zv kit uninstall <kit> --dry-run", "Preview safe kit removal"},
  };
  auto it = kExact.find(command);
  return it != kExact.end() ? it->second : "Run " + command;
}

std::vector<QuickCmd> DoctorQuickCommands(const std::vector<doctor::CheckResult>& shown) {
  std::vector<QuickCmd> out;
  std::set<std::string> seen;
  for (const doctor::CheckResult& r : shown) {
    // Several checks can suggest the same fix; it is listed once, at the place of the first.
    if (r.FixCmd.empty() || !seen.insert(r.FixCmd).second) continue;
    out.push_back({r.FixCmd, DoctorQuickCommandDesc(r.FixCmd)});
  }
  return out;
}

// An advisory warning is a note. Notes are counted in either case, but their rows appear only in
// verbose mode or when checks were asked for by name. Quick commands come from the rows shown, so
// a hidden note does not offer its fix there.
RenderModel DoctorRenderModel(bool verbose, bool explicit_check, const DoctorResult& result) {
  RenderModel m;
  std::map<std::string, std::vector<ReportRow>> rows;
  std::vector<doctor::CheckResult> shown;
  const bool show_notes = verbose || explicit_check;
  for (const doctor::CheckResult& r : result.Checks) {
    const bool note = r.Status == doctor::kWarn && r.Advisory;
    if (note) ++m.Counts.Notes;
    if (note && !show_notes) continue;
    rows[DoctorGroupTitle(r.Name)].push_back(DoctorRenderCheck(r));
    shown.push_back(r);
  }
  // Walking the fixed order, not the map, keeps the groups from coming out alphabetically. Within
  // a group, rows keep the order of the results.
  for (const char* title : kGroupOrder) {
    auto it = rows.find(title);
    if (it != rows.end() && !it->second.empty()) m.Groups.push_back({title, std::move(it->second)});
  }
  m.Counts.Passed = result.Summary.OK;
  // Summary.Warn includes the notes, so they are taken out here: 5 warnings of which 2 are
  // advisory show as 3 warnings and 2 notes. This holds only if the summary was counted from these
  // same checks.
  m.Counts.Warnings = result.Summary.Warn - m.Counts.Notes;
  m.Counts.Failures = result.Summary.Fail;
  m.Counts.HiddenNotes = show_notes ? 0 : m.Counts.Notes;
  m.Quick = DoctorQuickCommands(shown);
  return m;
}

// The text ends without a newline; the caller adds one if it needs it.
std::string RenderReport(const RenderModel& model, const term::Theme& theme) {
  const cliui::Symbols& sym = cliui::DefaultSymbolsForCaps(theme.Caps);
  const std::string bar = theme.VBar.Render(sym.VBar);
  const int inner = InnerWidth(theme);
  const std::string rule = theme.Separator.Render(strutil::Repeat(sym.RuleChar, inner));
  // One pair of widths serves the whole report, so a long message in one group also widens the
  // message column of the others.
  int name_w = 0, msg_w = 0;
  for (const CheckGroup& g : model.Groups)
    for (const ReportRow& r : g.Checks) {
      name_w = std::max(name_w, Width(r.Name));
      msg_w = std::max(msg_w, Width(r.Message));
    }
  std::string out;
  bool first = true;
  for (const CheckGroup& g : model.Groups) {
    if (strutil::TrimSpace(g.Title).empty() || g.Checks.empty()) continue;
    std::vector<std::string> lines;
    for (const ReportRow& r : g.Checks) {
      lines.push_back(RenderCheckLine(theme, name_w, msg_w, r));
      if (!r.Suggestion.empty() && (r.Status == doctor::kWarn || r.Status == doctor::kFail))
        lines.push_back(cliui::Suggestion(name_w + 4, r.Suggestion, theme));
    }
    // A blank line separates groups. Skipped groups do not touch the flag, so the first one
    // printed has no blank line above it.
    if (!first) out += "\n";
    first = false;
    out += cliui::Group(strutil::ToUpper(g.Title), lines, theme) + "\n";
  }
  if (model.Counts.HiddenNotes > 0)
    out += bar + "  " +
           theme.Muted.Render(fmt::format("{} {} {} - rerun with -V for details", sym.SubBullet,
                                          model.Counts.HiddenNotes,
                                          model.Counts.HiddenNotes == 1 ? "note" : "notes")) +
           "\n";
  out += bar + "  " + rule + "\n";
  out += bar + "  " +
         cliui::SummaryLine(model.Counts.Passed, model.Counts.Warnings, model.Counts.Failures,
                            model.Counts.Notes, theme);
  // Lines in this block begin with their newline instead of ending with it, because the summary
  // line above was left open.
  if (!model.Quick.empty()) {
    int cmd_w = 0;
    for (const QuickCmd& q : model.Quick) cmd_w = std::max(cmd_w, Width(q.Cmd));
    out += "\n" + bar;
    out += "\n" + bar + "  " + theme.Section.Render("Quick Commands:");
    out += "\n" + bar + "  " + rule;
    for (const QuickCmd& q : model.Quick) out += "\n" + bar + "  " + Fill(q.Cmd, cmd_w) + "  " + q.Desc;
    out += "\n" + bar;
  }
  return out;
}

// The capabilities are fixed here instead of detected. A width of 80 makes InnerWidth 76, the same
// as for an unknown terminal width.
term::Theme PlainTheme() {
  term::Capabilities caps;
  caps.IsTTY = false;
  caps.NoColor = true;
  caps.Unicode = false;
  caps.NerdFont = false;
  caps.IsDark = true;
  caps.Profile = term::ColorProfile::NoColor;
  caps.Width = 80;
  return term::NewTheme(caps);
}

// Carries the full list of checks, including notes that the text report may hide.
Result<json::Value> ReportEnvelope(const DoctorResult& result) {
  return render::WrapJSON("doctor.report", result.ToJSON()).ToValue();
}

}  // namespace zv::doctorreport
