/*
 * Finds, builds, replaces and removes a kit's marked section in a text shared with other content.
 * Sections does the searching, and merging, hashing and removal all rely on its matches, so they
 * agree on where a section starts and ends. The functions work on strings alone and leave files to
 * their callers.
 */
#include "adapters/omp/agentsmd.h"

#include <vector>

#include "adapters/omp/guards.h"
#include "base/strutil/strutil.h"

namespace zv::omp {
namespace {

// Two nested ranges: the outer one is what replacing or removing consumes, the inner one is what
// gets hashed, so line breaks around the section do not affect its digest.
struct Match {
  size_t begin;  // with the optional line break before the start line
  size_t end;    // with the optional line break after the end line
  size_t groupBegin;
  size_t groupEnd;
};

// The kit's sections, leftmost first and not overlapping: an optional line
// break, the start line, the shortest run up to the first end line of the
// same kit, an optional line break.
std::vector<Match> Sections(std::string_view data, std::string_view kit) {
  const std::string start = AgentsMDStartLine(kit), end = AgentsMDEndLine(kit);
  std::vector<Match> out;
  size_t pos = 0;
  while (pos <= data.size()) {
    size_t s = data.find(start, pos);
    if (s == std::string_view::npos) break;
    size_t e = data.find(end, s + start.size());
    // A start line with no end line after it is not a section, and the text from there on stays
    // untouched.
    if (e == std::string_view::npos) break;
    Match m{s, e + end.size(), s, e + end.size()};
    // The comparison with pos keeps a line break that the previous match consumed from being taken
    // twice when two sections are separated by a single one.
    if (m.begin >= pos + 2 && data.substr(m.begin - 2, 2) == "\r\n") {
      m.begin -= 2;
    } else if (m.begin >= pos + 1 && data[m.begin - 1] == '\n') {
      m.begin -= 1;
    }
    if (data.substr(m.end, 2) == "\r\n") {
      m.end += 2;
    } else if (data.substr(m.end, 1) == "\n") {
      m.end += 1;
    }
    out.push_back(m);
    pos = m.end;
  }
  return out;
}

// Needs matches in ascending order without overlap, as Sections returns them; otherwise the
// unsigned length would wrap.
std::string ReplaceAll(std::string_view data, const std::vector<Match>& ms,
                       std::string_view with) {
  std::string out;
  size_t pos = 0;
  for (const Match& m : ms) {
    out.append(data.substr(pos, m.begin - pos));
    out.append(with);
    pos = m.end;
  }
  out.append(data.substr(pos));
  return out;
}

// The needle must not be empty, or the search would not advance.
size_t Count(std::string_view data, std::string_view needle) {
  size_t n = 0;
  for (size_t p = data.find(needle); p != std::string_view::npos;
       p = data.find(needle, p + needle.size()))
    ++n;
  return n;
}

}  // namespace

// The closing " -->" directly after the id keeps kit "a" from matching the lines of kit "ab".
std::string AgentsMDStartLine(std::string_view kit) {
  return "<!-- ZOLVANE-OMP:START:" + std::string(kit) + " -->";
}
std::string AgentsMDEndLine(std::string_view kit) {
  return "<!-- ZOLVANE-OMP:END:" + std::string(kit) + " -->";
}

std::string BuildOMPAgentsMDSection(std::string_view kit, std::string_view text) {
  return "\n" + AgentsMDStartLine(kit) + "\n" + std::string(strutil::TrimSpace(text)) + "\n" +
         AgentsMDEndLine(kit) + "\n";
}

std::string MergeOMPAgentsMD(std::string_view current, std::string_view kit,
                             std::string_view section) {
  auto ms = Sections(current, kit);
  if (!ms.empty()) {
    std::string out = ReplaceAll(current, ms, section);
    size_t lead = out.find_first_not_of("\r\n");
    return lead == std::string::npos ? std::string() : out.substr(lead);
  }
  // Trailing breaks are dropped first so the gap is the same however the text ended: "abc\n\n\n"
  // becomes "abc\n" followed by the section's own leading break, which gives one blank line.
  std::string_view body = current;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  std::string out(body);
  if (!out.empty()) out += "\n";
  out.append(section);
  return out;
}

std::optional<std::string> AgentsMDSectionHash(std::string_view data, std::string_view kit) {
  auto ms = Sections(data, kit);
  // Start lines are counted separately because a match runs to the first end line: start, start,
  // end is one match but two start lines, and gives no digest.
  if (ms.size() != 1 || Count(data, AgentsMDStartLine(kit)) != 1) return std::nullopt;
  return HashBytes(data.substr(ms[0].groupBegin, ms[0].groupEnd - ms[0].groupBegin));
}

std::string RemoveOMPAgentsMDSection(std::string_view data, std::string_view kit) {
  return ReplaceAll(data, Sections(data, kit), "");
}

std::string StripOMPAgentsMD(std::string_view data, std::string_view kit) {
  return std::string(strutil::TrimSpace(RemoveOMPAgentsMDSection(data, kit)));
}

}  // namespace zv::omp
