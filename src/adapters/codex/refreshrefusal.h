// The Codex refusals of a kit refresh the update command explains: legacy
// skills that must be migrated or that conflict, and a managed folder of
// the Codex home that links into the canonical Codex home.
#pragma once

#include "adapters/framework/refreshrefusal.h"
#include "base/errors/error.h"

namespace zv::codex {

bool ExplainRefreshRefusal(const Error& err, const framework::RefreshRefusalQuery& q,
                           framework::RefreshRefusal& out);

}  // namespace zv::codex
