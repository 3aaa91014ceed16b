/*
 * Keeps one kit's rules as a marked section inside a shared AGENTS.md. FindSections locates the
 * section, and merging, hashing and removal are all built on its matches, so they agree on where a
 * section starts and ends. Emission joins the exported rule files, merges them into the current
 * text and writes through the policy, which records the claim. Uninstall planning goes the other
 * way: it loads those claims, checks each path against the owning root, and sorts the files into
 * strippable, modified and linked.
 */
#include "adapters/opencode/agentsmd.h"

#include <cstdlib>

#include "adapters/framework/abspath.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/marker.h"
#include "adapters/opencode/installable.h"
#include "adapters/opencode/writepolicy.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::opencode {
namespace {

// Two nested ranges for one section: the outer one is what replacing and removing cut out, the
// inner one is what gets hashed. Line breaks around the markers can therefore change without
// changing the digest.
struct Match {
  size_t begin = 0;        // first byte, leading line break included
  size_t end = 0;          // one past the last byte, trailing break included
  size_t markedBegin = 0;  // start marker
  size_t markedEnd = 0;    // one past the end marker
};

// Left-to-right, non-overlapping matches of the kit's section.
std::vector<Match> FindSections(std::string_view text, std::string_view kit) {
  auto [start, end] = AgentsMDSectionMarkers(kit);
  std::vector<Match> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t s = text.find(start, from);
    if (s == std::string_view::npos) break;
    // The first end marker after the start closes the section, so a second start marker before it
    // is swallowed into the same match.
    size_t e = text.find(end, s + start.size());
    // A start marker without an end is no section: the search stops and the text from there on is
    // left alone.
    if (e == std::string_view::npos) break;
    Match m;
    m.markedBegin = s;
    m.markedEnd = e + end.size();
    m.begin = s;
    // An optional line break before, not reaching into an earlier match.
    const size_t floor = out.empty() ? 0 : out.back().end;
    // The lower bound keeps two touching sections apart. A line break between them already belongs
    // to the first match, and taking it again would make the ranges overlap and underflow the
    // length in ReplaceSections.
    if (m.begin > floor && text[m.begin - 1] == '\n') {
      --m.begin;
      if (m.begin > floor && text[m.begin - 1] == '\r') --m.begin;
    }
    m.end = m.markedEnd;
    if (m.end < text.size() && text[m.end] == '\n') {
      ++m.end;
    } else if (m.end + 1 < text.size() && text[m.end] == '\r' && text[m.end + 1] == '\n') {
      m.end += 2;
    }
    out.push_back(m);
    from = m.end;
  }
  return out;
}

// Needs matches in ascending order without overlap, as FindSections returns them. The text between
// them is copied as it is, and an empty replacement deletes the sections.
std::string ReplaceSections(std::string_view text, const std::vector<Match>& ms,
                            std::string_view with) {
  std::string out;
  size_t at = 0;
  for (const Match& m : ms) {
    out.append(text.substr(at, m.begin - at));
    out.append(with);
    at = m.end;
  }
  out.append(text.substr(at));
  return out;
}

// Resumes after each hit, so overlapping hits are not counted. The needle must not be empty, or
// the search position would not move past a hit.
size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace

std::pair<std::string, std::string> AgentsMDSectionMarkers(std::string_view kit) {
  return {"<!-- ZOLVANE-OPENCODE:START:" + std::string(kit) + " -->",
          "<!-- ZOLVANE-OPENCODE:END:" + std::string(kit) + " -->"};
}

// The leading and trailing line feeds are the ones FindSections takes into its outer range, so a
// later replacement does not pile up blank lines.
std::string BuildOpenCodeAgentsMDSection(std::string_view kit, std::string_view rules) {
  auto [start, end] = AgentsMDSectionMarkers(kit);
  return "\n" + start + "\n" + std::string(strutil::TrimSpace(rules)) + "\n" + end + "\n";
}

// For a kit without a section, "a\n\n" is trimmed to "a", gets one line feed and then the block,
// which gives "a\n\n<start>...<end>\n". Removing the section later takes the line feed before the
// start marker and the one after the end marker, leaving "a\n".
std::string MergeOpenCodeAgentsMD(std::string_view existing, std::string_view kit,
                                  std::string_view block) {
  auto ms = FindSections(existing, kit);
  if (!ms.empty()) {
    std::string out = ReplaceSections(existing, ms, block);
    // The block begins with a line feed, so a section at the top of the file would leave a blank
    // first line; leading line breaks are dropped from the result.
    size_t lead = out.find_first_not_of("\r\n");
    out.erase(0, lead == std::string::npos ? out.size() : lead);
    return out;
  }
  std::string out(existing);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (!out.empty()) out.push_back('\n');
  out.append(block);
  return out;
}

std::optional<std::string> AgentsMDSectionHash(std::string_view text, std::string_view kit) {
  auto ms = FindSections(text, kit);
  if (ms.size() != 1) return std::nullopt;
  // Two start markers before one end marker still give a single match, and a stray start after the
  // section gives none of its own. Counting the markers catches both, so an ambiguous file has no
  // digest.
  if (CountOf(text, AgentsMDSectionMarkers(kit).first) != 1) return std::nullopt;
  return writefamily::HashBytes(
      text.substr(ms[0].markedBegin, ms[0].markedEnd - ms[0].markedBegin));
}

std::string RemoveOpenCodeAgentsMDSection(std::string_view text, std::string_view kit) {
  return ReplaceSections(text, FindSections(text, kit), "");
}

std::string StripOpenCodeAgentsMD(std::string_view text, std::string_view kit) {
  return std::string(strutil::TrimSpace(RemoveOpenCodeAgentsMDSection(text, kit)));
}

// Decides whether uninstall may cut the section out without losing a user's edit. The tests run
// from the strictest to the most specific: a missing or pending claim and an ambiguous section are
// refused before any digest is compared.
bool AgentsMDSectionOwned(std::string_view text, std::string_view kit,
                          const writefamily::OwnershipClaim* prior) {
  if (prior == nullptr || prior->pending) return false;
  auto section = AgentsMDSectionHash(text, kit);
  if (!section) return false;
  // If the whole file is as recorded, the section inside it is too, so the section digest need not
  // be consulted.
  if (writefamily::HashBytes(text) == prior->sha256) return true;
  // A claim that carries no section digest gives nothing to compare, so a single well-formed
  // section is accepted as the kit's.
  if (prior->sectionSHA256.empty()) return true;
  // The user may have edited text around the section; only the marked part has to match here.
  return *section == prior->sectionSHA256;
}

std::string ClaudeMDShadowWarning(const std::string& base, const framework::EmitRequest& req) {
  std::string candidate;
  if (req.Global && !req.SkipActivation) {
    auto home = framework::UserHome();
    // Without a known home there is no candidate to look at, so the warning is dropped rather than
    // failing the emission.
    if (!home.ok() || home->empty()) return {};
    candidate = pathx::Join({*home, ".claude", "CLAUDE.md"});
  } else {
    candidate = pathx::Join({base, "CLAUDE.md"});
  }
  auto info = fsutil::Stat(candidate);
  if (!info.ok() || info->IsDir()) return {};
  return "opencode: created AGENTS.md, so OpenCode no longer loads " + candidate +
         " (it reads CLAUDE.md only when AGENTS.md is absent); copy its instructions into "
         "AGENTS.md outside the Zolvane section, or list it under \"instructions\" in "
         "opencode.json";
}

Error EmitAgentsMDRules(const ctx::Context& ctx, const std::string& base,
                        const std::string& nativeRoot,
                        const std::vector<writefamily::ExportEntry>& entries,
                        const framework::EmitRequest& req, writefamily::WritePolicy& wp) {
  std::string rules;
  for (const writefamily::ExportEntry& e : entries) {
    // Files are read through the same planner as other exports, and one unreadable entry fails the
    // emission before AGENTS.md is touched.
    auto files = writefamily::PlanEntryFiles(ctx, e.name, e.path, req);
    if (!files.ok())
      return Errorf("opencode emitter: read rules export {}: {}", strutil::Quote(e.path),
                    files.error());
    for (const writefamily::PlannedFile& f : *files) {
      // A blank line separates the files; the last one's surplus is trimmed when the section is
      // built.
      rules += f.data;
      rules += "\n\n";
    }
  }
  // Tests for any output at all: one planned file, even an empty one, adds two line feeds and so
  // still leads to a section.
  if (rules.empty()) return {};
  const bool global = req.Global && !req.SkipActivation;
  const std::string dir = global ? nativeRoot : base;
  const std::string dest = pathx::Join({dir, "AGENTS.md"});
  // A linked AGENTS.md is not written through, since its target may be a file shared with other
  // uses.
  auto [target, linked] = framework::LinkedLeaf(dest);
  if (linked) {
    // The earlier claim is carried into the next index, so the index still lists a section that an
    // earlier install wrote.
    auto it = wp.prior.find(dest);
    if (it != wp.prior.end() && it->second.kind == "agents_md") wp.next.Append(it->second);
    wp.Preserve(dest, framework::LinkedAgentsMDWarning("opencode", dest, target, global));
    return {};
  }
  std::string existing;
  auto current = fsutil::ReadFile(dest);
  if (current.ok()) {
    existing = std::move(current).value();
  } else if (fsutil::IsNotExist(current.error())) {
    // Asked only when AGENTS.md does not exist yet, because a file already there was hiding
    // CLAUDE.md before this emission.
    std::string warning = ClaudeMDShadowWarning(base, req);
    if (!warning.empty()) wp.warnings.push_back(std::move(warning));
  }
  const std::string& kit = wp.KitName();
  const std::string merged =
      MergeOpenCodeAgentsMD(existing, kit, BuildOpenCodeAgentsMDSection(kit, rules));
  // The base is the anchor and dir the root of the write. They are the same folder for a project,
  // while a global install writes inside the native root.
  return WriteOwned(ctx, wp, base, dir, "AGENTS.md", "agents_md", writefamily::kClassNative, merged,
                    writefamily::kFileMode);
}

bool SameDirectory(const std::string& a, const std::string& b) {
  // The textual test comes first, so equal paths match even when the folder does not exist.
  // Resolving links needs both paths to resolve, and a failure on either side counts as different.
  if (pathx::Clean(a) == pathx::Clean(b)) return true;
  auto ra = framework::RealPath(a);
  auto rb = framework::RealPath(b);
  return ra.ok() && rb.ok() && pathx::Clean(*ra) == pathx::Clean(*rb);
}

namespace {

bool IsGlobalZolvaneHome(const std::string& dir) {
  const std::string t = env::Trimmed(env::kProductHomeVar);
  // An unset or blank variable matches no folder; a relative value is made absolute before it is
  // compared.
  if (t.empty()) return false;
  auto abs = framework::AbsPath(t);
  return abs.ok() && SameDirectory(*abs, dir);
}

}  // namespace

Result<std::string> AgentsMDOwnerRoot(const std::string& lifecycleRoot) {
  const std::string l = pathx::Clean(lifecycleRoot);
  // Three levels up from the kit's folder lies the product folder. For
  // "/w/p/.zolvane/adapters/opencode/k", h is "/w/p/.zolvane" and p is "/w/p".
  const std::string h = pathx::Dir(pathx::Dir(pathx::Dir(l)));
  const std::string p = pathx::Dir(h);
  bool global = IsGlobalZolvaneHome(h);
  // The global test must come before the project test: a product folder directly in the user's
  // home is also named ".zolvane" and would otherwise pass for a project, with the home folder as
  // its owner.
  if (!global) {
    auto home = framework::UserHome();
    global = home.ok() && !home->empty() && SameDirectory(p, *home);
  }
  if (global) {
    auto root = ResolveGlobalRoot();
    if (!root.ok())
      return Errorf("opencode: resolve global AGENTS.md owner for {}: {}", strutil::Quote(l),
                    root.error());
    return root;
  }
  if (pathx::Base(h) == ".zolvane") return p;
  return Error::New("opencode: lifecycle root " + strutil::Quote(l) +
                    " is not a project install, so it owns no AGENTS.md");
}

Result<std::vector<std::string>> AgentsMDClaimPaths(const std::string& lifecycleRoot,
                                                    const std::string& kit) {
  auto idx = writefamily::LoadOwnership(OpenCodeMember(), lifecycleRoot, kit);
  if (!idx.ok()) return idx.error();
  std::vector<std::string> out;
  for (const writefamily::OwnershipClaim& c : idx->claims)
    if (c.cls == writefamily::kClassNative && c.kind == "agents_md")
      out.push_back(pathx::Clean(c.path));
  return out;
}

Result<AgentsMDStripResult> PlanAgentsMDStrip(const std::string& lifecycleRoot,
                                              const std::string& kit) {
  auto idx = writefamily::LoadOwnership(OpenCodeMember(), lifecycleRoot, kit);
  if (!idx.ok()) return idx.error();
  AgentsMDStripResult out;
  // The owner is resolved at the first AGENTS.md claim and then reused, so an index without such
  // claims does not fail on a lifecycle root that owns none.
  std::optional<std::string> owner;
  const std::string start = AgentsMDSectionMarkers(kit).first;
  for (const writefamily::OwnershipClaim& c : idx->claims) {
    if (c.cls != writefamily::kClassNative || c.kind != "agents_md") continue;
    const std::string path = pathx::Clean(c.path);
    const std::string q = strutil::Quote(path);
    if (pathx::Base(path) != "AGENTS.md")
      return Error::New("opencode: ownership claim " + q + " is not an AGENTS.md path");
    if (!owner) {
      auto r = AgentsMDOwnerRoot(lifecycleRoot);
      if (!r.ok()) return Errorf("opencode: resolve AGENTS.md owner root: {}", r.error());
      owner = *r;
    }
    // The path comes from a file on disk, so it is checked against the owning root; a claim that
    // points elsewhere fails the whole plan instead of being skipped.
    if (!SameDirectory(pathx::Dir(path), *owner))
      return Error::New("opencode: ownership claim " + q + " is outside the owning root " +
                        strutil::Quote(*owner));
    auto look = fsutil::Lstat(path);
    if (!look.ok()) {
      // A file that is already gone needs no work. Other failures are reported, because the
      // section might still be there.
      if (fsutil::IsNotExist(look.error())) continue;
      return Errorf("opencode: stat AGENTS.md {}: {}", q, look.error());
    }
    if (look->IsSymlink()) {
      // Reads through the link to learn whether the section is there; a link whose target is
      // missing is passed over.
      auto through = fsutil::ReadFile(path);
      if (!through.ok()) {
        if (fsutil::IsNotExist(through.error())) continue;
        return Errorf("opencode: read linked AGENTS.md {}: {}", q, through.error());
      }
      if (through->find(start) == std::string::npos) continue;
      out.linked.push_back(path);
      continue;
    }
    if (!look->IsRegular()) return Error::New("opencode: AGENTS.md " + q + " is not a regular file");
    auto bytes = fsutil::ReadFile(path);
    if (!bytes.ok()) return Errorf("opencode: read AGENTS.md {}: {}", q, bytes.error());
    // Without the start marker nothing of the kit is left, so the file is neither planned nor
    // listed as modified.
    if (bytes->find(start) == std::string::npos) continue;
    if (!AgentsMDSectionOwned(*bytes, kit, &c)) {
      out.modified.push_back(path);
      continue;
    }
    AgentsMDStripPlan plan;
    plan.Path = path;
    plan.Root = *owner;
    plan.Current = *bytes;
    std::string rest = RemoveOpenCodeAgentsMDSection(*bytes, kit);
    // A file that held just the kit's section ends up blank and is marked for removal. Otherwise
    // the remaining text is kept untrimmed, so the user's own white space survives.
    if (strutil::TrimSpace(rest).empty()) {
      plan.Remove = true;
    } else {
      plan.NextBytes = std::move(rest);
    }
    out.plans.push_back(std::move(plan));
  }
  return out;
}

}  // namespace zv::opencode
