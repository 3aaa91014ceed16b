// The install hooks the members of the write family (OpenCode, Grok Build,
// DSH) share: each member's Behaviour passes its own Member.
#pragma once

#include <memory>

#include "adapters/adapter/behaviour.h"
#include "adapters/writefamily/lifecycle.h"

namespace zv::writefamily {

// The context member m's writers run under during an install: every write
// and removal told to sink, and the stale files found gone already too.
ctx::Context InstallObservers(const ctx::Context& ctx, const Member& m,
                              const std::shared_ptr<adapter::InstallSink>& sink);

}  // namespace zv::writefamily
