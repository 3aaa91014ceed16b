#include "adapters/opencode/agentsmd.h"

#include "adapters/adapter/marker.h"
#include "adapters/claude_code/context.h"
#include "adapters/opencode/writepolicy.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::opencode {
namespace {

struct Match {
  size_t begin = 0;        // first byte, leading line break included
  size_t end = 0;          // one past the last byte, trailing break included
  size_t markedBegin = 0;  // start marker
  size_t markedEnd = 0;    // one past the end marker
};

// Left-to-right, non-overlapping matches of the kit's section.
std::vector<Match> findSections(std::string_view text, std::string_view kit) {
  auto [start, end] = AgentsMDSectionMarkers(kit);
  std::vector<Match> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t s = text.find(start, from);
    if (s == std::string_view::npos) break;
    size_t e = text.find(end, s + start.size());
    if (e == std::string_view::npos) break;
    Match m;
    m.markedBegin = s;
    m.markedEnd = e + end.size();
    m.begin = s;
    // An optional line break before, not reaching into an earlier match.
    const size_t floor = out.empty() ? 0 : out.back().end;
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

std::string replaceSections(std::string_view text, const std::vector<Match>& ms,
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

size_t countOf(std::string_view text, std::string_view needle) {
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

std::string BuildOpenCodeAgentsMDSection(std::string_view kit, std::string_view rules) {
  auto [start, end] = AgentsMDSectionMarkers(kit);
  return "\n" + start + "\n" + std::string(strutil::TrimSpace(rules)) + "\n" + end + "\n";
}

std::string MergeOpenCodeAgentsMD(std::string_view existing, std::string_view kit,
                                  std::string_view block) {
  auto ms = findSections(existing, kit);
  if (!ms.empty()) {
    std::string out = replaceSections(existing, ms, block);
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
  auto ms = findSections(text, kit);
  if (ms.size() != 1) return std::nullopt;
  if (countOf(text, AgentsMDSectionMarkers(kit).first) != 1) return std::nullopt;
  return HashBytes(text.substr(ms[0].markedBegin, ms[0].markedEnd - ms[0].markedBegin));
}

std::string RemoveOpenCodeAgentsMDSection(std::string_view text, std::string_view kit) {
  return replaceSections(text, findSections(text, kit), "");
}

std::string StripOpenCodeAgentsMD(std::string_view text, std::string_view kit) {
  return std::string(strutil::TrimSpace(RemoveOpenCodeAgentsMDSection(text, kit)));
}

bool AgentsMDSectionOwned(std::string_view text, std::string_view kit,
                          const OwnershipClaim* prior) {
  if (prior == nullptr || prior->pending) return false;
  auto section = AgentsMDSectionHash(text, kit);
  if (!section) return false;
  if (HashBytes(text) == prior->sha256) return true;
  if (prior->sectionSHA256.empty()) return true;
  return *section == prior->sectionSHA256;
}

std::string ClaudeMDShadowWarning(const std::string& base, const adapter::EmitRequest& req) {
  std::string candidate;
  if (req.Global && !req.SkipActivation) {
    auto home = claude_code::UserHome();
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
                        const std::string& nativeRoot, const std::vector<ExportEntry>& entries,
                        const adapter::EmitRequest& req, WritePolicy& wp) {
  std::string rules;
  for (const ExportEntry& e : entries) {
    auto files = PlanEntryFiles(ctx, e.name, e.path, req);
    if (!files.ok())
      return Errorf("opencode emitter: read rules export {}: {}", strutil::Quote(e.path),
                    files.error());
    for (const PlannedFile& f : *files) {
      rules += f.data;
      rules += "\n\n";
    }
  }
  if (rules.empty()) return {};
  const bool global = req.Global && !req.SkipActivation;
  const std::string dir = global ? nativeRoot : base;
  const std::string dest = pathx::Join({dir, "AGENTS.md"});
  auto [target, linked] = adapter::LinkedLeaf(dest);
  if (linked) {
    auto it = wp.prior.find(dest);
    if (it != wp.prior.end() && it->second.kind == "agents_md") wp.next.Append(it->second);
    wp.Preserve(dest, adapter::LinkedAgentsMDWarning("opencode", dest, target, global));
    return {};
  }
  std::string existing;
  auto current = fsutil::ReadFile(dest);
  if (current.ok()) {
    existing = std::move(current).value();
  } else if (fsutil::IsNotExist(current.error())) {
    std::string warning = ClaudeMDShadowWarning(base, req);
    if (!warning.empty()) wp.warnings.push_back(std::move(warning));
  }
  const std::string& kit = wp.KitName();
  const std::string merged =
      MergeOpenCodeAgentsMD(existing, kit, BuildOpenCodeAgentsMDSection(kit, rules));
  return WriteOwned(ctx, wp, base, dir, "AGENTS.md", "agents_md", kClassNative, merged, kFileMode);
}

}  // namespace zv::opencode
