// Build metadata fixed when zv is linked (CMake cache values ZV_VERSION,
// ZV_COMMIT, ZV_DATE). Values are as linked, possibly empty.
#pragma once

namespace zv::app {
const char* LinkedVersion();
const char* LinkedCommit();
const char* LinkedDate();
}  // namespace zv::app
