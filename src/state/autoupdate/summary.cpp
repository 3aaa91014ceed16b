/*
 * Condenses the recorded state of an update pass into one short line for the terminal. Summarize
 * collects the pieces, joins those that are not empty, flattens the result with SingleLine, cuts
 * it with TruncateRunes and appends a fixed pointer to the status command last. Length is counted
 * in characters, not bytes, and a state without a result gives an empty string.
 */
#include "state/autoupdate/summary.h"

#include <map>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::autoupdate {
namespace {

constexpr size_t kSummaryLimit = 200;
constexpr std::string_view kTail = "; details: zv update --status";

std::string VersionTransition(const std::string& from, const std::string& to) {
  if (!from.empty() && !to.empty() && from != to) return "zv " + from + " -> " + to;
  if (!to.empty()) return "zv " + to;
  if (!from.empty()) return "zv " + from;
  return "";
}

std::string ProjectCounts(const State& state) {
  std::map<std::string, size_t> count;
  std::string pending_reason;
  for (const ProjectResult& p : state.Projects) {
    ++count[p.Outcome];
    if (p.Outcome == "pending" && pending_reason.empty()) pending_reason = p.Reason;
  }
  // Without a pending result the count falls back to the PendingProjects list, and no reason is
  // shown then.
  if (count["pending"] == 0) count["pending"] = state.PendingProjects.size();
  std::vector<std::string> items;
  for (const char* word : {"updated", "pending", "skipped", "failed"}) {
    if (count[word] == 0) continue;
    std::string item = std::to_string(count[word]) + " " + word;
    if (std::string_view(word) == "pending" && !pending_reason.empty())
      item += " (" + pending_reason + ")";
    items.push_back(std::move(item));
  }
  if (items.empty()) return "";
  return "projects: " + strutil::Join(items, ", ");
}

// The length in bytes of the UTF-8 sequence that starts with b (a stray
// continuation byte counts as one character).
size_t SequenceLength(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// The length of the white space or control character at text[i] (C0, DEL,
// and the C1 controls U+0080-U+009F, NEL among them), or 0: none of them
// may reach the terminal the summary is printed on.
size_t BreakAt(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b <= 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && i + 1 < text.size()) {
    const auto c = static_cast<unsigned char>(text[i + 1]);
    // C2 A0, the no-break space, counts as a blank too.
    if ((c >= 0x80 && c <= 0x9F) || c == 0xA0) return 2;
  }
  return 0;
}

}  // namespace

std::string SingleLine(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && BreakAt(text, i) != 0) i += BreakAt(text, i);
    size_t start = i;
    while (i < text.size() && BreakAt(text, i) == 0) ++i;
    // Reached when the text ends in blanks: no word follows, so no separator is added.
    if (i == start) continue;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string TruncateRunes(std::string_view text, size_t n) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); i += SequenceLength(static_cast<unsigned char>(text[i])))
    starts.push_back(i);
  if (starts.size() <= n) return std::string(text);
  if (n == 0) return "";
  // starts[n - 1] is the byte offset of the n-th character, which leaves room for the ellipsis:
  // "abcdef" with n = 4 keeps "abc" and becomes four characters.
  const std::string_view head = text.substr(0, starts[n - 1]);
  const std::string_view trimmed = strutil::TrimSpace(head);
  // Measured from the start of head, so leading white space stays and just the trailing part is
  // dropped.
  const size_t end = trimmed.empty() ? 0 : (trimmed.data() - head.data()) + trimmed.size();
  return std::string(head.substr(0, end)) + "\u2026";
}

std::string Summarize(const State& state) {
  if (state.Result.empty()) return "";
  const bool success = state.Result == "success";
  std::string line = success ? "[i]" : "[!]";
  line += " zv auto-update";
  if (!success) {
    line += " " + state.Result;
    if (!state.Reason.empty()) line += " (" + state.Reason + ")";
  }
  std::vector<std::string> parts;
  for (std::string part : {VersionTransition(state.FromVersion, state.ToVersion),
                           ProjectCounts(state), state.Result == "failed" ? state.Detail : ""}) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  if (!parts.empty()) line += ": " + strutil::Join(parts, "; ");
  // The tail is added after the cut so that a long detail cannot push it out. It is 29 ASCII
  // characters, which leaves 171 for the rest.
  return TruncateRunes(SingleLine(line), kSummaryLimit - kTail.size()) + std::string(kTail);
}

}  // namespace zv::autoupdate
