// Children of the skills group owned by other parts of the program: the
// exec broker's command and its dependencies (shared with the skill tools'
// execute service), and the one feature switch the group reads itself.
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/exec_cmd.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/vendra_ref.h"
#include "commands/skillscmd/vendra_run.h"
#include "kits/skillexec/skillexec.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {

// The exec broker's command over the group's registry opener, its scope
// loading (the same trust checks as every store-backed command) and its
// secrets store.
skillexec::ExecDeps GroupExecDeps() {
  skillexec::ExecDeps deps;
  deps.RequireVendra = [] { return skilltransition::CheckVendraEnabled(); };
  deps.LoadLock = [](const std::string& home, const std::string& dir,
                     std::string_view scope) -> Result<skillstate::Lock> {
    ZV_ASSIGN_OR_RETURN(skilltransition::VendraScope loaded,
                        skilltransition::LoadVendraScope(home, dir, scope));
    return std::move(loaded.lock);
  };
  deps.SecretStore = [](const ctx::Context&, bool allowPrompt,
                        io::Writer& prompts) -> Result<std::unique_ptr<secrets::Store>> {
    ZV_ASSIGN_OR_RETURN(skilltransition::VendraStore opened, skilltransition::VendraSecretsStore(prompts, allowPrompt, "skills exec"));
    return std::move(opened.store);
  };
  return deps;
}

std::unique_ptr<cmdtree::Command> NewExecCmd(VendraOpener opener) {
  return NewExecCmdWith(GroupExecDeps(), std::move(opener));
}


}  // namespace zv::skillscmd
