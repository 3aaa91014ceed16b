// The Grok Build emitter: projects one kit into a project's .grok folder, or
// into the user-wide root (GROK_HOME, else ~/.grok) for a global request that
// does not skip activation. Rules, agents and skills become Grok Build's own
// files, the kit's hooks become its hook file, scripts become runnable
// copies beside the hooks when the kit has hooks, and every other export is
// kept as an inactive sidecar copy in the adapter's lifecycle root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/writefamily/layoutmember.h"

namespace zv::grok {

class Emitter : public writefamily::LayoutEmitter {
 public:
  Emitter();

 protected:
  Result<writefamily::PreparedFamilyEmission::ApplyFn> PrepareApply(
      const ctx::Context& ctx, const framework::EmitRequest& snapshot) const override;
};

}  // namespace zv::grok
