/*
 * Looks for what the legacy product left behind in a Claude home that carries the Zolvane marker,
 * and turns the findings into one doctor result. Run settles the home, reads the marker, then
 * gathers the record folders of the natively installed kits, because the settings inspection needs
 * them to tell a kit's own hooks from residue. Files, hooks and status line go into one item list
 * that feeds both the evidence text and the details. Hook commands and inspection errors pass
 * through the redaction helper first.
 */
#include "adapters/claude_code/doctor_residue.h"

#include <sys/stat.h>

#include <algorithm>

#include "adapters/claude_code/installmodes.h"
#include "adapters/claude_code/residue.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact.h"

namespace zv::claude_code {

namespace {

// The legacy product's files directly in the Claude home, in this order.
constexpr const char* kResidueFiles[] = {"statusline.cjs", ".qm.json"};

bool RegularFileAt(const std::string& path) {
  // stat follows links, so a link to a regular file counts, while a folder, a dangling link or a
  // path that cannot be read counts as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string RedactResidueText(const std::string& text, const std::string& claude_home) {
  // The home is named first: the redactor would otherwise show it by the
  // variable that points at it, which tells the reader less.
  std::string named = text;
  const std::string home = pathx::Clean(claude_home);
  // An empty search text would match at every position and the loop would never end; a bare "/"
  // would match the separators of unrelated paths.
  if (!home.empty() && home != "/") {
    // A hit counts only where the text ends or a slash, blank or quote follows. With the home
    // /u/.claude, the path /u/.claude/hooks/a.cjs gets the placeholder, while /u/.claude-old is a
    // different folder and is passed over.
    for (size_t at = named.find(home); at != std::string::npos; at = named.find(home, at)) {
      const size_t end = at + home.size();
      if (end < named.size() && named[end] != '/' && named[end] != ' ' && named[end] != '"' &&
          named[end] != '\'') {
        at = end;
        continue;
      }
      named.replace(at, home.size(), "<claude-home>");
      at += std::string("<claude-home>").size();
    }
  }
  diagnostics::RedactionOptions opts;
  opts.RedactEmails = true;
  opts.RedactPaths = true;
  opts.PathReplacements[home] = "<claude-home>";
  return diagnostics::RedactSecretsWithCounts(named, opts).text;
}

// The record folders of the natively installed kits, and whether every kit
// could be looked at.
std::vector<std::string> NativeLifecycleRoots(const std::string& claude_home,
                                              const std::string& product_home, bool* verified) {
  *verified = true;
  std::vector<std::string> roots;
  auto kits = DiscoverInstallModeKitNames(claude_home, product_home);
  // Without the kit list no kit can vouch for a hook, so the roots stay empty and the cleared flag
  // makes the caveat say so.
  if (!kits.ok()) {
    *verified = false;
    return roots;
  }
  for (const std::string& kit : *kits) {
    auto m = DetectInstallModes(claude_home, product_home, kit);
    // One failing kit clears the flag but does not stop the loop: of three kits with one failure,
    // the other two can still vouch for their hooks.
    if (!m.ok()) {
      *verified = false;
      continue;
    }
    if (m->NativeActive) roots.push_back(m->NativeMetadataDir);
  }
  return roots;
}

}  // namespace

std::string HookOwnershipCaveat(const std::vector<std::string>& kits, bool ownership_verified) {
  // The wider doubt comes first: when the installed kits could not all be looked at, a list of
  // names would be incomplete, so kits is ignored here.
  if (!ownership_verified)
    return " Zolvane hook ownership could not be fully verified (installed kits could not be "
           "discovered), so some listed settings.json hooks may belong to an installed kit: "
           "resolve the kit install problems `zv doctor` reports, then re-run `zv doctor` before "
           "removing any hook.";
  if (kits.empty()) return "";
  const std::string names = strutil::Join(kits, ", ");
  std::vector<std::string> commands;
  // One reinstall command per kit: for kits a and b the text names "a, b" and joins their two
  // commands with " and ".
  for (const std::string& k : kits)
    commands.push_back("`zv kit init " + k + " --target claude-code --global --force`");
  return " Zolvane hook ownership could not be fully verified (hook expectations of " + names +
         " are missing or unreadable), so some listed settings.json hooks may belong to " + names +
         ": reinstall with " + strutil::Join(commands, " and ") + " and re-run `zv doctor`" +
         " before removing any hook.";
}

// Trouble met while checking becomes a warning with evidence; the returned Error is empty on every
// path.
Error ResidualQMCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  std::string home = ClaudeHome;
  if (home.empty()) {
    auto h = framework::ResolveClaudeHomeFromEnv();
    if (!h.ok()) {
      out.Status = doctor::kWarn;
      out.Evidence = "residual_qm_content: cannot resolve claude home: " + h.error().Message();
      return {};
    }
    home = *h;
  }
  auto marker = ReadMarker ? ReadMarker(home) : install::ReadMarker(home);
  if (!marker.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "residual_qm_content: marker unreadable: " + marker.error().Message();
    return {};
  }
  // This must precede the search: in a home without the marker the same files and hooks are not
  // residue, so the result is a skip, not a pass.
  if (!*marker) {
    out.Status = doctor::kSkip;
    out.Evidence = "no Zolvane marker — residual-QM check applies only to ZV-owned homes";
    return {};
  }
  bool verified = true;
  const std::vector<std::string> roots = NativeLifecycleRoots(home, ZolvaneHome, &verified);

  std::vector<std::string> items;
  bool qm_json = false;
  for (const char* name : kResidueFiles) {
    if (!RegularFileAt(pathx::Join({home, name}))) continue;
    items.emplace_back(name);
    if (std::string(name) == ".qm.json") qm_json = true;
  }
  auto residue = InspectQuillmereSettingsResidue(home, roots);
  if (!residue.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "residual_qm_content: cannot inspect settings.json: " +
                   RedactResidueText(residue.error().Message(), home);
    return {};
  }
  if (!residue->Hooks.empty()) items.emplace_back("settings.json:hooks");
  if (residue->StatusLine) items.emplace_back("settings.json:statusLine");
  std::vector<std::string> hook_strings;
  for (const QuillmereHookResidue& h : residue->Hooks)
    hook_strings.push_back(h.Event + ": " + RedactResidueText(h.Command, home));
  // Byte order makes the report independent of the order of discovery: .qm.json, then the settings
  // hooks, the settings status line, and statusline.cjs last.
  std::sort(items.begin(), items.end());
  if (items.empty()) {
    out.Status = doctor::kOK;
    out.Evidence = "ZV-owned home is clean — no residual Quillmere content detected";
    return {};
  }
  std::vector<std::string> shown;
  for (const std::string& item : items) {
    // The hook item carries its commands in brackets, such as settings.json:hooks (Stop: cmd1;
    // PreToolUse: cmd2). The details keep the plain item and list the hooks apart.
    if (item == "settings.json:hooks" && !hook_strings.empty())
      shown.push_back(item + " (" + strutil::Join(hook_strings, "; ") + ")");
    else
      shown.push_back(item);
  }
  out.Status = doctor::kWarn;
  out.Advisory = true;
  out.Evidence = "residual Quillmere content on an Zolvane-owned home: " +
                 strutil::Join(shown, ", ") +
                 ". The takeover should have removed these. Review and remove them manually, or "
                 "restore the pre-takeover snapshot with `zv backups restore <id>` (see `zv "
                 "backups list`) to recover your prior ~/.claude.";
  if (!hook_strings.empty()) out.Evidence += HookOwnershipCaveat(residue->UnidentifiedKits, verified);
  if (qm_json)
    out.Evidence +=
        " .qm.json may still hold preferences that never reached config.yaml: run `zv migrate "
        "prefs --dry-run` before removing it.";
  json::Array residual, hooks;
  for (const std::string& i : items) residual.emplace_back(i);
  for (const std::string& h : hook_strings) hooks.emplace_back(h);
  out.Details["residual"] = json::Value(std::move(residual));
  out.Details["hooks"] = json::Value(std::move(hooks));
  // The key is missing when no hook was listed, so a reader must not take its absence for false.
  // It is true only if all kits could be inspected and none stayed unidentified.
  if (!hook_strings.empty())
    out.Details["hook_ownership_verified"] =
        json::Value(verified && residue->UnidentifiedKits.empty());
  return {};
}

}  // namespace zv::claude_code
