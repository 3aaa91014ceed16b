/*
 * Turns an update result into terminal text, in a themed and a plain form, or into a JSON
 * envelope. Both text forms run through Render, which picks the global or the project layout by
 * the result's scope; a pen supplies the markers and styles, and an output wrapper carries the
 * first write error to the end. The layouts share the per-kit rows, which add channel, guidance,
 * warning and hook lines beneath each row. The free functions at the end build single phrases and
 * lines that the layouts reuse.
 */
#include <functional>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/help/render.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/updatecmd/view.h"
#include "kits/kitupdate/kitupdate.h"

namespace zv::updatecmd {

namespace {

// How one layout draws: the markers and styles, or the plain markers.
struct Pen {
  const term::Theme* theme = nullptr;  // null: plain

  // Without a theme, a kind other than ok, info or warn comes out as [X], which is how "fail" gets
  // its plain marker.
  std::string Marker(const char* kind) const {
    if (theme) return theme->Marker(kind);
    std::string_view k = kind;
    if (k == "ok") return "[OK]";
    if (k == "info") return "[i]";
    if (k == "warn") return "[!]";
    return "[X]";
  }
  std::string Faint(const std::string& s) const { return theme ? theme->Faint.Render(s) : s; }
  std::string Warn(const std::string& s) const { return theme ? theme->Warn.Render(s) : s; }
  std::string PathStyle(const std::string& s) const { return theme ? theme->Path.Render(s) : s; }
  std::string Bold(const std::string& s) const { return theme ? theme->Bold.Render(s) : s; }
};

// Keeps the first write error and drops later Line and Raw output, so the layouts can print
// without checking each call and Render reports the error once. It holds only a reference to the
// writer, which must outlive it.
class Out {
 public:
  explicit Out(io::Writer& w) : w_(w) {}
  // Writes the line and a newline; stops at the first failure.
  void Line(const std::string& s) { Raw(s + "\n"); }
  void Raw(const std::string& s) {
    if (!err_) err_ = w_.Write(s);
  }
  io::Writer& Writer() { return w_; }
  // Records the outcome of a helper that wrote straight to Writer(). Such a write bypasses the
  // check in Raw, so the caller has to test Err() first, as ChannelLine does.
  void Take(Error e) {
    if (!err_) err_ = std::move(e);
  }
  const Error& Err() const { return err_; }

 private:
  io::Writer& w_;
  Error err_;
};

void ChannelLine(Out& o, const Pen& pen, const std::string& channel, const std::string& source) {
  if (channel.empty() || o.Err()) return;
  if (pen.theme)
    o.Take(WriteUpdateChannelPretty(o.Writer(), channel, source, *pen.theme));
  else
    o.Take(WriteUpdateChannelPlain(o.Writer(), channel, source));
}

// Maps a row's status to a marker kind for the themed rows. A status not listed here, such as
// "updated", counts as ok.
std::string StyledMarkerKind(const std::string& status) {
  if (status == "failed") return "fail";
  if (status == "plugin_only" || status == "skipped") return "warn";
  if (status == "preview") return "info";
  return "ok";
}

// Prints hook losses beneath a kit row; the counts appear in both modes, the single summaries only
// when verbose. In the plain form the narrowed line carries no marker, while the dropped line
// does.
void HookLines(Out& o, const Pen& pen, const kitupdate::GlobalKitUpdateResult& r, bool verbose) {
  if (r.HookGroupsDropped > 0) {
    o.Line(fmt::format("      {} Hook groups not projected: {}", pen.Marker("warn"),
                       pen.Faint(Pluralize(r.HookGroupsDropped, "group"))));
    if (verbose)
      for (const std::string& s : r.DroppedHookSummaries) o.Line("        " + pen.Faint(s));
  }
  if (r.HookMatchersNarrowed > 0) {
    constexpr const char* kText =
        "Hook matchers narrowed (some tool matches unsupported on this target): ";
    if (pen.theme)
      o.Line(fmt::format("      {} {}{}", pen.Marker("warn"), kText,
                         pen.Faint(Pluralize(r.HookMatchersNarrowed, "matcher"))));
    else
      o.Line(fmt::format("      {}{}", kText, Pluralize(r.HookMatchersNarrowed, "matcher")));
    if (verbose)
      for (const std::string& s : r.NarrowedHookSummaries) o.Line("        " + pen.Faint(s));
  }
}

// Takes the rows by value so that what EnrichFailedKitGuidance fills in stays out of the caller's
// result. It must run before the loop, which reads Why and Next.
void KitRows(Out& o, const Pen& pen, std::vector<kitupdate::GlobalKitUpdateResult> rows,
             bool verbose, const std::string& fallback) {
  kitupdate::EnrichFailedKitGuidance(rows);
  for (const kitupdate::GlobalKitUpdateResult& r : rows) {
    // This skip is told in one sentence, and the continue leaves out the status, channel, warning,
    // notice and hook lines for the row.
    if (r.Status == "skipped" && r.Reason == "release_unavailable") {
      o.Line(fmt::format("  {} {}", pen.Marker("info"), StableReleaseUnavailableMessage(r)));
      continue;
    }
    // Kit "base" with runtime "x" gives "base [x]"; without a runtime the label is just "base".
    std::string label = r.Kit + (r.Runtime.empty() ? "" : " [" + r.Runtime + "]");
    if (pen.theme)
      o.Line(fmt::format("  {} {}: {}", pen.Marker(StyledMarkerKind(r.Status).c_str()),
                         pen.Bold(label), r.Status));
    else
      o.Line(fmt::format("  - {}: {}", label, r.Status));
    ChannelLine(o, pen, r.Channel, r.ChannelSource);
    if (r.Status != "failed") {
      // A row can carry an error without having failed. The error then takes the place of the Why
      // and Next lines instead of joining them.
      if (!r.Error.empty()) {
        o.Line("      completed with an attention item: " +
               pen.Warn(render::RedactDisclosed(r.Error)));
      } else {
        if (!r.Why.empty()) o.Line("      Why: " + pen.Warn(r.Why));
        if (!r.Next.empty()) o.Line("      Next: " + r.Next);
      }
    } else {
      // A failed row always states a reason: the layout's fallback stands in when Why is still
      // empty after the enrichment.
      o.Line("      Why: " + pen.Warn(r.Why.empty() ? fallback : r.Why));
      if (!r.Next.empty()) o.Line("      Next: " + r.Next);
      if (!r.SnapshotID.empty()) o.Line("      Snapshot: " + pen.Faint(r.SnapshotID));
      o.Line("      " + pen.Faint(DocsLine()));
      if (verbose && !r.Error.empty()) o.Line("      " + pen.Warn(r.Error));
    }
    if (!r.Warnings.empty()) {
      // Counts the warnings themselves, not the lines below, which AttentionLines may cut or
      // extend with a hint.
      o.Line(fmt::format("      {} attention item(s):", r.Warnings.size()));
      for (const std::string& l : AttentionLines(r.Warnings, verbose))
        o.Line("      " + pen.Warn(l));
    }
    if (verbose)
      for (const std::string& n : r.Notices)
        o.Line(pen.theme ? "      " + pen.Faint(n) : "      [i] " + n);
    HookLines(o, pen, r, verbose);
  }
}

void PathList(Out& o, const Pen& pen, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) o.Line("    " + pen.PathStyle(p));
}

// Prints the headline and counts first, then the snapshot, the file lists, the runtime rows and
// finally the diffs. Empty parts are left out, so a run without changes stays short.
void ProjectLayout(Out& o, const Pen& pen, const kitupdate::UpdateResult& r, bool verbose) {
  const bool dry = r.DryRun;
  o.Line(fmt::format("{} {}: {}", pen.Marker(dry ? "info" : "ok"),
                     dry ? "update preview" : "update complete", pen.Faint(UpdateCountsLine(r))));
  ChannelLine(o, pen, r.Channel, r.ChannelSource);
  const std::string info = pen.Marker("info");
  if (dry) o.Line(info + " no files written; re-run with --yes to apply");
  if (r.ProjectConfigCreated)
    o.Line(fmt::format("{} created project config: {}", info, pen.PathStyle(r.ProjectConfig)));
  // The restore command and the data directory are shown only along with a snapshot id. The
  // warning about `zv backups restore` belongs to the data directory, since that is where files
  // must be copied from.
  if (!r.SnapshotID.empty()) {
    o.Line(fmt::format("{} pre-update snapshot: {}", info, pen.Faint(r.SnapshotID)));
    if (!r.SnapshotRestoreCommand.empty())
      o.Line(fmt::format("{} restore: {}", info, pen.Faint(r.SnapshotRestoreCommand)));
    if (!r.SnapshotDataDir.empty()) {
      o.Line(fmt::format("{} snapshot files: {}", info, pen.PathStyle(r.SnapshotDataDir)));
      o.Line(pen.Marker("warn") +
             " project snapshot is outside `zv backups restore`; recover by copying from "
             "snapshot files");
    }
  }
  if (!r.Skipped.empty()) {
    o.Line(pen.Marker("warn") + " " +
           pen.Warn("skipped (user-modified -- re-run with --force to overwrite):"));
    PathList(o, pen, r.Skipped);
  }
  if (!r.Pruned.empty()) {
    o.Line(info + " " + pen.Faint("pruned (no longer shipped by the kit):"));
    PathList(o, pen, r.Pruned);
  }
  if (!r.StalePreserved.empty()) {
    o.Line(pen.Marker("warn") + " " +
           pen.Warn("stale kit files preserved (user-modified -- re-run with --force to remove):"));
    PathList(o, pen, r.StalePreserved);
  }
  // The skipped targets are nested here, so they are mentioned only when at least one runtime row
  // exists.
  if (!r.Kits.empty()) {
    o.Line(fmt::format("{} runtime installs: {} row(s)", info, r.Kits.size()));
    KitRows(o, pen, r.Kits, verbose, "The runtime refresh did not complete.");
    if (!r.SkippedTargets.empty())
      o.Line(fmt::format("{} skipped (no project install): {} -- run `zv kit init <kit> --target "
                         "<runtime>` to add them",
                         info, pen.Faint(strutil::Join(r.SkippedTargets, ", "))));
  }
  // Raw adds no line feed after the diff text, so Unified appears exactly as it was built; the
  // leading one sets each diff apart.
  for (const kitupdate::FileDiff& d : r.Diffs)
    o.Raw(fmt::format("\n--- diff: {} ---\n{}", d.RelPath, d.Unified));
}

void GlobalLayout(Out& o, const Pen& pen, const kitupdate::UpdateResult& r, bool verbose) {
  int failed = 0, updated = 0;
  for (const kitupdate::GlobalKitUpdateResult& k : r.Kits) {
    // Each comparison adds 0 or 1. Rows with another status, such as "skipped", enter neither
    // count but still belong to the total in the headline.
    failed += k.Status == "failed";
    updated += k.Status == "updated";
  }
  std::string marker, title;
  // A dry run keeps the preview title even if rows failed. Otherwise one failed and two updated
  // rows read "global update finished with 1 failure(s), 2 updated: 3 kit(s)".
  if (r.DryRun) {
    marker = pen.Marker("info");
    title = "global update preview";
  } else if (failed > 0) {
    marker = pen.Marker("fail");
    title = fmt::format("global update finished with {} failure(s), {} updated", failed, updated);
  } else {
    marker = pen.Marker("ok");
    title = "global update complete";
  }
  o.Line(fmt::format("{} {}: {} kit(s)", marker, title, r.Kits.size()));
  KitRows(o, pen, r.Kits, verbose, "The global update did not complete.");
  const std::string info = pen.Marker("info");
  if (!r.SkippedTargets.empty())
    o.Line(fmt::format("{} skipped (no global install): {} -- run `zv kit init <kit> --global` "
                       "to add them",
                       info, pen.Faint(strutil::Join(r.SkippedTargets, ", "))));
  if (r.DryRun) o.Line(info + " no files written; re-run with --yes to apply");
}

// Any scope other than "global", an empty one included, gets the project layout. The returned
// error is the first one that the wrapper kept.
Error Render(io::Writer& w, const Pen& pen, const kitupdate::UpdateResult& r, bool verbose) {
  Out o(w);
  if (r.Scope == "global")
    GlobalLayout(o, pen, r, verbose);
  else
    ProjectLayout(o, pen, r, verbose);
  return o.Err();
}

}  // namespace

// Verbose plays no part here; the envelope holds the result as it is, without the guidance that
// KitRows adds to its own copy.
zv::Result<json::Value> UpdateVM::ToJSON() const {
  return render::WrapJSON("update", Result.ToJSON()).ToValue();
}

Error UpdateVM::ToPlain(io::Writer& out) const { return Render(out, Pen{}, Result, Verbose); }

Error UpdateVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  // The pen only points at the theme, which is enough because it is gone before this call returns.
  return Render(out, Pen{&theme}, Result, Verbose);
}

std::string DocsLine() {
  return fmt::format("Docs: {} | https://zolvane.dev/docs", help::kDocsAddress);
}

// Three updated, one new, none skipped and two pruned give "3 updated, 1 new, 0 skipped, 2
// pruned"; the last part disappears at zero.
std::string UpdateCountsLine(const kitupdate::UpdateResult& r) {
  std::string s = fmt::format("{} updated, {} new, {} skipped", r.FilesUpdated, r.FilesNew,
                              r.FilesSkipped);
  if (r.FilesPruned > 0) s += fmt::format(", {} pruned", r.FilesPruned);
  return s;
}

// An empty channel writes nothing and counts as success; an empty source is shown as "default".
Error WriteUpdateChannelPlain(io::Writer& w, const std::string& channel,
                              const std::string& source) {
  if (channel.empty()) return {};
  return w.Write(fmt::format("[i] channel {} ({})\n", channel, source.empty() ? "default" : source));
}

Error WriteUpdateChannelPretty(io::Writer& w, const std::string& channel,
                               const std::string& source, const term::Theme& theme) {
  if (channel.empty()) return {};
  return w.Write(fmt::format("{} channel {} ({})\n", theme.Marker("info"), channel,
                             source.empty() ? "default" : source));
}

std::vector<std::string> AttentionLines(const std::vector<std::string>& lines, bool verbose) {
  if (lines.empty()) return {};
  // Joining the warnings first lets the whole list be shortened as one text, so the verbose hint
  // appears at most once per row.
  render::Disclosed d = render::DisclosedLines(strutil::Join(lines, "\n"), verbose);
  std::vector<std::string> out = d.lines;
  bool hidden = d.hidden;
  // Warnings were given but left no line to show, so a placeholder keeps the caller's heading from
  // standing alone. The hint follows it unless the output is already verbose.
  if (out.empty()) {
    out.push_back("(an item carried no detail)");
    hidden = !verbose;
  }
  if (hidden) out.emplace_back(render::kVerboseHint);
  return out;
}

// Names the runtime, or the kit when the runtime is blank. Runtime "x" with a blank channel and no
// Next gives "Skipping x: no stable release is available yet."
std::string StableReleaseUnavailableMessage(const kitupdate::GlobalKitUpdateResult& row) {
  std::string subject(strutil::TrimSpace(row.Runtime));
  if (subject.empty()) subject = std::string(strutil::TrimSpace(row.Kit));
  std::string channel(strutil::TrimSpace(row.Channel));
  if (channel.empty()) channel = "stable";
  std::string s = fmt::format("Skipping {}: no {} release is available yet.", subject, channel);
  std::string next(strutil::TrimSpace(row.Next));
  if (!next.empty()) s += " " + next;
  return s;
}

// Only exactly 1 takes the singular, so 0 gives "0 groups". The plural is a bare "s", which limits
// it to words that form it that way.
std::string Pluralize(int n, const std::string& word) {
  return n == 1 ? fmt::format("{} {}", n, word) : fmt::format("{} {}s", n, word);
}

}  // namespace zv::updatecmd
