// The registry's signing key, set by the build (ZV_VENDRA_KEY_ID,
// ZV_VENDRA_PUBLIC_KEY) so that changing it recompiles this file alone.
#include "core/vendrasource/trust.h"

#ifndef ZV_VENDRA_KEY_ID
#define ZV_VENDRA_KEY_ID ""
#endif
#ifndef ZV_VENDRA_PUBLIC_KEY
#define ZV_VENDRA_PUBLIC_KEY ""
#endif

namespace zv::vendrasource {

Result<KeyMap> embeddedKeys() { return decodeKey(ZV_VENDRA_KEY_ID, ZV_VENDRA_PUBLIC_KEY); }

}  // namespace zv::vendrasource
