// The interactive side of a skill selection: --select-skills shows the
// kit's skills in the terminal form and turns what the user marked into the
// include list. It needs the terminal, so it stays with the command; the
// name lists and the narrowing of the kit are in skill_selection.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "core/kitloader/kitloader.h"
#include "kits/kitengine/kitengine.h"

namespace zv::kitcmd {

// The picker's side of a run.
// Shows the kit's skill names and answers the ones the user marked (none
// marked: every skill); a cancel is an error for which IsUserCancel holds.
using SkillPicker = std::function<Result<std::vector<std::string>>(
    const std::string& kit, const std::vector<std::string>& names)>;

// The terminal form's multiple choice, one page, shared with setup and
// onboarding.
SkillPicker TerminalSkillPicker(const ctx::Context& ctx);

struct SkillPickerIO {
  io::Writer* err = nullptr;  // where a cancel is reported
  bool stdin_is_terminal = false;
  bool no_interactive = false;  // --no-interactive or --json
  bool quiet = false;
  SkillPicker pick;
};
// With --select-skills: lets the user mark skills of the kit and makes them
// the include list (none marked: every skill). load gives the kit the picker
// lists, read as the install will read it. Redirected input, --json and
// --no-interactive are refused: there is no one to ask.
Error ResolveInteractiveSkillSelection(
    const SkillPickerIO& io, kitengine::InstallRequest& p,
    const std::function<Result<std::shared_ptr<const kitloader::Kit>>()>& load);

}  // namespace zv::kitcmd
