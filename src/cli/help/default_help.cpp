// The choice of help text for a help request: the full help, or on a
// terminal the compact help when the full one runs past a screen.
#include <algorithm>

#include "base/io/writer.h"
#include "cli/help/compact.h"
#include "cli/help/render.h"

namespace zv::help {

namespace {
int CountLineBreaks(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}
}  // namespace

Error RenderDefaultHelp(cmdtree::Command& cmd, io::Writer& out, const HelpStyles& styles) {
  Result<std::string> full = RenderHelpString(cmd, styles);
  if (!full.ok()) return full.error();
  std::string chosen = std::move(*full);
  const int full_breaks = CountLineBreaks(chosen);
  if (!FullHelpRequested(cmd) && !ScriptedHelp(cmd) && IsTerminalWriter(out) &&
      full_breaks > kCompactThreshold) {
    Result<std::string> compact = RenderCompactHelpString(cmd, styles);
    if (!compact.ok()) return compact.error();
    // Only a shorter text is worth the switch.
    if (CountLineBreaks(*compact) < full_breaks) chosen = std::move(*compact);
  }
  return out.Write(chosen);
}

}  // namespace zv::help
