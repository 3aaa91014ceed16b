// The sweep of agent files an earlier emission of the kit wrote and this one
// no longer owns: Antigravity would go on loading them otherwise.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "adapters/agy/policy.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::agy {
namespace {

using strutil::Quote;

std::string StaleAgentLabel(const std::string& agents, const std::string& path,
                            const std::map<std::string, std::string>& blocked) {
  auto b = blocked.find(pathx::Clean(path));
  if (b != blocked.end()) return "the earlier copy of blocked agent " + Quote(b->second);
  auto rel = pathx::Rel(agents, pathx::Dir(path));
  if (!rel.ok() || *rel == ".") return "a stale agent file";
  return "agent " + Quote(*rel) + " that this kit no longer projects";
}

}  // namespace

Result<std::vector<std::string>> NativeWritePolicy::PruneStaleAgents(
    const std::string& root_in, const std::string& agents_in,
    const std::map<std::string, std::string>& blocked) {
  std::string root, agents;
  if (Error e = AbsoluteManagedPaths(root_in, agents_in, &root, &agents)) return e;
  std::vector<std::string> lines;
  std::vector<std::string> candidates;
  for (const auto& [p, _] : prior_) {
    const std::string c = pathx::Clean(p);
    if (c == agents || !fsutil::IsUnderBase(agents, c)) continue;
    if (NativeHashAtPath(next_, c)) continue;
    candidates.push_back(c);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& path : candidates) {
    const std::string recorded = prior_.at(path);
    const std::string label = StaleAgentLabel(agents, path, blocked);
    if (NativeHashSetAtPath(shared_, path) != nullptr) continue;
    std::string reason;
    bool changed = false;
    if (Error e = fsutil::ValidateNoLinkPath(root, path, false)) {
      reason = "its path is linked or unsafe (" + e.Message() + ")";
    } else {
      auto st = fsutil::Lstat(path);
      if (!st.ok()) {
        if (fsutil::IsNotExist(st.error())) continue;
        return Errorf("agy emitter: inspect stale agent {}: {}", Quote(path), st.error());
      }
      if (!st->IsRegular() || st->IsSymlink()) {
        reason = "it is not a regular file";
      } else {
        std::string digest;
        auto m = CaptureNativeMutation(root, path, &digest);
        if (!m.ok()) return m.error();
        if (digest == recorded) {
          if (Error e = fsutil::ValidateNoLinkPath(root, path, false))
            return Errorf("agy emitter: revalidate stale agent {}: {}", Quote(path), e);
          if (Error e = ValidateCapturedNativeState(path, true, digest)) return e;
          if (::unlink(path.c_str()) != 0)
            return Errorf("agy emitter: remove stale agent {}: {}", Quote(path),
                          fsutil::NewPathError("remove", path, fsutil::Errno(errno)));
          mutations_.push_back(std::move(m).value());
          if (Error e = framework::ObserveAfterRemoval(ctx_, runtimeinfo::kAgy, path)) return e;
          const std::string dir = pathx::Dir(path);
          if (dir != agents) ::rmdir(dir.c_str());
          lines.push_back("agy: removed " + label + " at " + Quote(path) +
                          ", which an earlier zv wrote; agy no longer loads it");
          continue;
        }
        reason = "it changed since Zolvane wrote it; agy still loads it, so delete it if it "
                 "should not run";
        changed = true;
      }
    }
    if (!req_.Force) {
      if (changed) preserved_.push_back(path);
      next_[path] = recorded;
      lines.push_back("agy: kept " + label + " at " + Quote(path) + " because " + reason +
                      "; it stays recorded so uninstall still covers it");
    } else {
      lines.push_back("agy: left " + label + " at " + Quote(path) + " because " + reason +
                      "; this refresh's stale sweep decides whether it is removed or stays "
                      "recorded");
    }
  }
  return lines;
}

}  // namespace zv::agy
