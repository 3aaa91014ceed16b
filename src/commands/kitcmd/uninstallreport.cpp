// The uninstall report as the command shows it: styled text, plain text,
// and the "kit.uninstall" JSON envelope around the report's record.
#include <fmt/format.h>

#include <utility>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/kitcmd/uninstallcmd.h"

namespace zv::kitcmd {

namespace {

// Plain and pretty output share this body and differ only in the three marker strings passed in,
// so a wording change here reaches both.
Error WriteText(const kituninstall::UninstallReport& r, bool verbose, io::Writer& out,
                const std::string& ok, const std::string& info, const std::string& warn) {
  std::string status;
  std::string marker = ok;
  // This test comes before DryRun, so a dry run that finds nothing reads "not installed in the ...
  // scope" with the info marker, not "dry-run".
  if (r.NothingToRemove) {
    marker = info;
    status = "not installed in the " + r.Scope + " scope";
  } else {
    status = r.DryRun ? "dry-run" : "uninstalled";
    // The suffix follows either word, giving "dry-run from this project" or "uninstalled from this
    // project".
    if (r.ScopeDetected) status += " from this project";
  }
  // What brings the removed files back comes first, so that it is seen.
  for (const installtxn::RecoverySnapshot& s : r.Recovery) {
    ZV_TRY_STATUS(out.Write(fmt::format("{} pre-uninstall snapshot: {}\n", info, s.ID)));
    ZV_TRY_STATUS(out.Write(fmt::format("{} verify: {}\n", info, s.VerifyCommand)));
    // At most one of these two lines appears: the restore command wins, and the manual path is
    // used only when that command is empty. With both empty, the snapshot shows just its ID and
    // verify command.
    if (!s.RestoreCommand.empty())
      ZV_TRY_STATUS(out.Write(fmt::format("{} restore: {}\n", info, s.RestoreCommand)));
    else if (!s.ManualDataPath.empty())
      ZV_TRY_STATUS(out.Write(fmt::format("{} manual recovery data: {}\n", info, s.ManualDataPath)));
  }
  ZV_TRY_STATUS(out.Write(fmt::format("{} kit {} {} ({} delete, {} preserve, {} skip)\n", marker,
                                      r.Kit, status, r.Deleted, r.Preserved, r.Skipped)));
  // Each file kept for the user's edits is named whatever the verbosity:
  // the runtime still loads it, which "uninstalled" alone would hide.
  for (const kituninstall::KeptEditedFile& k : r.KeptEdited) {
    // An empty Skill means the kept file itself is what the runtime loads, giving "still loads
    // it"; a named one gives "still loads the skill ... from it". The suffix is left off in the
    // first case to avoid "it from it".
    const std::string what = k.Skill.empty() ? "it" : "the skill " + strutil::Quote(k.Skill);
    const std::string loads =
        k.StillLoaded ? k.Runtime + " still loads " + what + (k.Skill.empty() ? "" : " from it")
                      : "it stays, though " + k.Runtime + " no longer loads " + what +
                            " once the plugin is gone";
    ZV_TRY_STATUS(out.Write(fmt::format("{} {} {}: you changed it since the install, so {}; remove "
                                        "it with: {}\n",
                                        warn, r.DryRun ? "will keep" : "kept", k.Path, loads,
                                        k.RemoveCommand)));
  }
  if (verbose) {
    // The pairs hold pointers into r, so the path lists are not copied; r has to outlive the loop,
    // which the reference parameter ensures.
    for (const auto& [label, list] :
         {std::pair<const char*, const std::vector<std::string>*>{"remove", &r.RemovedPaths},
          {"strip", &r.ConfigPaths},
          {"preserve", &r.PreservedPaths},
          {"skip", &r.SkippedPaths}}) {
      for (const std::string& p : *list) ZV_TRY_STATUS(out.Write(fmt::format("    {} {}\n", label, p)));
    }
  }
  // The warnings are the last block, so returning here skips nothing else.
  if (r.Warnings.empty()) return {};
  ZV_TRY_STATUS(out.Write(fmt::format("{} Kit uninstall completed with {} attention item(s).\n",
                                      warn, r.Warnings.size())));
  // The count above is of warnings, while DisclosedLines decides which lines are shown, so the two
  // numbers need not match. The hint follows only when it reports something hidden.
  render::Disclosed shown = render::DisclosedLines(strutil::Join(r.Warnings, "\n"), verbose);
  for (const std::string& line : shown.lines) ZV_TRY_STATUS(out.Write("    " + line + "\n"));
  if (shown.hidden) ZV_TRY_STATUS(out.Write(fmt::format("    {}\n", render::kVerboseHint)));
  return {};
}

}  // namespace

// Verbose plays no part here; it shapes only the text forms.
zv::Result<json::Value> UninstallReportVM::ToJSON() const {
  return render::WrapJSON("kit.uninstall", Result.ToJSON()).ToValue();
}

Error UninstallReportVM::ToPlain(io::Writer& out) const {
  return WriteText(Result, Verbose, out, "[OK]", "[i]", "[!]");
}

Error UninstallReportVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return WriteText(Result, Verbose, out, theme.Marker("ok"), theme.Marker("info"),
                   theme.Marker("warn"));
}

}  // namespace zv::kitcmd
