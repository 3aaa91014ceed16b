// The human report of the drift check.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/term/theme.h"
#include "commands/auditcmd/audit.h"
#include "core/kitguidance/kitguidance.h"
#include "platform/fsutil/file.h"

namespace zv::auditcmd {

namespace {

// An unknown kind gets "?" so that a new one still shows up in the report.
std::string_view Symbol(const std::string& kind) {
  if (kind == "added") return "+";
  if (kind == "removed") return "-";
  if (kind == "modified") return "~";
  return "?";
}

// A failed stat counts as not a directory, so a path that can't be read is reported as not
// installed.
bool IsDir(const std::string& path) {
  auto fi = fsutil::Stat(path);
  return fi.ok() && fi->IsDir();
}

// Describes one kit by the first state that applies: folder absent, manifest issue, drift, match,
// no manifest. The order matters, since a manifest that can't be used says nothing reliable about
// drift.
std::string RenderKit(const kitaudit::KitAudit& k, const term::Theme& theme) {
  std::string name = theme.Bold.Render(k.Kit);
  if (!IsDir(k.PluginDir))
    return fmt::format("{} {}: not installed ({})\n", theme.Marker("info"), name, k.PluginDir);
  // Tells issues apart by the start of their text, so rewording them in kitaudit can change which
  // line is printed.
  if (strutil::HasPrefix(k.ManifestIssue, "manifest")) {
    return fmt::format("{} {}: {}; no install manifest recorded; cannot audit recorded ownership\n",
                       theme.Marker("warn"), name, k.ManifestIssue);
  }
  if (!k.ManifestIssue.empty()) {
    return fmt::format("{} {}: {}; cannot audit recorded ownership\n", theme.Marker("warn"), name,
                       k.ManifestIssue);
  }
  if (k.HasManifest && !k.Drift.empty()) {
    std::string out =
        fmt::format("{} {}: {} drift item(s)\n", theme.Marker("warn"), name, k.Drift.size());
    for (const kitaudit::DriftEntry& d : k.Drift)
      out += fmt::format("    {} {:<8} {}\n", Symbol(d.Kind), d.Kind, d.RelPath);
    return out;
  }
  if (k.HasManifest) return fmt::format("{} {}: clean\n", theme.Marker("ok"), name);
  // Reached with no issue and no manifest, so there is nothing to compare with; it is marked as
  // information, not as a warning.
  return fmt::format("{} {}: no install manifest recorded; cannot audit (legacy install)\n",
                     theme.Marker("info"), name);
}

}  // namespace

// Writes the mode line, one block per kit and a closing summary, and returns at the first failed
// write. The summary shows one thing only, with drift ahead of manifest issues.
Error RenderHuman(io::Writer& out, const kitaudit::AuditResult& r, const term::Theme& theme) {
  if (Error e = out.Write(fmt::format("{} Audit mode: {} ({})\n", theme.Marker("info"),
                                      r.InstallMode, r.Scope)))
    return e;
  if (r.Kits.empty()) {
    return out.Write(
        fmt::format("{} No installed Zolvane kits found to audit.\n", theme.Marker("info")));
  }
  for (const kitaudit::KitAudit& k : r.Kits) {
    if (Error e = out.Write(RenderKit(k, theme))) return e;
  }
  int drift = r.DriftCount();
  int issues = r.ManifestIssueCount();
  if (drift > 0) {
    // Points into r.Kits, which stays unchanged here. It is used below without a null check, so
    // DriftCount may be above zero only if some kit has drift entries.
    const kitaudit::KitAudit* first = nullptr;
    int drifted = 0;
    for (const kitaudit::KitAudit& k : r.Kits) {
      // Only kits with entries count: for kits with 0, 2 and 3 entries, drifted is 2 and first is
      // the second kit, whose name goes into the suggested command.
      if (k.Drift.empty()) continue;
      ++drifted;
      if (first == nullptr) first = &k;
    }
    std::string kit = first->Kit;
    // Drops the three characters of the prefix, so "zv-torvik" becomes "torvik", the form passed
    // to RefreshCommand.
    if (strutil::HasPrefix(kit, "zv-")) kit = kit.substr(3);
    std::string command = kitguidance::RefreshCommand(kit, {"--yes"});
    // An empty command means there is none to suggest for this kit, and the message below explains
    // what to refresh instead.
    if (!command.empty()) {
      return out.Write(fmt::format(
          "\n{} {} drift item(s) detected across {} kit(s). Start with `{}`; repeat per drifted "
          "kit.\n",
          theme.Marker("warn"), drift, drifted, command));
    }
    return out.Write(fmt::format(
        "\n{} {} drift item(s) detected across {} kit(s). Internal composition sources are not "
        "repair targets; refresh the installed child kit that contains this content.\n",
        theme.Marker("warn"), drift, drifted));
  }
  // Reached only without drift, as both drift messages return. This is a warning in the text; the
  // exit code is decided by the command, which needs --strict to fail on it.
  if (issues > 0) {
    return out.Write(fmt::format(
        "\n{} {} manifest issue(s) detected. Use `zv audit --strict` in CI to fail on anchor "
        "loss.\n",
        theme.Marker("warn"), issues));
  }
  return out.Write(
      fmt::format("\n{} Install matches recorded manifest. No drift.\n", theme.Marker("ok")));
}

}  // namespace zv::auditcmd
