/*
 * Works out, from the kit's ownership index, what can be taken out of each claimed AGENTS.md.
 * PlanAgentsMDStrip checks a claim's path against the folder from AgentsMDOwnerRoot before it
 * looks at the file, then compares the section's digest with the recorded one. A claim ends as a
 * plan, as a modified path, or skipped because there is nothing to take out. An error on one claim
 * discards the whole result.
 */
#include "adapters/omp/agentsmdstrip.h"

#include <cstdlib>

#include "adapters/framework/abspath.h"
#include "adapters/omp/agentsmd.h"
#include "adapters/omp/guards.h"
#include "adapters/omp/ownership.h"
#include "adapters/omp/roots.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"

namespace zv::omp {

namespace {

using strutil::Quote;

bool SameDir(const std::string& a, const std::string& b) {
  return pathx::Clean(a) == pathx::Clean(b) || fsutil::SamePath(a, b);
}

// An unset variable or a path that cannot be made absolute counts as no match, so the caller goes
// on to its other checks.
bool IsGlobalZolvaneHome(const std::string& dir) {
  const std::string t = env::Trimmed(env::kProductHomeVar);
  if (t.empty()) return false;
  auto abs = framework::AbsPath(t);
  return abs.ok() && SameDir(*abs, dir);
}

}  // namespace

Result<std::string> AgentsMDOwnerRoot(const std::string& lifecycle) {
  const std::string l = pathx::Clean(lifecycle);
  // The lifecycle folder lies three levels below the product folder: /w/app/.zolvane/a/b/c gives h
  // = /w/app/.zolvane and p = /w/app.
  const std::string h = pathx::Dir(pathx::Dir(pathx::Dir(l)));
  const std::string p = pathx::Dir(h);
  bool global = IsGlobalZolvaneHome(h);
  // The user-wide test must come before the check on the folder name: a .zolvane directly in the
  // user's home would also pass as a project and yield the wrong owner.
  if (!global) {
    const std::string home = env::UserHome();
    global = !home.empty() && SameDir(p, home);
  }
  if (global) {
    auto root = ResolveGlobalRoot();
    if (!root.ok())
      return Errorf("omp: resolve global AGENTS.md owner for {}: {}", Quote(l), root.error());
    return pathx::Dir(*root);
  }
  if (pathx::Base(h) == ".zolvane") return p;
  return Error::New("omp: lifecycle root " + Quote(l) +
                    " is not a project install, so it owns no AGENTS.md");
}

Result<std::vector<std::string>> AgentsMDClaimPaths(const std::string& lifecycle,
                                                    const std::string& kit) {
  auto idx = LoadOwnership(lifecycle, kit);
  if (!idx.ok()) return idx.error();
  std::vector<std::string> out;
  for (const OwnershipClaim& c : idx->Claims)
    if (c.Class == "native" && c.Kind == "agents_md") out.push_back(pathx::Clean(c.Path));
  return out;
}

Result<AgentsMDStripResult> PlanAgentsMDStrip(const std::string& lifecycle, const std::string& kit) {
  auto idx = LoadOwnership(lifecycle, kit);
  if (!idx.ok()) return idx.error();
  AgentsMDStripResult out;
  std::string owner;
  const std::string start = AgentsMDStartLine(kit);
  for (const OwnershipClaim& c : idx->Claims) {
    if (c.Class != "native" || c.Kind != "agents_md") continue;
    const std::string path = pathx::Clean(c.Path);
    const std::string q = Quote(path);
    if (pathx::Base(path) != "AGENTS.md")
      return Error::New("omp: ownership claim " + q + " is not an AGENTS.md path");
    // Resolved at the first matching claim and reused after that, so a kit without such claims
    // does not fail over an owner it does not need.
    if (owner.empty()) {
      auto r = AgentsMDOwnerRoot(lifecycle);
      if (!r.ok()) return Errorf("omp: resolve AGENTS.md owner root: {}", r.error());
      owner = *r;
    }
    if (!SameDir(pathx::Dir(path), owner))
      return Error::New("omp: ownership claim " + q + " is outside the owning root " + Quote(owner));
    // Lstat looks at the entry itself, so a link is seen as a link and refused, not followed to a
    // file elsewhere.
    auto look = fsutil::Lstat(path);
    if (!look.ok()) {
      // The file is already gone, which leaves nothing to take out and is no error.
      if (fsutil::IsNotExist(look.error())) continue;
      return Errorf("omp: stat AGENTS.md {}: {}", q, look.error());
    }
    if (look->IsSymlink() || !look->IsRegular())
      return Error::New("omp: AGENTS.md " + q + " is not a regular file");
    auto bytes = fsutil::ReadFile(path);
    if (!bytes.ok()) return Errorf("omp: read AGENTS.md {}: {}", q, bytes.error());
    // Without a start line the section is already absent, so the path is neither planned nor
    // reported as modified.
    if (bytes->find(start) == std::string::npos) continue;
    // A claim settled without a section digest, an interrupted one, a
    // doubled section: nothing proves the text is the kit's, so it stays.
    auto section = AgentsMDSectionHash(*bytes, kit);
    if (c.Pending || c.SectionSHA256.empty() || !section || *section != c.SectionSHA256) {
      out.modified.push_back(path);
      continue;
    }
    AgentsMDStripPlan plan;
    plan.Path = path;
    plan.Root = owner;
    plan.Current = *bytes;
    plan.SectionSHA256 = c.SectionSHA256;
    std::string rest = RemoveOMPAgentsMDSection(*bytes, kit);
    // A file that held just the section leaves nothing behind and is marked for removal; any other
    // text is kept byte for byte in NextBytes.
    if (strutil::TrimSpace(rest).empty())
      plan.Remove = true;
    else
      plan.NextBytes = std::move(rest);
    out.plans.push_back(std::move(plan));
  }
  return out;
}

}  // namespace zv::omp
