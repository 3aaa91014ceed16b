// Install markers: the files whose presence shows that a folder holds an
// install of a kit for a runtime (its receipt, its native path index, its
// ownership record, or a runtime's own marker such as a plugin manifest).
#pragma once

#include <string>

namespace zv::framework {

// Never fails: a path that cannot be queried counts as absent; a link
// counts by what it points to.
bool HasRefreshInstallMarker(const std::string& dir, const std::string& runtime);

}  // namespace zv::framework
