// Install markers: the files whose presence shows that a folder holds an
// install of a kit for a runtime (adapters/framework/installmarker.h).
#pragma once

#include "adapters/framework/installmarker.h"

namespace zv::kitcmd {

using framework::HasRefreshInstallMarker;

}  // namespace zv::kitcmd
