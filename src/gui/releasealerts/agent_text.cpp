/*
 * Reduces arbitrary text to one bounded line for a notification. The text is first made valid
 * UTF-8, then walked by code point: hidden characters become spaces, runs of blanks shrink to one
 * space, and the rest is cut to a length and encoded again.
 */
#include <utf8proc.h>

#include "base/strutil/strutil.h"
#include "gui/releasealerts/notice.h"

namespace zv::releasealerts {
namespace {

// Characters that must never reach a notification as themselves.
bool Hidden(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  // Variation selectors are nonspacing marks, so the format category test below would miss them.
  if ((cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF)) return true;
  // Hangul fillers count as letters in Unicode yet show as empty, so they are listed by hand.
  if (cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0) return true;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

bool Blank(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string AgentText(std::string_view text, int max) {
  std::string valid = strutil::ToValidUTF8(text);
  std::u32string cleaned;
  bool pending_space = false;
  std::string_view rest = valid;
  while (!rest.empty()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(rest, &cp);
    if (n == 0) {  // cannot happen after ToValidUTF8; keep the walk safe
      cp = 0xFFFD;
      n = 1;
    }
    rest.remove_prefix(n);
    // U+FEFF is a format character too; either way it is a space.
    if (Hidden(cp)) cp = ' ';
    if (Blank(cp)) {
      // The space is written only once a visible character follows, which trims both ends: " a \t
      // b " becomes "a b".
      pending_space = !cleaned.empty();
      continue;
    }
    if (pending_space) cleaned.push_back(' ');
    pending_space = false;
    cleaned.push_back(cp);
  }
  if (max <= 0) max = kAgentChars;
  size_t limit = static_cast<size_t>(max);
  if (cleaned.size() > limit) {
    // The ellipsis counts towards the limit, in code points, not bytes: with 5, "abcdefg" becomes
    // "abcd…", while "abcde" stays whole.
    cleaned.resize(limit - 1);
    cleaned.push_back(U'\u2026');
  }
  std::string out;
  for (char32_t cp : cleaned) strutil::AppendRune(&out, cp);
  return out;
}

}  // namespace zv::releasealerts
