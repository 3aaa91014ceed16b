// The Pi emitter: installs one kit into a project's Pi folder, <OutDir>/.pi:
// one skill folder .pi/skills/zv-<name>/ per skill, the kit's hook extension
// .pi/extensions/zolvane-hooks-<kit>/ (hooks.json adapted to the reviewed
// hook policy, the runtime marker, the security sentinel, the hook scripts,
// coding-level output styles, the status line, sidecars and runnable
// scripts) whose .zolvane/ folder holds the kit's ownership records, the
// kit's rules in .pi/rules/, its agents in .pi/agents/, and the inactive
// .pi/mcp.json sidecar.
//
// Prepare validates, resolves every location and plans every file in memory
// without writing; Apply writes the extension files, then each content
// category, then the ownership index, and re-checks the written hooks.json.
//
// A global install writes the same layout into the active Pi profile
// (PI_CODING_AGENT_DIR when it names another folder, else ~/.pi/agent) and
// into no other profile. A kit whose failure-closed gates cover every tool
// they must guard also gets the hook bridge module, index.ts, which Pi
// loads. Every emission also writes the shared agent runner
// (extensions/zolvane-agent/index.ts), whose Agent tool plays the agents.
//
// The Pi emitter installs a kit into a project's .pi folder, or with --global
// into the active Pi profile (PI_CODING_AGENT_DIR when it names another
// folder, else ~/.pi/agent) with the same layout; a profile guard keeps every
// write out of any other profile, and GlobalMutationPaths lists only owned
// names and recorded extension folders of every kit there. Its hook extension
// extensions/zolvane-hooks-<kit>/ is the kit's lifecycle folder: hooks, the
// bridge module, scripts and sidecars, and under .zolvane/ the ownership index
// (native-skill-paths.json, native-skill-hashes.json) of everything else the
// kit wrote: zv-* skill folders, zv-<kit>-*.md rules, Explore.md, Plan.md and
// zv-<kit>-*.md agents, zv-*.md prompt templates (the kit's commands,
// prompts.h, which Pi offers as /zv-<name>), the inactive mcp.json (a mcp.json
// no kit wrote is the user's and stays). A global install goes into a profile
// beside whatever it holds; only a file at one of the kit's own names that the
// kit did not write stops it. Each skill's helper scripts keep their execute
// bit, and the skill's text names them relative to the skill's folder
// (project) or by absolute path (profile), as Pi tells its model to resolve
// them. paths.h holds the category roots, the path guards and the owned names;
// managed.h the one writer of those files, which decides from the index (the
// kit's own last output is replaced, a sibling kit's is yielded to, a user's
// edit is kept or refused) and replaces through no-follow folder handles with
// a staged file and a pre-image, so a crash leaves the old file, the new one
// or the pre-image beside a missing one, and the residue blocks the next write
// until the user settles it. Agents reuse adapters/agentmodel for their
// models. exclusions.h keeps the profile's settings.json from loading a zv-
// skill twice when the shared agents skills root holds it too. runner.h is the
// agent runner every emission writes as extensions/zolvane-agent/index.ts (one
// fixed text all kits share and claim): its Agent tool plays an agent file as
// a child pi --mode json -p in a process group of its own, streams its
// progress, bounds its answer and kills the whole tree on cancel. Its
// description lists the agents the session can run (name and description),
// read when the session starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"

namespace zv::pi {

inline constexpr std::string_view kTarget = "pi";

class Emitter : public framework::Emitter,
                public framework::ProjectOnlyEmitter,
                public framework::GlobalMutationPathsEmitter {
 public:
  std::string Target() const override;
  bool ProjectOnly() const override { return false; }
  // The active profile, resolved through its existing ancestor.
  Result<std::vector<std::string>> GlobalMutationAnchors() const override;
  // What any kit may own in that profile (OwnedGlobalMutationPaths).
  Result<std::vector<std::string>> GlobalMutationPaths() const override;
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context& ctx, const framework::EmitRequest& req) override;
};

// The fixed preload that makes a crashed failure-closed hook exit 70.
std::string_view SecuritySentinelModule();

}  // namespace zv::pi
