// What the install inventory (install/installtxn/inventory.h) needs of the
// adapters: the runtimes that install, where each keeps a kit's records at
// user level and in a project, and how a receipt is read. The inventory sits
// below the adapters, so the engine hands it these from the runtime rows;
// kit listing, refresh, update and the command table's project views all
// scan installs through the same services.
#pragma once

#include "install/installtxn/inventory.h"

namespace zv::kitengine {

installtxn::InventoryServices InstallInventoryServices();

}  // namespace zv::kitengine
