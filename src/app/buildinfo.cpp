/*
 * Returns each ZV_LINK_ macro as it stands, with no fallback value.
 */
#include "app/buildinfo.h"

namespace zv::app {
const char* LinkedVersion() { return ZV_LINK_VERSION; }
const char* LinkedCommit() { return ZV_LINK_COMMIT; }
const char* LinkedDate() { return ZV_LINK_DATE; }
}  // namespace zv::app
