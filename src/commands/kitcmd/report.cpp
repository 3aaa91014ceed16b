/*
 * Turns the outcome of an install run, or the plan of a fresh reset awaiting confirmation, into
 * text and JSON. For an install, one function builds the whole text, with a null theme selecting
 * the plain form, so both text forms share their line order and conditions. The Codex runtime
 * lines are first built as data and then written with either a plain or a themed marker. The
 * legacy migration warning can go out early on standard error; a flag on the report records that,
 * and the later text then leaves the warning out.
 */
#include "commands/kitcmd/report.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/kitcmd/disclosures.h"

namespace zv::kitcmd {

namespace {

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// Leaves the key out for an empty list, so readers must take a missing key as "none".
void SetList(json::Object& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o.Set(key, Strings(v));
}

}  // namespace

// Warnings and notices live beside the install result, not in it, so they are added to its object
// before the envelope is wrapped.
zv::Result<json::Value> InstallVM::ToJSON() const {
  json::Object data = Result.ToObject();
  SetList(data, "warnings", Warnings);
  SetList(data, "notices", Notices);
  return render::WrapJSON("kit.init", json::Value(std::move(data))).ToValue();
}

// The status is fixed because this view exists only to ask for a confirmation. Path lists are
// written even when empty, except notReset, which is left out then, as is a blank command.
zv::Result<json::Value> FreshPlanVM::ToJSON() const {
  json::Object o;
  o.Set("status", json::Value("confirmation-required"));
  o.Set("reason", json::Value(Reason.empty() ? std::string("not-confirmed") : Reason));
  o.Set("kit", json::Value(Plan.Kit));
  o.Set("target", json::Value(Plan.Target));
  o.Set("resetRoots", Strings(Plan.ResetRoots));
  if (!Plan.NotReset.empty()) o.Set("notReset", Strings(Plan.NotReset));
  o.Set("existingFiles", json::Value(Plan.ExistingFiles));
  o.Set("recordedFiles", json::Value(Plan.RecordedFiles));
  o.Set("unrecordedFiles", json::Value(Plan.UnrecordedFiles));
  o.Set("unrecordedPaths", Strings(Plan.UnrecordedPaths));
  o.Set("modifiedRecordedPaths", Strings(Plan.ModifiedRecordedPaths));
  o.Set("modifiedOutsidePaths", Strings(Plan.ModifiedOutsidePaths));
  o.Set("keptOutsidePaths", Strings(Plan.KeptOutsidePaths));
  o.Set("keptLinks", Strings(Plan.KeptLinks));
  json::Array risks;
  for (const kitengine::FreshRisk& r : Plan.Risks) risks.push_back(r.ToJSON());
  o.Set("risks", json::Value(std::move(risks)));
  // The token and the flags are both computed from the plan being shown, so they belong to exactly
  // the risks listed above them.
  o.Set("riskToken", json::Value(kitengine::FreshRiskToken(Plan.Risks)));
  o.Set("confirmWith", json::Value(kitengine::FreshAcceptanceFlags(Plan)));
  if (!Command.empty()) o.Set("command", json::Value(Command));
  return render::WrapJSON("kit.init_fresh_plan", json::Value(std::move(o))).ToValue();
}

Error FreshPlanVM::ToPlain(io::Writer& out) const {
  kitengine::WriteFreshPlan(out, Plan);
  if (!Command.empty())
    (void)out.Write("    To reset with exactly this plan, run: " + Command + "\n");
  return {};
}

Error FreshPlanVM::ToPretty(io::Writer& out, const term::Theme&) const { return ToPlain(out); }

// Builds the report from top to bottom: recovery information first, then the success line, then
// mode, channel, disclosures, notices and finally warnings. Each section tests its own data, so
// optional ones vanish without leaving blank lines here.
std::string InstallVM::Text(const term::Theme* theme) const {
  const kitengine::InstallResult& r = Result;
  // These helpers hide the null theme: markers fall back to their bracketed form and styled text
  // comes back unchanged.
  auto marker = [&](const char* kind, const char* plain) -> std::string {
    return theme ? theme->Marker(kind) : std::string(plain);
  };
  auto bold = [&](const std::string& s) { return theme ? theme->Bold.Render(s) : s; };
  auto faint = [&](const std::string& s) { return theme ? theme->Faint.Render(s) : s; };
  auto path = [&](const std::string& s) { return theme ? theme->Path.Render(s) : s; };
  const std::string info = marker("info", "[i]");

  std::string out;
  // The removed items and migrated preferences are reported only together with a takeover
  // snapshot. Without one, neither is printed, even if the result has values for them.
  if (!r.ClaudeSnapshot.empty()) {
    WriteTakeoverRecovery(out, r.ClaudeSnapshot, theme);
    if (!r.Neutralized.empty()) {
      out += fmt::format("{} Quillmere takeover: removed {}\n", info,
                         faint(strutil::Join(r.Neutralized, ", ")));
    }
    if (r.PrefsMigrated > 0) {
      out += theme ? fmt::format("{} Migrated {} preference value(s) into {}\n", info,
                                 r.PrefsMigrated, faint("config.yaml"))
                   : fmt::format("{} Migrated {} preference value(s) into config.yaml\n", info,
                                 r.PrefsMigrated);
    }
  }
  if (r.ProjectConfigCreated) {
    out += fmt::format("{} Project config {} - commit it; keep credentials in your user config\n",
                       info, faint(r.ProjectConfig));
  }
  // A fresh reset tells its own recovery; otherwise a forced run's
  // snapshot gets its box.
  if (r.Fresh) {
    out += kitengine::FreshResultLines(info, r.Kit, *r.Fresh);
  } else if (!r.ForceSnapshot.empty()) {
    // The restore box is used only when the snapshot can be restored in scope; otherwise the
    // manual form also gets the data folder, so the reader can find the files.
    if (r.ForceSnapshotRestoreInScope)
      WriteForceRecovery(out, r.ForceSnapshot, theme);
    else
      WriteForceManualRecovery(out, r.ForceSnapshot, r.ForceSnapshotDataDir, theme);
  }
  out += theme ? fmt::format("{} {} kit written to {} {}\n", marker("ok", "[OK]"), bold(r.Kit),
                             path(r.OutDir), faint(fmt::format("({} files)", r.FilesWritten)))
               : fmt::format("[OK] {} kit written to {} ({} files)\n", r.Kit, r.OutDir,
                             r.FilesWritten);
  out += fmt::format("{} Install mode: {} ({})\n", info, bold(r.InstallMode), faint(r.Scope));
  // The channel line is left out when no channel is set. A channel without a recorded source is
  // shown as "default", for example "channel stable (default)".
  if (!r.Channel.empty()) {
    out += fmt::format("{} channel {} ({})\n", info, r.Channel,
                       r.ChannelSource.empty() ? "default" : r.ChannelSource);
  }
  WriteHookDisclosure(out, r, theme);
  WriteCapabilityExclusionDisclosure(out, r, theme);
  WriteDroppedHookDisclosure(out, r, theme);
  WriteNarrowedHookDisclosure(out, r, theme);
  for (const std::string& t : r.ModeTransitions) out += fmt::format("{} {}\n", info, faint(t));
  WriteCodexRuntimeReport(out, r.CodexRuntime, theme);
  for (const std::string& n : Notices) out += fmt::format("{} {}\n", info, faint(n));
  // The warnings are gathered into one diagnostic, with their number in the headline and their
  // texts joined by line breaks. Three warnings give "3 attention item(s)".
  if (!Warnings.empty()) {
    // The diagnostic writer needs an io::Writer, so it fills a string that is then appended. Its
    // flags are defaults apart from Verbose, which is the only output setting this view carries
    // over.
    io::StringWriter w;
    flags::UniversalFlags uf;
    uf.Verbose = Verbose;
    render::WriteDiagnostic(
        w, uf, fmt::format("Kit installation completed with {} attention item(s).", Warnings.size()),
        strutil::Join(Warnings, "\n"), "");
    out += w.str();
  }
  return out;
}

Error InstallVM::ToPlain(io::Writer& out) const {
  (void)out.Write(Text(nullptr));
  return {};
}

Error InstallVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  (void)out.Write(Text(&theme));
  return {};
}

// Without a report there are no lines. With one there are three, for the runtime, hooks and trust,
// and a fourth when a legacy migration has not been announced yet.
std::vector<CodexRuntimeReportLine> CodexRuntimeReportLines(
    const std::optional<kitengine::CodexRuntimeReport>& report) {
  std::vector<CodexRuntimeReportLine> out;
  if (!report) return out;
  out.push_back({"info", "[i]", "Codex runtime: " + report->RuntimeDir});
  out.push_back({"info", "[i]", "Codex hooks: " + report->HooksPath});
  // Guidance turns the trust line into a warning; without it the same state is plain information.
  if (!report->TrustGuidance.empty()) {
    out.push_back({"warn", "[!]",
                   fmt::format("Codex project trust: {} - {}", report->ProjectTrust,
                               report->TrustGuidance)});
  } else {
    out.push_back({"info", "[i]", "Codex project trust: " + report->ProjectTrust});
  }
  // Skips a migration already printed on standard error, so the user does not read the same
  // warning twice.
  if (report->LegacyMigration && !report->migrationAnnounced) {
    out.push_back({"warn", "[!]",
                   LegacyCodexMigrationWarning(report->RuntimeDir, *report->LegacyMigration)});
  }
  return out;
}

void WriteCodexRuntimeReport(std::string& out,
                             const std::optional<kitengine::CodexRuntimeReport>& report,
                             const term::Theme* theme) {
  for (const CodexRuntimeReportLine& l : CodexRuntimeReportLines(report)) {
    out += fmt::format("{} {}\n", theme ? theme->Marker(l.kind) : l.marker, l.text);
  }
}

// Puts the migration in one line: source and destination, the number of files removed, the backup,
// and whatever was kept. The backup's folder is added in parentheses only when it is known.
std::string LegacyCodexMigrationWarning(const std::string& runtime_dir,
                                        const kitengine::CodexLegacyMigrationReport& m) {
  const std::string backup = m.SnapshotDataDir.empty()
                                 ? m.SnapshotID
                                 : fmt::format("{} (files: {})", m.SnapshotID, m.SnapshotDataDir);
  std::string text = fmt::format(
      "migrated legacy Codex layout {} to {}; removed {} Zolvane file(s); pre-migration backup {}",
      m.LegacyDir, runtime_dir, m.Removed, backup);
  if (!m.Preserved.empty()) {
    // At most five kept files are named, while the count covers them all. With 7 files the text
    // says 7, names the first five and ends in ", ..."; with exactly 5 it names them all and has
    // no ellipsis.
    const size_t shown = std::min<size_t>(5, m.Preserved.size());
    text += fmt::format(
        "; kept {} unrecognized or edited file(s) in {}: {}", m.Preserved.size(), m.LegacyDir,
        strutil::Join(std::vector<std::string>(m.Preserved.begin(),
                                               m.Preserved.begin() + static_cast<long>(shown)),
                      ", "));
    if (m.Preserved.size() > 5) text += ", ...";
  }
  return text;
}

// Takes the report by reference because it has to mark it. When it returns early, as in a quiet
// run, the mark stays unset and the migration warning still appears in the rendered report. Call
// it before rendering, or the warning shows up in both places.
void AnnounceCodexLegacyMigration(io::Writer* err, bool quiet,
                                  std::optional<kitengine::CodexRuntimeReport>& report) {
  if (quiet || err == nullptr || !report || !report->LegacyMigration) return;
  (void)err->Write("[!] " + LegacyCodexMigrationWarning(report->RuntimeDir,
                                                        *report->LegacyMigration) +
                   "\n");
  report->migrationAnnounced = true;
}

}  // namespace zv::kitcmd
