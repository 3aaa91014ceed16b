#include "adapters/cursor/behaviour.h"

#include "adapters/cursor/detection.h"
#include "adapters/cursor/doctor_checks.h"
#include "adapters/cursor/emitter.h"
#include "adapters/cursor/homes.h"
#include "adapters/cursor/livehooks.h"
#include "adapters/cursor/uninstallplan.h"
#include "adapters/framework/observer.h"
#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::cursor {

namespace {

// Each write and removal the emitter makes told to the install's
// transaction as Codex's are, and the stale files it found gone kept for
// the transaction's record.
ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  return framework::SinkObservers(ctx, runtimeinfo::kCursor, sink);
}

// The project's .cursor, else the user's (below ZOLVANE_CURSOR_HOME when
// set).
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r, bool,
                                                     const std::string& home) {
  if (!r.ProjectDir.empty()) return std::vector<std::string>{r.RuntimeDir};
  const std::string base = env::Trimmed("ZOLVANE_CURSOR_HOME");
  return std::vector<std::string>{pathx::Join({base.empty() ? home : base, ".cursor"})};
}

Result<std::vector<std::string>> SkillsRoots(const std::string& project) {
  if (!project.empty()) return std::vector<std::string>{ProjectSkillsRoot(project)};
  ZV_ASSIGN_OR_RETURN(std::string root, GlobalSkillsRoot());
  return std::vector<std::string>{root};
}

// Cursor's hooks are told as its hooks.json and ownership index hold
// them after the install.
const framework::HookReadbackCapability& HookReadback() {
  static const framework::HookReadbackCapability k{
      .ReadLiveHooks = SummarizeEmittedCursorHooks,
  };
  return k;
}

}  // namespace

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.uninstall_planner = PlanUninstall;
  b.project_install_evidence = ProjectInstallEvidence;
  b.hook_readback = &HookReadback();
  b.doctor_check = DoctorCheck;
  b.skills_roots = SkillsRoots;
  return b;
}

}  // namespace zv::cursor
