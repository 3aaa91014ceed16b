// Internals shared by the redaction files of this package (and its tests).
// Not part of the package's interface: RE2 appears here and nowhere public.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/diagnostics/redact.h"

namespace zv::diagnostics::internal {

// ---------------------------------------------------------------------------
// Invalid UTF-8.
//
// The rules are written for an engine that reads an invalid byte as U+FFFD, a
// character like any other symbol: "[^\s]*" runs over it. RE2 in UTF-8 mode
// instead refuses to match across such a byte, so "/tmp/a\xFFb" would be cut
// to "/tmp/a" and the rest of the path would leak. Latin-1 mode would run over
// the byte but breaks every Unicode class of the path rules (\p{L}, \p{Z},
// \p{Pi}, the ellipsis), which would have to be rewritten as byte sequences.
//
// So text holding invalid bytes is mapped before matching: each invalid byte b
// becomes one private-use code point (base + b) from a block of plane 16 that
// the input does not use. Like U+FFFD, such a code point is no letter, digit,
// space, separator, punctuation or format character, so every rule treats it
// exactly as it would treat U+FFFD. The mapping is undone on the result, so
// bytes outside what was masked come back unchanged. Valid text (the usual
// case) is matched as it is, with one validation scan as the only cost.
// ---------------------------------------------------------------------------

// True when s is valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool IsValidUTF8(std::string_view s);

// Decodes the code point at s[i]; returns its length in bytes (at least 1).
// An invalid byte gives U+FFFD with length 1 and *invalid set.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp, bool* invalid = nullptr);
void AppendRune(std::string* out, uint32_t cp);

class ByteMap {
 public:
  // A mapping for the given texts: active only when one of them holds an
  // invalid byte.
  explicit ByteMap(const std::vector<std::string_view>& texts);
  bool active() const { return active_; }
  // The text with every invalid byte replaced by its stand-in (unchanged when
  // the mapping is not active).
  std::string Map(std::string_view s) const;
  // Reverses Map.
  std::string Unmap(std::string_view s) const;
  // True when cp stands for an invalid byte of the input.
  bool IsStandIn(uint32_t cp) const;

 private:
  bool active_ = false;
  // Code point of byte 0x00; stand-ins are base_+0x80 .. base_+0xFF. Zero
  // when every block of plane 16 is taken: invalid bytes then become U+FFFD
  // for good (a text that uses 32,768 private code points is not a log line).
  uint32_t base_ = 0;
};

// ---------------------------------------------------------------------------
// Matching.
// ---------------------------------------------------------------------------

RE2::Options PatternOptions();

// Calls fn(m) for every non-overlapping match of re in text, leftmost first
// and left to right; m[0] is the whole match, m[i] capture group i (empty data
// pointer when the group did not take part). Text before a match's start is
// context for "^" and "\b", as in one scan of the whole text.
template <typename Fn>
void ForEachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<size_t>(n));
  const re2::StringPiece sp(text.data(), text.size());
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;
  while (pos <= text.size()) {
    if (!re.Match(sp, pos, text.size(), RE2::UNANCHORED, m.data(), n)) break;
    size_t s = static_cast<size_t>(m[0].data() - text.data());
    size_t e = s + m[0].size();
    if (s == e && s == prev_end) {
      // An empty match right after the previous one is not a new match.
      uint32_t cp;
      pos = s + (s < text.size() ? DecodeRune(text, s, &cp) : 1);
      continue;
    }
    fn(m.data());
    prev_end = e;
    if (e == s) {
      uint32_t cp;
      pos = e + (e < text.size() ? DecodeRune(text, e, &cp) : 1);
    } else {
      pos = e;
    }
  }
}

inline size_t Offset(std::string_view text, const re2::StringPiece& p) {
  return static_cast<size_t>(p.data() - text.data());
}

inline constexpr size_t kKeep = static_cast<size_t>(-1);

// Replaces matches of re in *text. For each match, emit appends the
// replacement to out and returns the end offset (in *text) of the part it
// replaced (the match end, or earlier to keep a tail), or kKeep to leave the
// match as it is. Returns the number of replaced matches; *text is rewritten
// only when that is above 0.
template <typename Emit>
int ReplaceMatches(const RE2& re, std::string* text, Emit&& emit) {
  const std::string_view in(*text);
  std::string out;
  size_t copied = 0;
  int count = 0;
  ForEachMatch(re, in, [&](const re2::StringPiece* m) {
    size_t s = Offset(in, m[0]);
    size_t mark = out.size();
    out.append(in.substr(copied, s - copied));
    size_t end = emit(m, &out);
    if (end == kKeep) {
      out.resize(mark);
      return;
    }
    copied = end;
    ++count;
  });
  if (count > 0) {
    out.append(in.substr(copied));
    *text = std::move(out);
  }
  return count;
}

// Appends a replacement written with "${N}" group references.
void AppendExpanded(std::string* out, std::string_view tmpl, const re2::StringPiece* m);

// ---------------------------------------------------------------------------
// Path pieces shared by the absolute-path redactor and the known-path
// replacement.
// ---------------------------------------------------------------------------

// Length of the rest of a path starting at text[p] (TAIL).
size_t TailLength(std::string_view text, size_t p);
// Where a closing HTML tag that ends s begins, searched after s's first
// character; npos when there is none.
size_t CloseTagStart(std::string_view s);
// True when an opening or self-closing HTML tag begins at text[p].
bool OpenTagAt(std::string_view text, size_t p);

// Strikes marker paths that climb above their root ("$HOME/../x") to
// "[redacted-path]" and counts them. A text without ".." comes back as it is.
CountedText StrikeClimbingMarkerPaths(std::string_view text);

// The known-path replacement behind RedactPaths: known roots become markers,
// user folders are folded into "$HOME" or "%USERPROFILE%", climbing marker
// paths are struck. Adds to counts["local_path"], creating it. The entries are
// already mapped through bytes.
struct PathEntry {
  std::string path;
  std::string marker;
};
std::vector<PathEntry> CollectPathEntries(const std::map<std::string, std::string>& extra);
std::string ReplaceKnownPaths(std::string_view text, const std::vector<PathEntry>& entries,
                              const ByteMap& bytes, Counts* counts);

// The plain-text redactors on text that is already mapped.
CountedText RedactAbsolutePathsMapped(std::string_view text);

// Compiles every pattern of the package; returns the errors, one per bad
// pattern (empty when all compiled).
std::vector<std::string> PatternErrors();
std::vector<std::string> SecretPatternErrors();
std::vector<std::string> KnownPathPatternErrors();

}  // namespace zv::diagnostics::internal
