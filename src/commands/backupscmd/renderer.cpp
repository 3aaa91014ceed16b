/*
 * Turns backup rows, restore plans and verification results into the text and JSON that the
 * backups commands show. The free functions format single values such as times, sizes and
 * fingerprints, and BackupsRenderer builds whole screens from them. Its methods return strings and
 * write nothing themselves; colours, symbols and rule width come from the theme the renderer
 * holds. Most of the detail and plan screens collect lines first and pass them to RenderBlock,
 * which adds the heading, the rule and the line ends.
 */
#include "commands/backupscmd/renderer.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cliui/widgets.h"

namespace zv::backupscmd {

namespace {

// An empty list becomes a default-constructed value, not an empty array, so readers of the plan
// JSON must accept both shapes for its list fields.
json::Value List(const std::vector<std::string>& items) {
  if (items.empty()) return json::Value();
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

json::Value RestorePlan::ToJSON() const {
  return json::Value(json::Object{{"BackupID", BackupID},
                                  {"Restore", List(Restore)},
                                  {"Keep", List(Keep)},
                                  {"Skip", List(Skip)},
                                  {"Remove", List(Remove)},
                                  {"RemoveTrees", List(RemoveTrees)},
                                  {"AuthorizedRoots", List(AuthorizedRoots)}});
}

// Fixes every capability by hand instead of asking the terminal, so the theme does not vary with
// where the output goes. The width of 72 sets the length of the rule under headings.
term::Theme PlainTheme() {
  term::Capabilities caps;
  caps.IsTTY = false;
  caps.NoColor = true;
  caps.Unicode = false;
  caps.NerdFont = false;
  caps.IsDark = true;
  caps.Profile = term::ColorProfile::NoColor;
  caps.Width = 72;
  return term::NewTheme(caps);
}

// A default time means the moment is not known. Otherwise the UTC string is cut by position, so
// "2024-05-01T12:34:56.7Z" becomes "2024-05-01 12:34:56" and the fraction is dropped.
std::string FormatBackupTime(Time t) {
  if (t == Time{}) return "unknown";
  std::string s = timefmt::FormatRFC3339Nano(t);  // YYYY-MM-DDThh:mm:ss[.f]Z
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
}

// Joins the values with a bar, hashes the result and keeps the first 12 hex digits. The order of
// the values counts: a, b and b, a give different fingerprints.
std::string ManifestFingerprint(const std::vector<std::string>& values) {
  return backups::Sha256Hex(strutil::Join(values, "|")).substr(0, 12);
}

std::string BackupsRenderer::OKGlyph() const {
  return theme_.OK.Render(cliui::DefaultSymbolsForCaps(theme_.Caps).OK);
}
std::string BackupsRenderer::WarnGlyph() const {
  return theme_.Warn.Render(cliui::DefaultSymbolsForCaps(theme_.Caps).Warn);
}
std::string BackupsRenderer::InfoGlyph() const {
  return theme_.Info.Render(cliui::DefaultSymbolsForCaps(theme_.Caps).Info);
}

std::string BackupsRenderer::StatusLabel(bool verified) const {
  return verified ? OKGlyph() + " verified" : WarnGlyph() + " unverified";
}

// The unchecked state is tested first, because such a row also has Verified unset and would
// otherwise be shown as unverified.
std::string BackupsRenderer::RowStatusLabel(const BackupRow& row) const {
  if (row.Unchecked) return theme_.Muted.Render("- not checked");
  return StatusLabel(row.Verified);
}

// The label line is returned even when there are no items, so an empty section still shows up
// under its name. Lines carry no line end; RenderBlock adds it.
std::vector<std::string> BackupsRenderer::PlanLines(std::string_view label, std::string_view marker,
                                                    const std::vector<std::string>& items) const {
  std::vector<std::string> out{"  " + std::string(label) + ":"};
  for (const std::string& item : items) out.push_back(fmt::format("    {} {}", marker, item));
  return out;
}

std::string BackupsRenderer::RenderBlock(std::string_view title,
                                         const std::vector<std::string>& lines) const {
  std::string out =
      theme_.Heading.Render(title) + "\n" + cliui::HRule(theme_.Caps.Width, theme_) + "\n";
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string BackupsRenderer::RenderList(const std::vector<BackupRow>& rows) const {
  // With no rows the table and the totals are skipped and the reader gets hints on how to create a
  // backup.
  if (rows.empty())
    return cliui::RenderEmptyState(
        "No backups found.", {"Create one with a mutating command first.", "zv update --dry-run"},
        theme_);
  std::string out = theme_.Heading.Render(fmt::format("Backups ({})", rows.size())) + "\n" +
                    cliui::HRule(theme_.Caps.Width, theme_) + "\n";
  out += fmt::format("{:<18}  {:<19}  {:<12}  {:>7}  {}\n", "ID", "WHEN", "KIND", "SIZE", "STATUS");
  int verified = 0, unchecked = 0;
  for (const BackupRow& r : rows) {
    // Each row falls into one group, with unchecked taking priority. The unverified total is what
    // remains: 5 rows with 2 unchecked and 2 verified leave 1 unverified.
    if (r.Unchecked)
      ++unchecked;
    else if (r.Verified)
      ++verified;
    out += fmt::format("{:<18}  {:<19}  {:<12}  {:>7}  {}\n", theme_.Accent.Render(r.ID),
                       theme_.Muted.Render(FormatBackupTime(r.When)), r.Kind.substr(0, 12),
                       FormatBytes(r.SizeBytes), RowStatusLabel(r));
  }
  int n = static_cast<int>(rows.size());
  out += fmt::format("\n{} backups - {} verified - {} unverified", n, verified,
                     n - verified - unchecked);
  // The part about unchecked rows, with its hint to run verify, is left out when there are none.
  if (unchecked > 0) out += fmt::format(" - {} not checked (zv backups verify <id>)", unchecked);
  out += "\n";
  return out;
}

std::string BackupsRenderer::RenderShow(std::string_view id, std::string_view folder, Time created,
                                        std::string_view label, int files, int64_t size,
                                        bool verified, std::string_view hash,
                                        const std::vector<std::string>& bundle_roots) const {
  std::vector<std::string> lines = {
      "  ID:        " + theme_.Accent.Render(id),
      "  Path:      " + theme_.Muted.Render(folder),
      "  When:      " + theme_.Muted.Render(FormatBackupTime(created)),
      "  Kind:      " + std::string(label),
      fmt::format("  Files:     {}", files),
      "  Size:      " + FormatBytes(size),
      "  Verified:  " + StatusLabel(verified),
      "  Hash:      " + theme_.Muted.Render(hash),
  };
  // The section is left out when there are no bundle roots, unlike the sections from PlanLines,
  // which keep their label.
  if (!bundle_roots.empty()) {
    lines.push_back("  Authorized bundle roots:");
    for (const std::string& r : bundle_roots) lines.push_back("    - " + r);
  }
  return RenderBlock("Backup Details", lines);
}

std::string BackupsRenderer::RenderRestorePlan(const RestorePlan& plan) const {
  std::vector<std::string> lines = {"  Backup:    " + theme_.Accent.Render(plan.BackupID)};
  if (!plan.AuthorizedRoots.empty()) {
    lines.push_back("  Authorized roots:");
    for (const std::string& r : plan.AuthorizedRoots) lines.push_back("    - " + r);
  }
  auto add = [&](std::string_view label, const std::string& marker,
                 const std::vector<std::string>& items) {
    // PlanLines returns a fresh vector, so its strings can be moved out without affecting the
    // plan.
    for (std::string& l : PlanLines(label, marker, items)) lines.push_back(std::move(l));
  };
  // Exact paths and whole directory trees stay in separate sections, so the reader can see which
  // removals are recursive. All five sections appear even when empty, in line with the totals
  // below, which then show 0.
  add("Restore", OKGlyph(), plan.Restore);
  add("Remove exact paths", WarnGlyph(), plan.Remove);
  add("Remove plugin directories recursively", WarnGlyph(), plan.RemoveTrees);
  add("Keep", InfoGlyph(), plan.Keep);
  add("Skip", WarnGlyph(), plan.Skip);
  lines.push_back("");
  lines.push_back(fmt::format(
      "{} restore - {} exact-path remove - {} recursive-directory remove - {} keep - {} skip",
      plan.Restore.size(), plan.Remove.size(), plan.RemoveTrees.size(), plan.Keep.size(),
      plan.Skip.size()));
  return RenderBlock("Restore Plan", lines);
}

std::string BackupsRenderer::RenderPrunePlan(bool dry_run, const std::vector<BackupRow>& kept,
                                             const std::vector<BackupRow>& removed) const {
  // Only the ids are shown; time, kind and size of the rows do not reach this screen.
  std::vector<std::string> keep_ids, remove_ids;
  for (const BackupRow& r : kept) keep_ids.push_back(r.ID);
  for (const BackupRow& r : removed) remove_ids.push_back(r.ID);
  std::vector<std::string> lines = PlanLines("Keep", InfoGlyph(), keep_ids);
  for (std::string& l : PlanLines("Remove", WarnGlyph(), remove_ids)) lines.push_back(std::move(l));
  // The closing note tells a preview from a real prune, as the two sections above look the same in
  // both cases.
  if (dry_run) {
    lines.push_back("");
    lines.push_back("dry-run only; no backups removed");
  }
  return RenderBlock("Prune Plan", lines);
}

std::string BackupsRenderer::RenderVerifyResult(std::string_view id, int files, int64_t size,
                                                bool ok,
                                                const std::vector<std::string>& mismatches) const {
  // An intact backup gets a single line without its id, and the mismatches are not looked at. A
  // failure lists the id and each mismatch.
  if (ok)
    return fmt::format("{} backup intact ({} files, {})\n", theme_.Marker("ok"), files,
                       FormatBytes(size));
  std::vector<std::string> lines = {
      theme_.Marker("fail") + " backup verification failed", "  Backup: " + std::string(id),
      fmt::format("  Files: {}", files), "  Size: " + FormatBytes(size), "  Mismatches:"};
  for (const std::string& m : mismatches) lines.push_back("    - " + m);
  // Join puts line ends only between the lines, so the last one is added here. This text does not
  // go through RenderBlock and has no heading or rule.
  return strutil::Join(lines, "\n") + "\n";
}

}  // namespace zv::backupscmd
