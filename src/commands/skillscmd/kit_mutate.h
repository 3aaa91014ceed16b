// The start every changing `skills kit` command shares: the default scope,
// the skill-store requirement, the name, scope and runtime checks; the
// runtimes a manifest asks for; and the rendering of a transition result.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "core/personalkit/resolve.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {

std::string DefaultKitScope(const ctx::Context& ctx);
void ApplyDefaultKitScope(const ctx::Context& ctx, cmdtree::Command& cmd,
                          skilltransition::VendraMutateOptions& o,
                          const skilltransition::WarnFn& warn);
void AddKitMutateFlags(cmdtree::Command& cmd, skilltransition::VendraMutateOptions* options);
// Silences usage, sets the scope on the command's context, checks the store,
// the name, the scope and the runtimes (normalising them into options).
Result<skilltransition::VendraEnv> KitMutateStart(cmdtree::Command& cmd, const std::string& name,
                                                  skilltransition::VendraMutateOptions& options,
                                                  const skilltransition::WarnFn& warn);
Result<std::vector<std::string>> PlanRuntimes(const std::vector<std::string>& given,
                                              const skilltransition::WarnFn& warn,
                                              const personalkit::Plan& plan);

}  // namespace zv::skillscmd
