// The one question a project run asks on a terminal before it writes: the
// planned file changes and runtime passes on a full screen, y or enter to
// go on, n, q, esc or ctrl+c to stop. Interactive runs also wait longer
// for a kit lifecycle lock another process holds.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/tui/tui.h"
#include "commands/updatecmd/project.h"
#include "platform/env/env.h"
#include "platform/lockhome/lockhome.h"

namespace zv::updatecmd {

namespace {

// Limits the file rows only; the counts above them still cover the whole plan.
constexpr size_t kShownFiles = 20;
constexpr auto kLockPatience = std::chrono::seconds(90);

// Each marker is four characters wide, padded where needed, so the paths line up. A class not
// listed here shows as [?].
const char* Marker(const kitupdate::FileClass& c) {
  if (c == "new") return "[+] ";
  if (c == "clean") return "[OK]";
  if (c == "missing") return "[~] ";
  if (c == "modified") return "[!] ";
  return "[?] ";
}

}  // namespace

bool IsTTY() { return HooksSlot().stdoutIsTTY(); }

// Attaches a lock deadline to the command's context, so it must be called before that context is
// handed to the code that takes the lock. The deadline is a fixed point 90 seconds from this call,
// so time spent before the wait counts against it.
void WithInteractiveLifecycleLockPatience(cmdtree::Command& c, const flags::UniversalFlags& uf,
                                          bool stdout_tty) {
  if (!stdout_tty || uf.JSON || uf.NoInteractive) return;
  // A background child has nobody watching who could make use of a longer wait.
  if (kitupdate::IsBackgroundUpdateChild()) return;
  io::Writer* err = &c.ErrOrStderr();
  c.SetContext(lockhome::WithKitLifecycleLockPatience(
      c.Context(), ctx::Clock::now() + kLockPatience,
      [err](const std::string& text) { (void)err->Write("[i] " + text + "\n"); }));
}

// Classifies each incoming file for the confirmation screen, in the order of the incoming tree. If
// the classification tables cannot be built, files start as "new" and only the checks on disk
// below refine that.
std::vector<TuiFilePlan> BuildTUIPlans(const ctx::Context& ctx, const std::string& project_dir,
                                       const projects::Tracker& tracker,
                                       const kitupdate::IncomingTree& incoming, bool force) {
  auto tables = kitupdate::BuildUpdateClassification(ctx, tracker);
  std::vector<TuiFilePlan> out;
  for (const auto& [rel, body] : incoming) {
    kitupdate::FileClass cls = "new";
    if (tables.ok()) {
      if (auto c = kitupdate::ClassifyIncomingSnapshot(rel, *tables); c.ok()) cls = *c;
    }
    // A file with no record that already exists on disk may be the user's own, so it is shown as
    // modified. With force it keeps the "new" class.
    if (cls == "new" && !force) {
      if (auto st = kitupdate::UpdateTargetState(project_dir, rel); st.ok() && *st != "missing")
        cls = "modified";
    }
    // Identical content needs no write, so the row is left out; a plan can end up empty this way.
    if (cls == "clean" && kitupdate::UpdateTargetRegularBodyMatches(project_dir, rel, body)) continue;
    out.push_back({rel, cls});
  }
  return out;
}

// Sets one of the two answers and quits; other keys and messages leave the screen open.
tui::Cmd TuiModel::Update(const tui::Msg& msg) {
  const auto* key = std::get_if<tui::KeyMsg>(&msg);
  if (!key) return {};
  const std::string& k = key->Name;
  if (k == "y" || k == "Y" || k == "enter") {
    confirmed = true;
    return tui::Cmd::Quit();
  }
  if (k == "n" || k == "N" || k == "q" || k == "esc" || k == "ctrl+c") {
    aborted = true;
    return tui::Cmd::Quit();
  }
  return {};
}

std::string TuiModel::View() const {
  // Once answered, the screen draws as empty, so no stale question is left behind.
  if (confirmed || aborted) return "";
  int update = 0, skipped = 0, fresh = 0;
  for (const TuiFilePlan& p : plans) {
    if (p.cls == "clean" || p.cls == "missing") ++update;
    if (p.cls == "modified") ++skipped;
    if (p.cls == "new") ++fresh;
  }
  std::string v = "zv update -- planned changes\n\n";
  v += fmt::format("  [OK] {} to update  [!] {} skipped (user-modified)  [+] {} new\n\n", update,
                   skipped, fresh);
  for (size_t i = 0; i < plans.size(); ++i) {
    // With 23 plans, 20 rows are followed by "... and 3 more"; with exactly 20 the loop ends first
    // and no tail appears.
    if (i == kShownFiles) {
      v += fmt::format("  ... and {} more\n", plans.size() - kShownFiles);
      break;
    }
    v += fmt::format("  {} {}\n", Marker(plans[i].cls), plans[i].relPath);
  }
  if (!runtimes.empty()) {
    v += fmt::format("\n  runtime installs to refresh ({}):\n", runtimes.size());
    for (const std::string& r : runtimes) v += "  [~]  " + r + "\n";
  }
  v += "\nProceed? [y/N] ";
  return v;
}

// True means go on. With nothing planned it answers true without opening a screen.
Result<bool> RunTUIConfirm(const ctx::Context& ctx, io::Writer& out,
                           const std::vector<TuiFilePlan>& plans,
                           const std::vector<std::string>& runtimes) {
  if (plans.empty() && runtimes.empty()) return true;
  // Checked first, so a cancelled run does not open a prompt.
  if (Error e = ctx.Err()) return Errorf("update tui: {}", e);
  TuiModel m;
  m.plans = plans;
  m.runtimes = runtimes;
  tui::Final<TuiModel> fin = tui::Run(m);
  if (fin.Err) return Errorf("update tui: {}", fin.Err);
  if (fin.Model.aborted) {
    if (Error e = out.Write("[!] Update aborted.\n")) return e;
    return false;
  }
  // False as well if the screen ended without an answer, so only an explicit yes lets the run
  // write.
  return fin.Model.confirmed;
}

}  // namespace zv::updatecmd
