// `zv kit uninstall`: the uninstall planner's services filled from the kit
// commands' paths and refusals and the adapter registry.
#pragma once

#include "kits/kituninstall/kituninstall.h"
#include "install/installtxn/lifecycletargets.h"

namespace zv::kitengine {

// The adapter registry's answers to the lifecycle questions.
installtxn::LifecycleRegistry LifecycleRegistryFromAdapters();
// The runtimes a project uninstall looks for records of in
// <project>/.zolvane/adapters/<id>/<kit>, in the order their roots are taken.
std::vector<std::string> ProjectNativeUninstallTargets(const installtxn::LifecycleRegistry& reg);
kituninstall::Services UninstallServices();

}  // namespace zv::kitengine
