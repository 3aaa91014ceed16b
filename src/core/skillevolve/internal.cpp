/*
 * Runs the pattern loops on RE2. One loop steps through the text match by match and hands each to
 * a callback, which may stop it; replacing, finding all and finding the first are thin callbacks
 * over that loop. The matches hold views into the searched text and copy nothing, so that text
 * must outlive them.
 */
#include "core/skillevolve/internal.h"

namespace zv::skillevolve {

namespace {

// Calls fn for each match; fn returns false to stop.
void EachMatch(const RE2& re, std::string_view text, const std::function<bool(const Match&)>& fn) {
  // RE2 fills slot 0 with the whole match, hence one more than the pattern's groups.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  // The end position itself is still tried, so a pattern that can match nothing also matches
  // there.
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) break;
    Match m;
    m.Start = groups[0].data() - text.data();
    for (const auto& g : groups)
      m.Groups.emplace_back(g.data() ? std::string_view(g.data(), g.size()) : std::string_view());
    if (!fn(m)) break;
    size_t end = m.Start + groups[0].size();
    if (groups[0].empty()) {
      // Step over one whole UTF-8 character so an empty match cannot loop.
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    pos = end;
  }
}

}  // namespace

// Text between replacements is copied when the next one is made, and the tail at the end.
// Replacing digits in "a1b2" with "#" appends "a#", then "b#", and returns 2. A match the callback
// keeps moves nothing, so it goes out with the next stretch.
int ReplaceEach(const RE2& re, std::string_view text, std::string* out,
                const std::function<std::optional<std::string>(const Match&)>& fn) {
  std::string result;
  result.reserve(text.size());
  size_t copied = 0;
  int count = 0;
  EachMatch(re, text, [&](const Match& m) {
    if (m.Start < copied) return true;  // inside text an empty match stepped over
    std::optional<std::string> repl = fn(m);
    if (!repl) return true;
    result.append(text.substr(copied, m.Start - copied));
    result.append(*repl);
    copied = m.Start + m.Groups[0].size();
    ++count;
    return true;
  });
  result.append(text.substr(copied));
  *out = std::move(result);
  return count;
}

std::vector<Match> FindAll(const RE2& re, std::string_view text) {
  std::vector<Match> all;
  EachMatch(re, text, [&](const Match& m) {
    all.push_back(m);
    return true;
  });
  return all;
}

std::optional<Match> FindFirst(const RE2& re, std::string_view text) {
  std::optional<Match> first;
  EachMatch(re, text, [&](const Match& m) {
    first = m;
    return false;
  });
  return first;
}

std::string QuoteMeta(std::string_view text) {
  return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

}  // namespace zv::skillevolve
