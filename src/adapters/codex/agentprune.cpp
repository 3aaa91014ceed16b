#include "adapters/codex/agentprune.h"

#include <fmt/format.h>

#include <algorithm>
#include <fcntl.h>

#include <set>
#include <system_error>

#include "adapters/codex/agents.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/tempdir.h"

namespace zv::codex {

namespace {

// The extension as written: the text from the last '.' of the last element.
std::string RawExt(const std::string& path) {
  // A dot in a folder name does not count: "a.b/c" gives "", while "agents/x.toml" gives ".toml".
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

std::string LinkedKeptText(const std::vector<std::string>& names, const std::string& file) {
  return fmt::format(
      "init --fresh: kept Codex agent files registered as {}, because {} is a link Zolvane does "
      "not rewrite; remove those [agents.<slug>] entries there to let a later reset drop them",
      strutil::Join(names, ", "), file);
}

// The view's files, its agents folder and the view itself.
void RemoveShadow(const std::string& view, const std::vector<std::string>& created) {
  // Files go first, then their folder, then the view, since a folder must be empty to be removed
  // by name. Only names in created are touched, and failures are ignored because this is cleanup.
  auto r = fsutil::Root::Open(view);
  if (r.ok()) {
    for (const std::string& n : created) (void)r->Remove("agents/" + n);
    (void)r->Remove("agents");
  }
  (void)fsutil::RemoveTempDir(view);
}

}  // namespace

std::optional<CodexAgentFileRef> CodexAgentFile(const std::string& path) {
  // Judged by the path text alone, without a look at the disk: "/h/.codex/agents/planner.toml"
  // gives root "/h/.codex" and name "planner.toml". The extension must be lower case.
  const std::string clean = pathx::Clean(path);
  if (RawExt(clean) != ".toml") return std::nullopt;
  const std::string parent = pathx::Dir(clean);
  if (pathx::Base(parent) != "agents") return std::nullopt;
  return CodexAgentFileRef{pathx::Dir(parent), pathx::Base(clean)};
}

Result<AgentPruneResult> PruneCodexAgentConfig(const std::string& root,
                                               const std::string& view_root,
                                               const AgentPruneCallbacks& cb) {
  AgentPruneResult out;
  const std::string file = pathx::Join({root, "config.toml"});
  // Lstat looks at the entry itself, so a linked config.toml is still recognised below. A missing
  // file means there is nothing to prune and is no error.
  auto info = fsutil::Lstat(file);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return out;
    return Errorf("init --fresh: inspect {}: {}", file, info.error());
  }
  auto text = fsutil::ReadFile(file);
  if (!text.ok()) return Errorf("init --fresh: read {}: {}", file, text.error());
  PrunedAgents pruned = PruneDanglingAgentEntries(*text, view_root);
  // Pruning was worked out before this test because the message must name the tables concerned.
  // Removable and unremovable ones are listed together, since neither kind is touched in a linked
  // file.
  if (!info->IsRegular() || info->IsSymlink()) {
    std::vector<std::string> names = pruned.Pruned;
    names.insert(names.end(), pruned.Kept.begin(), pruned.Kept.end());
    if (!names.empty()) out.linkedKept = LinkedKeptText(names, file);
    return out;
  }
  if (!pruned.Kept.empty()) {
    out.warning = fmt::format(
        "init --fresh: left dangling [agents.<slug>] entries in {} because removing them would "
        "change other settings: {}; remove them by hand",
        file, strutil::Join(pruned.Kept, ", "));
  }
  // PruneDanglingAgentEntries fills either Pruned or Kept, not both, so a result that carries the
  // warning above leaves here without a write.
  if (pruned.Pruned.empty()) return out;
  // The order matters: prepare runs while the old content is still in place, and its failure
  // leaves the file unchanged. A failure of record comes after the write, so the error then
  // describes a file that has already changed.
  if (cb.prepare) {
    if (Error e = cb.prepare(file)) return Errorf("init --fresh: prepare {}: {}", file, e);
  }
  const uint32_t mode = info->Perm();
  if (Error e = fsutil::WriteFileAtomic(file, pruned.Text, mode))
    return Errorf("init --fresh: write {}: {}", file, e);
  if (cb.record) {
    if (Error e = cb.record(file, pruned.Text, mode))
      return Errorf("init --fresh: record {}: {}", file, e);
  }
  out.notice = fmt::format("removed dangling Codex agent registration(s) {} from {}",
                           strutil::Join(pruned.Pruned, ", "), file);
  return out;
}

Result<AgentsShadow> CodexAgentsShadow(const std::string& root,
                                       const std::vector<std::string>& excluded) {
  auto made = fsutil::MakeTempDir("zv-fresh-codex-agents-");
  if (!made.ok()) return Errorf("init --fresh: stage Codex agent view: {}", made.error());
  const std::string view = made.value();
  std::vector<std::string> created;
  // Captures created by reference, so a failure halfway through the loop below also removes the
  // files made up to then.
  auto fail = [&](const Error& e) -> Error {
    RemoveShadow(view, created);
    return e;
  };
  auto opened = fsutil::Root::Open(view);
  if (!opened.ok()) return fail(Errorf("init --fresh: stage Codex agent view: {}", opened.error()));
  if (Error e = opened->Mkdir("agents", 0700))
    return fail(Errorf("init --fresh: stage Codex agent view: {}", e));
  std::set<std::string> skip;
  for (const std::string& n : excluded) skip.insert(strutil::ToLower(pathx::Clean(n)));
  const std::string agents = pathx::Join({root, "agents"});
  auto listed = fsutil::ListDirNames(agents);
  if (!listed.ok() && !fsutil::IsNotExist(listed.error()))
    return fail(Errorf("init --fresh: list {}: {}", agents,
                       std::generic_category().message(fsutil::ErrnoOf(listed.error()))));
  // A missing agents folder gives an empty view rather than an error.
  const std::vector<std::string> names = listed.ok() ? *listed : std::vector<std::string>{};
  for (const std::string& n : names) {
    if (skip.count(strutil::ToLower(pathx::Clean(n))) || RawExt(n) != ".toml") continue;
    // An empty file is enough, because the dangling test only asks whether the path exists.
    auto f = opened->OpenFile("agents/" + n, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f.ok()) return fail(Errorf("init --fresh: stage Codex agent view: {}", f.error()));
    created.push_back(n);
  }
  // The cleanup holds its own copies of view and created, since it runs after this function's
  // locals are gone. The caller has to call it.
  return AgentsShadow{view, [view, created]() { RemoveShadow(view, created); }};
}

Result<AgentPruneResult> PruneCodexAgentTableBeforeRemoval(const std::string& path,
                                                           const AgentPruneCallbacks& cb) {
  auto ref = CodexAgentFile(path);
  if (!ref) return AgentPruneResult{};
  if (!fsutil::Lstat(pathx::Join({ref->root, "config.toml"})).ok()) return AgentPruneResult{};
  auto shadow = CodexAgentsShadow(ref->root, {ref->name});
  if (!shadow.ok()) return shadow.error();
  auto r = PruneCodexAgentConfig(ref->root, shadow->root, cb);
  shadow->cleanup();
  return r;
}

Result<AgentPruneSummary> PruneCodexAgentConfigsAfterRemovals(
    const std::vector<std::string>& removed, const AgentPruneCallbacks& cb) {
  // Several files removed from one root lead to a single pass over its config.toml. An error stops
  // at that root, and roots pruned earlier stay pruned.
  std::set<std::string> roots;
  for (const std::string& p : removed)
    if (auto ref = CodexAgentFile(p)) roots.insert(ref->root);
  AgentPruneSummary out;
  for (const std::string& root : roots) {
    auto r = PruneCodexAgentConfig(root, root, cb);
    if (!r.ok()) return r.error();
    if (!r->linkedKept.empty()) out.warnings.push_back(r->linkedKept);
    if (!r->notice.empty()) out.notices.push_back(r->notice);
    if (!r->warning.empty()) out.warnings.push_back(r->warning);
  }
  return out;
}

}  // namespace zv::codex
