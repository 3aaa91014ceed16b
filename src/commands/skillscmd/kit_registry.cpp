/*
 * Wraps the opener and the command in an argument-free callback, borrowing both, for the engine's
 * client opener.
 */
#include "commands/skillscmd/kit_registry.h"

namespace zv::skillscmd {

Result<OpenedKitClient> OpenKitClient(cmdtree::Command& cmd, const VendraOpener& opener, std::string_view what) {
  cmdtree::Command* c = &cmd;
  return personalkitengine::OpenKitClient([&opener, c] { return opener(*c); }, what);
}

}  // namespace zv::skillscmd
