// `zv policy`: the user and agent surface of the project agent policy.
//
// status shows what .zolvane/policy.yaml enforces and where each rule came
// from; check answers for one operation (a path, a command, a diff); validate
// reports conflicts and drift, for CI; compile proposes rules from the
// instruction files into .zolvane/policy-candidates.yaml; adopt promotes
// named proposals into the policy. Every subcommand renders one result and
// maps it to an exit code: a result that is itself the answer (a block, a
// conflict) is rendered in full and then exits non-zero without an error box.
//
// compile and adopt never write through a link: a .zolvane folder or a
// destination that is a link, or that resolves outside the project, is
// refused with nothing written. adopt holds .zolvane/policy.lock from the
// read to the write, so two adopts at once cannot lose a rule.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::policycmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::policycmd
