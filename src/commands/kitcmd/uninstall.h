// `zv kit uninstall`: the uninstall planner's services filled from the kit
// commands' paths and refusals and the adapter registry.
#pragma once

#include "commands/kituninstall/kituninstall.h"
#include "runtime/installtxn/lifecycletargets.h"

namespace zv::kitcmd {

// The adapter registry's answers to the lifecycle questions.
installtxn::LifecycleRegistry LifecycleRegistryFromAdapters();
kituninstall::Services UninstallServices();

}  // namespace zv::kitcmd
