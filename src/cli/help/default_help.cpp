// The choice of help text for a help request. Every request gets the full
// help for now; a shorter form for people at a terminal belongs here, behind
// the same function, so the help function and its callers stay unchanged.
#include "base/io/writer.h"
#include "cli/help/render.h"

namespace zv::help {

Error RenderDefaultHelp(cmdtree::Command& cmd, io::Writer& out, const HelpStyles& styles) {
  Result<std::string> full = RenderHelpString(cmd, styles);
  if (!full.ok()) return full.error();
  return out.Write(*full);
}

}  // namespace zv::help
