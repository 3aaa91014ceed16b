#include "adapters/codex/freshladder.h"

#include <fmt/format.h>

#include <set>

#include "adapters/codex/ownership.h"
#include "adapters/codex/scriptladder.h"
#include "adapters/codex/sidecars.h"
#include "base/pathx/pathx.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/ownership.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::codex {

namespace {

// Where Codex keeps the live hook and runnable scripts of this route.
// unmanaged: runnable script trees holding a link or another entry that
// is not ours to manage, so nothing inside them is ever removed.
struct CodexLadderRoots {
  std::vector<std::string> hooks;
  std::vector<std::string> scripts;
  std::vector<std::string> unmanaged;

  // The unmanaged tree path lies strictly below, or empty.
  std::string UnmanagedRootOf(const std::string& path) const {
    for (const std::string& u : unmanaged)
      if (installtxn::PathWithinRoot(path, u)) return u;
    return "";
  }

  // "hook script", "runnable script" or empty.
  std::string Noun(const std::string& path) const {
    for (const std::string& h : hooks) {
      if (!installtxn::PathWithinRoot(path, h)) continue;
      if (path == pathx::Join({h, ".zolvane-runtime.json"})) break;
      return "hook script";
    }
    for (const std::string& s : scripts)
      if (installtxn::PathWithinRoot(path, s)) return "runnable script";
    return "";
  }
};

std::string CodexLiveRoot(const installtxn::InstallTargetRoute& route) {
  if (route.Target != "codex") return "";
  if (!route.ProjectDir.empty()) return pathx::Join({route.ProjectDir, ".codex"});
  const std::string home = env::CodexHome();
  if (home.empty()) return "";
  auto abs = installtxn::AbsClean(home);
  return abs.ok() ? abs.value() : std::string();
}

CodexLadderRoots CodexLiveLadderRoots(const installtxn::InstallTargetRoute& route) {
  CodexLadderRoots out;
  const std::string root = CodexLiveRoot(route);
  if (root.empty()) return out;
  const std::string hooks = pathx::Join({root, "hooks"});
  out.hooks.push_back(hooks);
  if (route.ProjectDir.empty()) {
    auto live = ResolveLiveHooksRoot(root);
    if (live.ok() && pathx::Clean(*live) != hooks) out.hooks.push_back(pathx::Clean(*live));
  }
  std::vector<std::string> trees = {pathx::Join({root, "scripts"})};
  if (route.ProjectDir.empty()) {
    auto live = ResolveLiveHooksRoot(root);
    if (live.ok()) {
      const std::string runnable = pathx::Clean(CodexRunnableScriptsRoot(*live));
      if (runnable != trees[0]) trees.push_back(runnable);
    }
  }
  for (const std::string& t : trees) {
    auto skip = RunnableScriptsTreeSkip(t);
    (skip.ok() && skip->empty() ? out.scripts : out.unmanaged).push_back(t);
  }
  return out;
}

class OutsideRules : public framework::FreshOutsideRules {
 public:
  OutsideRules(CodexLadderRoots ladder, std::string lifecycle)
      : ladder_(std::move(ladder)), lifecycle_(std::move(lifecycle)) {}

  bool Skip(const std::string& path) const override {
    return pathx::Base(path) == "hooks.json" || !ladder_.UnmanagedRootOf(path).empty();
  }

  Result<framework::OutsideRuling> Rule(const std::string& path, const std::string& sha256,
                                        const std::string& recorded) const override {
    framework::OutsideRuling r;
    if (ladder_.Noun(path).empty()) return r;
    auto [outcome, err] = FreshResetHookScriptOutcome(lifecycle_, path, sha256);
    if (err) {
      return Errorf(
          "init --fresh: cannot read the Codex script ownership claims; refusing a "
          "reset: {}",
          err);
    }
    r.ruled = true;
    if (outcome == HookScriptOutcome::Restorable) {
      r.discard = true;
    } else if (outcome != HookScriptOutcome::Owned && sha256 != recorded) {
      r.keep = true;
    }
    return r;
  }

 private:
  CodexLadderRoots ladder_;
  std::string lifecycle_;
};

}  // namespace

framework::StaleDecider CodexStaleHookKeeper(
    const std::vector<installtxn::InstallTargetRoute>& routes, const std::string& effective_dir,
    const std::vector<std::string>& discards) {
  const installtxn::InstallTargetRoute* route = nullptr;
  for (const auto& r : routes) {
    if (r.Target == "codex" && pathx::Clean(r.EffectiveDir) == pathx::Clean(effective_dir)) {
      route = &r;
      break;
    }
  }
  if (route == nullptr) return nullptr;
  CodexLadderRoots ladder = CodexLiveLadderRoots(*route);
  if (ladder.hooks.empty()) return nullptr;
  std::set<std::string> discard;
  for (const std::string& d : discards) discard.insert(pathx::Clean(d));
  return [ladder = std::move(ladder), lifecycle = route->LifecycleDir,
          discard = std::move(discard)](
             const std::string& raw, const std::string& hash) -> Result<framework::StaleDecision> {
    const std::string path = pathx::Clean(raw);
    framework::StaleDecision d;
    if (std::string u = ladder.UnmanagedRootOf(path); !u.empty()) {
      d.keep = true;
      d.note = fmt::format(
          "force refresh: kept retired Codex runnable script {}: {} holds a link or another entry "
          "Zolvane does not manage, so Zolvane does not remove anything in it",
          path, u);
      return d;
    }
    const std::string noun = ladder.Noun(path);
    if (noun.empty()) return d;
    auto [outcome, err] = FreshResetHookScriptOutcome(lifecycle, path, hash);
    if (err) return Errorf("read the Codex script ownership claims: {}", err);
    switch (outcome) {
      case HookScriptOutcome::Owned:
        d.remove = true;
        return d;
      case HookScriptOutcome::SiblingOwned:
        d.keep = true;
        d.note = fmt::format(
            "force refresh: kept retired Codex {} {}: another installed kit claims this file in "
            "its codex-ownership.json, so it belongs to that kit; leave it in place",
            noun, path);
        return d;
      case HookScriptOutcome::Restorable: {
        if (discard.count(path)) {
          d.remove = true;
          d.modified = true;
          return d;
        }
        auto claimed = ClaimedHookScriptHash(lifecycle, path);
        if (!claimed.ok())
          return Errorf("read the Codex script ownership claims: {}", claimed.error());
        d.keep = true;
        d.hash = *claimed;
        return d;
      }
      default:
        d.keep = true;
        d.note = fmt::format(
            "force refresh: kept retired Codex {} {}: this kit holds no hashed claim for its "
            "current bytes in codex-ownership.json, so it may be a local edit; delete it by hand "
            "if it is no longer needed",
            noun, path);
        return d;
    }
  };
}

std::shared_ptr<const framework::FreshOutsideRules> FreshOutsideRules(
    const installtxn::InstallTargetRoute& route) {
  if (route.Target != runtimeinfo::kCodex) return nullptr;
  return std::make_shared<OutsideRules>(CodexLiveLadderRoots(route), route.LifecycleDir);
}

}  // namespace zv::codex
