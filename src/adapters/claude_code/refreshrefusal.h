// The Claude Code refusals of a kit refresh the update command explains: a
// linked folder or path in the Claude Code home, with the update's own
// rerun command in the repair step.
#pragma once

#include "adapters/framework/refreshrefusal.h"
#include "base/errors/error.h"

namespace zv::claude_code {

bool ExplainRefreshRefusal(const Error& err, const framework::RefreshRefusalQuery& q,
                           framework::RefreshRefusal& out);

}  // namespace zv::claude_code
