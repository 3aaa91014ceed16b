// The pattern helpers every part of the evidence engine shares (private to
// the package: it exposes RE2).
//
// All transcript text is untrusted and may be megabytes long, so every
// pattern runs on RE2, which matches in time linear in the text whatever
// the pattern's nesting. ReplaceEach is the one global-replace loop: it
// hands each match's groups to a callback, so a replacement can keep a
// boundary group, skip an ineligible match or count what it replaced,
// without a second pass over the text.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::skillevolve {

// One match: the whole match first, then each group (empty views for a
// group that took no part); Start is the whole match's offset.
struct Match {
  std::vector<std::string_view> Groups;
  size_t Start = 0;
};

// Replaces every non-overlapping match, left to right, with what the
// callback returns; std::nullopt keeps the match as it was. Returns how
// many matches the callback replaced.
int ReplaceEach(const RE2& re, std::string_view text, std::string* out,
                const std::function<std::optional<std::string>(const Match&)>& fn);

// Every non-overlapping match, left to right.
std::vector<Match> FindAll(const RE2& re, std::string_view text);

// The leftmost match, if any.
std::optional<Match> FindFirst(const RE2& re, std::string_view text);

// The pattern text with every special character escaped.
std::string QuoteMeta(std::string_view text);

}  // namespace zv::skillevolve
