/*
 * Turns Markdown into plain text by running an ordered list of RE2 substitutions over the whole
 * string. Each rule builds its replacement from the match's groups, and each pass works on the
 * output of the one before, so the order of the list matters.
 */
#include <re2/re2.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/strutil/strutil.h"
#include "state/contenttemplate/md2text_internal.h"

namespace zv::contenttemplate {
namespace {

using Groups = std::vector<std::string_view>;  // the whole match first

struct Rule {
  std::unique_ptr<RE2> Re;
  std::function<std::string(const Groups&)> Replace;
};

// Whichever of the two alternatives' groups took part in the match.
std::string Either(const Groups& g) { return std::string(!g[1].empty() ? g[1] : g[2]); }

const std::vector<Rule>& Rules() {
  // Built on first use and never freed, so the returned reference stays valid.
  static const std::vector<Rule>* rules = [] {
    auto* r = new std::vector<Rule>();
    auto add = [r](const char* pattern, std::function<std::string(const Groups&)> fn) {
      r->push_back({std::make_unique<RE2>(pattern), std::move(fn)});
    };
    // [docs](u) becomes docs (u); an empty label, or one equal to the target, leaves just the
    // target.
    add(R"(\[([^\]]*)\]\(([^)]+)\))", [](const Groups& g) {
      if (g[1].empty() || g[1] == g[2]) return std::string(g[2]);
      return std::string(g[1]) + " (" + std::string(g[2]) + ")";
    });
    add(R"((?m)^#{1,6}\s*(.+)$)", [](const Groups& g) { return std::string(g[1]); });
    // Longer markers go first: the single-star rule run on **a** would match the inner *a* and
    // leave one star on each side.
    add(R"(\*{3}([^*]+)\*{3}|_{3}([^_]+)_{3})", Either);
    add(R"(\*{2}([^*]+)\*{2}|_{2}([^_]+)_{2})", Either);
    add(R"(\*([^*]+)\*|_([^_]+)_)", Either);
    add(R"(~~([^~]+)~~)", [](const Groups& g) { return std::string(g[1]); });
    add(R"(`([^`]+)`)", [](const Groups& g) { return std::string(g[1]); });
    add(R"((?m)^(\s*[-*_]){3,}\s*$)", [](const Groups&) { return std::string(); });
    add(R"((?m)^>\s?)", [](const Groups&) { return std::string(); });
    return r;
  }();
  return *rules;
}

// Every non-overlapping match, left to right, replaced by the rule's text.
std::string ReplaceAll(const Rule& rule, const std::string& text) {
  const int n = rule.Re->NumberOfCapturingGroups() + 1;
  Groups groups(static_cast<size_t>(n));
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  const re2::StringPiece whole(text);
  while (pos <= text.size()) {
    std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
    // Searching the whole text from pos, not a cut-off tail, ties ^ to real line starts: "> > a"
    // loses only its first marker.
    if (!rule.Re->Match(whole, pos, text.size(), RE2::UNANCHORED, sub.data(), n)) break;
    const size_t start = static_cast<size_t>(sub[0].data() - text.data());
    const size_t end = start + sub[0].size();
    for (int i = 0; i < n; ++i) {
      // A group that took no part becomes an empty view, which Either relies on.
      groups[static_cast<size_t>(i)] = sub[static_cast<size_t>(i)].data() == nullptr
                                           ? std::string_view()
                                           : std::string_view(sub[static_cast<size_t>(i)].data(), sub[static_cast<size_t>(i)].size());
    }
    out.append(text, copied, start - copied);
    out += rule.Replace(groups);
    copied = end;
    // After an empty match pos steps one byte on so the loop ends, while copied stays put so that
    // byte is still output.
    pos = end > start ? end : end + 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string MdToText(std::string_view text) {
  std::string s(text);
  for (const Rule& rule : Rules()) s = ReplaceAll(rule, s);
  return std::string(strutil::TrimSpace(s));
}

}  // namespace zv::contenttemplate
