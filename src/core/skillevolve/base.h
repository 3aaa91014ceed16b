// The base of a skill improvement and the per-file diffs of a candidate.
//
// Every step after evidence collection works against the skill's base: its
// tree in the foundation kit, or the composition a personal kit already
// applies to it. The skills commands know where kits live, so they hand in
// a BaseResolver; ResolveBase checks its answer, so a resolver that knows
// nothing of a skill cannot pass off an empty tree as a base. FileDiffs
// gives one entry per overlay operation, in the overlay's order, for the
// candidate record, the content gate and the offline evaluation alike.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"
#include "core/skillevolve/store.h"

namespace zv::skillevolve {

struct Base {
  std::string Identity;
  std::string Alias;
  std::string Kit;
  std::string Version;
  bool Shared = false;  // the alias is shared: apply forks instead of overlaying
  std::optional<ForkTarget> Fork;
  std::string FoundationTreeDigest;
  skilloverlay::Tree Tree;  // what the draft compiles against
  std::string PriorOverlayDigest;
  std::string PriorPersonalKit;
};

// From a skill reference or identity to its base; the skills commands
// supply it.
using BaseResolver = std::function<Result<Base>(const ctx::Context& ctx, const std::string& skill)>;

// The resolver's base, checked: a coded resolver error comes back as it
// is, any other becomes "evolve.base_unresolved", and so does a base
// without an identity or a tree digest.
Result<Base> ResolveBase(const ctx::Context& ctx, const BaseResolver& resolver, const std::string& skill);

// One FileDiff per overlay operation, in operation order. A file missing
// on either side counts as empty; a non-text side gives binary and no
// line counts.
std::vector<FileDiff> FileDiffs(const skilloverlay::Overlay& overlay, const skilloverlay::Tree& base,
                                const skilloverlay::Tree& candidate);

}  // namespace zv::skillevolve
