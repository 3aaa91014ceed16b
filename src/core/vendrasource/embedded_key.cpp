// The registry's signing key and default host, set by the build
// (ZV_VENDRA_KEY_ID, ZV_VENDRA_PUBLIC_KEY, ZV_VENDRA_HOST, ZV_VENDRA_ACCOUNT_HOST) so that changing
// them recompiles this file alone.
#include "core/vendrasource/client.h"
#include "core/vendrasource/link.h"
#include "core/vendrasource/trust.h"

#ifndef ZV_VENDRA_KEY_ID
#define ZV_VENDRA_KEY_ID ""
#endif
#ifndef ZV_VENDRA_HOST
#define ZV_VENDRA_HOST "registry.vendra.dev"
#endif
#ifndef ZV_VENDRA_ACCOUNT_HOST
#define ZV_VENDRA_ACCOUNT_HOST "accounts.vendra.dev"
#endif
#ifndef ZV_VENDRA_PUBLIC_KEY
#define ZV_VENDRA_PUBLIC_KEY ""
#endif

namespace zv::vendrasource {

std::string DefaultHost() { return ZV_VENDRA_HOST; }
std::string AccountHost() { return ZV_VENDRA_ACCOUNT_HOST; }

Result<KeyMap> EmbeddedKeys() { return DecodeKey(ZV_VENDRA_KEY_ID, ZV_VENDRA_PUBLIC_KEY); }

}  // namespace zv::vendrasource
