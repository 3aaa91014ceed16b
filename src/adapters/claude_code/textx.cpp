/*
 * Turns path text into forward-slash form, one replacement for each backslash.
 */
#include "adapters/claude_code/textx.h"

#include "base/strutil/strutil.h"

namespace zv::claude_code {

std::string ForwardSlashes(std::string_view s) { return strutil::ReplaceAll(s, "\\", "/"); }

}  // namespace zv::claude_code
