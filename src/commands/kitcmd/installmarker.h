// Install markers: the files whose presence shows that a folder holds an
// install of a kit for a runtime (adapters/adapter/installmarker.h).
#pragma once

#include "adapters/adapter/installmarker.h"

namespace zv::kitcmd {

using adapter::HasRefreshInstallMarker;

}  // namespace zv::kitcmd
