/*
 * Walks the project registry and calls stat on each registered folder, collecting those that
 * cannot be reached. The walk stops early once the context is done, and the verdict then depends
 * on both what was found and how far it got. Only a complete walk without orphans reports the
 * projects as verified.
 */
#include "install/checks/projects.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/env/env.h"

namespace zv::checks {

namespace {

constexpr size_t kOrphansShown = 5;

// Lists at most kOrphansShown entries and counts the rest: 7 orphans give five lines and "(+ 2
// more)", while exactly 5 give no extra line.
std::string OrphanEvidence(const std::vector<std::string>& orphans) {
  std::string out = fmt::format("{} orphaned {} (directory missing):", orphans.size(),
                                orphans.size() == 1 ? "entry" : "entries");
  for (size_t i = 0; i < orphans.size() && i < kOrphansShown; ++i) out += "\n  " + orphans[i];
  if (orphans.size() > kOrphansShown)
    out += fmt::format("\n  (+ {} more)", orphans.size() - kOrphansShown);
  return out;
}

}  // namespace

Error ProjectRegistryCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  auto entries = ListFn ? ListFn(ctx) : projectregistry::ListFrom(ctx, env::ProductHome());
  if (!entries.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = "read project registry: " + entries.error().Message();
    return {};
  }
  if (entries->empty()) {
    out.Status = doctor::kOK;
    out.Evidence = "registry empty, no projects registered";
    return {};
  }
  std::vector<std::string> orphans;
  size_t seen = 0;
  for (const projectregistry::Entry& e : *entries) {
    // Tested before counting, so seen holds only entries that were really examined.
    if (ctx.Done()) break;
    ++seen;
    struct stat st{};
    if (::stat(e.Dir.c_str(), &st) == 0) continue;
    // ENOENT and ENOTDIR mean the folder is gone. Other errors keep their text, so a permission
    // problem can be told from a deleted folder.
    if (errno == ENOENT || errno == ENOTDIR) orphans.push_back(e.Dir);
    else orphans.push_back(fmt::format("{} (stat error: {})", e.Dir, std::strerror(errno)));
  }
  // Orphans already found are reported even after a cut-off walk, with the progress appended.
  if (!orphans.empty()) {
    out.Status = doctor::kWarn;
    out.FixCmd = "zv projects prune --orphans";
    out.Evidence = OrphanEvidence(orphans);
    if (seen < entries->size())
      out.Evidence += fmt::format("\nstopped after {} of {}", seen, entries->size());
    return {};
  }
  if (seen < entries->size()) {
    // Not every folder was looked at: no claim that they were verified.
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format("stopped after {} of {}", seen, entries->size());
    return {};
  }
  out.Status = doctor::kOK;
  out.Evidence = fmt::format("{} project(s) verified", entries->size());
  return {};
}

}  // namespace zv::checks
