/*
 * Turns an interactive skill choice into the plain include list of an install request.
 * ResolveInteractiveSkillSelection decides whether asking is possible, gets the kit through load
 * and hands its skill names to the picker callback in io; TerminalSkillPicker builds such a
 * callback around a terminal form. The request changes only at the very end, so a refusal, a
 * failed load or a cancel leaves its lists as they were.
 */
#include "commands/kitcmd/skill_picker.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/term/theme.h"
#include "cli/tui/models/wizard.h"
#include "cli/tui/tui.h"
#include "kits/kitengine/kitengine.h"

namespace zv::kitcmd {

SkillPicker TerminalSkillPicker(const ctx::Context& ctx) {
  return [ctx](const std::string& kit,
               const std::vector<std::string>& names) -> Result<std::vector<std::string>> {
    std::vector<tui::models::Option> options;
    for (const std::string& n : names) options.push_back({n, n});
    // The field binds to a copy on the heap, so the bindings stay valid
    // while the form model is copied around.
    auto chosen = std::make_shared<std::vector<std::string>>();
    // Both lambdas hold the same shared pointer: the form writes marks through one and reads them
    // back through the other, and the return below reads that same vector.
    std::vector<tui::models::Field> fields = {tui::models::MultiSelectField(
        fmt::format("Skills of {}", kit),
        "Mark the skills to install; with none marked every skill is installed.",
        std::move(options), [chosen] { return *chosen; },
        [chosen](const std::vector<std::string>& v) { *chosen = v; })};
    tui::models::WizardModel form(std::move(fields),
                                  tui::models::StockWizardTheme(term::DefaultTheme().Caps), ctx);
    tui::Final<tui::models::WizardModel> r = tui::Run(form);
    if (r.Err) return r.Err;
    // Without this check an unfinished form would return an empty list, which means every skill.
    if (!r.Model.Done()) return Error::New("the skill form ended without an answer");
    return *chosen;
  };
}

Error ResolveInteractiveSkillSelection(
    const SkillPickerIO& io, kitengine::InstallRequest& p,
    const std::function<Result<std::shared_ptr<const kitloader::Kit>>()>& load) {
  if (!p.skillSelection.SelectInteractive) return {};
  // The lists are compared after normalising, so one that normalises to nothing is no conflict.
  if (!kitengine::NormalizeSkillNameList(p.skillSelection.Include).empty() ||
      !kitengine::NormalizeSkillNameList(p.skillSelection.Exclude).empty())
    return Error::New("init: --select-skills cannot be combined with --skills or --exclude-skills");
  if (io.no_interactive || !io.stdin_is_terminal || !io.pick)
    return Error::New(
        "init: --select-skills requires an interactive terminal; use --skills or "
        "--exclude-skills for scripted installs");
  // Loading waits until the refusals above have passed.
  auto kit = load();
  if (!kit.ok()) return kit.error();
  // A kit that lists a skill twice offers it once.
  const std::vector<std::string> names =
      kitengine::NormalizeSkillNameList(kitengine::SkillNamesFromKit(**kit));
  // With no names to show, the only possible answer would be the empty one.
  if (names.empty())
    return Error::New(fmt::format("init: kit {} has no selectable skills", strutil::Quote(p.kitName)));
  Result<std::vector<std::string>> picked = io.pick(p.kitName, names);
  if (!picked.ok()) {
    if (errors::Is(picked.error(), tui::ErrCancelled()) ||
        errors::Is(picked.error(), errors::ErrUserCancelled())) {
      if (!io.quiet && io.err != nullptr) (void)io.err->Write("[!] aborted by user\n");
      return kitengine::ErrInstallAborted();
    }
    return Errorf("init: select skills: {}", picked.error());
  }
  p.skillSelection.Include = kitengine::NormalizeSkillNameList(*picked);
  return {};
}

}  // namespace zv::kitcmd
