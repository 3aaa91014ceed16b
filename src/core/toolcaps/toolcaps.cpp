/*
 * Turns text into a capability key by searching the fixed table, and quotes unknown text in the
 * error.
 */
#include "core/toolcaps/toolcaps.h"

#include "base/strutil/strutil.h"

namespace zv::toolcaps {

Result<CapabilityKey> ParseCapabilityKey(std::string_view text) {
  for (std::string_view k : kCapabilityKeys)
    if (text == k) return CapabilityKey{std::string(k)};
  return Errorf("unknown capability {}", strutil::Quote(text));
}

}  // namespace zv::toolcaps
