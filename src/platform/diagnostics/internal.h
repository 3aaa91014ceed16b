// Internals shared by the redaction files of this package (and its tests).
// Not part of the package's interface: RE2 appears here and nowhere public.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/diagnostics/redact.h"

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

// Bytes that no match of a rule contains, except as the match's first byte
// (a consumed context character) or its last (a consumed character after a
// closing quote). Searching a rule only inside stretches bounded by such
// bytes finds exactly the matches of a search over the whole text.
enum class Barrier : uint8_t {
  kSpace,    // \t \n \f \r and space (RE2's \s)
  kBreak,    // \t \n \f \r (paths may go on over single spaces)
  kNewline,  // \n
};

// Position of the next trigger at or after `from` (npos when none). Every
// match of the rule holds a trigger.
using NextTrigger = size_t (*)(std::string_view text, size_t from);

// How the capture groups of a match are obtained.
enum class Groups : uint8_t {
  kNone,    // only the whole match is used
  kDerive,  // derived from the whole match by `derive` (no submatch engine)
  kEngine,  // computed by RE2 on the match
};

// How a rule searches the text.
enum class Strategy : uint8_t {
  kWhole,        // the whole text (skipped when `needle` is set and absent)
  kWindows,      // stretches around triggers, bounded by `barrier`
  kAtTrigger,    // matches start exactly at a trigger
  kAssignments,  // stretches around a ":" or "=" that follows a secret key word
};

// A pattern compiled on its first use, once, safely from any thread. Some
// patterns (user names and path contexts with Unicode classes) take several
// milliseconds each to compile; most texts never reach them.
//
// A pattern with Unicode classes also gets an ASCII form (each class cut down
// to its ASCII members), used on text without a single non-ASCII byte: on
// such text both forms match exactly the same, and the ASCII form compiles
// in a fraction of the time.
class LazyRE2 {
 public:
  LazyRE2() = default;
  explicit LazyRE2(std::string pattern);
  const RE2& get(bool ascii = false) const;
  const RE2* operator->() const { return &get(); }

 private:
  struct State;
  std::shared_ptr<State> full_, ascii_;
};

// The pattern with every Unicode class (\p{L}, \p{N}, \p{Z}, \p{Cc}, \p{Cf},
// \p{Pi}, \p{Pf}) replaced by its ASCII members; the pattern itself when it
// has none.
std::string AsciiForm(std::string_view pattern);

bool IsASCII(std::string_view s);

struct Matcher {
  LazyRE2 re;
  Strategy strategy = Strategy::kWhole;
  NextTrigger next = nullptr;
  Barrier barrier = Barrier::kSpace;
  std::string needle;
  Groups groups = Groups::kNone;
  void (*derive)(std::string_view text, re2::StringPiece* m) = nullptr;
  // kAssignments: the rule's values are quoted (else bare), of at least
  // this many characters.
  bool quoted_values = false;
  size_t min_value = 0;
};

// Tests compare the fast search with a plain one: every match found by one
// scan of the whole text with RE2's own capture groups.
void SetReferenceMatching(bool on);
bool ReferenceMatching();

// A borrowed callback for matches (no allocation, unlike std::function). The
// callback may return a position: the next match must start at or after it
// (a caller that knows no match before it matters skips ahead).
class MatchFn {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MatchFn>>>
  MatchFn(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, const re2::StringPiece* m) -> size_t {
          auto& fn = *static_cast<std::remove_reference_t<F>*>(o);
          if constexpr (std::is_void_v<decltype(fn(m))>) {
            fn(m);
            return 0;
          } else {
            return fn(m);
          }
        }) {}
  size_t operator()(const re2::StringPiece* m) const { return call_(obj_, m); }

 private:
  void* obj_;
  size_t (*call_)(void*, const re2::StringPiece*);
};

// Calls fn(m) for every non-overlapping match of the matcher in text,
// leftmost first and left to right, as one scan of the whole text would find
// them; m[0] is the whole match and m[i] capture group i (a null data pointer
// when the group did not take part, or when the matcher uses kNone).
// With ascii, the text holds no byte above 0x7F.
void ForEachMatch(const Matcher& matcher, std::string_view text, MatchFn fn, bool ascii = false);

// False when the text holds none of the matcher's triggers (so it cannot
// match anywhere in it); true otherwise.
bool MayMatch(const Matcher& matcher, std::string_view text);

inline size_t Offset(std::string_view text, const re2::StringPiece& p) {
  return static_cast<size_t>(p.data() - text.data());
}

inline constexpr size_t kKeep = static_cast<size_t>(-1);

// Replaces matches in *text. For each match, emit appends the replacement to
// out and returns the end offset (in *text) of the part it replaced (the match
// end, or earlier to keep a tail), or kKeep to leave the match as it is.
// Returns the number of replaced matches; *text is rewritten only when that is
// above 0. The result is built in *scratch and swapped in, so a run of rules
// reuses two buffers instead of allocating (and faulting in) one per rule.
template <typename Emit>
int ReplaceMatches(const Matcher& matcher, std::string* text, std::string* scratch, Emit&& emit,
                   bool ascii = false) {
  const std::string_view in(*text);
  std::string& out = *scratch;
  out.clear();
  size_t copied = 0;
  int count = 0;
  bool reserved = false;
  ForEachMatch(
      matcher, in,
      [&](const re2::StringPiece* m) {
        size_t s = Offset(in, m[0]);
        if (!reserved) {
          out.reserve(in.size() + in.size() / 8);
          reserved = true;
        }
        size_t mark = out.size();
        out.append(in.substr(copied, s - copied));
        size_t end = emit(m, &out);
        if (end == kKeep) {
          out.resize(mark);
          return;
        }
        copied = end;
        ++count;
      },
      ascii);
  if (count > 0) {
    out.append(in.substr(copied));
    text->swap(out);
  }
  return count;
}

// Trigger helpers: the next occurrence of a literal (exact or ASCII
// case-insensitive), or of a byte.
size_t FindLiteral(std::string_view text, size_t from, std::string_view lit);
size_t FindLiteralFold(std::string_view text, size_t from, std::string_view lower);
bool EqualFoldASCII(std::string_view a, std::string_view lower);

// A replacement written with "${N}" group references, parsed once.
class Template {
 public:
  explicit Template(std::string_view text);
  void Append(std::string* out, const re2::StringPiece* m) const;

 private:
  struct Part {
    std::string literal;
    int group;  // -1: the literal
  };
  std::vector<Part> parts_;
};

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

// Counts the marker paths that climb above their root ("$HOME/../x") and,
// with apply, strikes them to "[redacted-path]" in *text.
int StrikeClimbingMarkerPaths(std::string* text, std::string* scratch, bool apply);

// The known-path replacement behind RedactPaths: known roots become markers,
// user folders are folded into "$HOME" or "%USERPROFILE%", climbing marker
// paths are struck. Adds to counts["local_path"], creating it. The entries are
// already mapped through bytes.
struct PathEntry {
  std::string path;
  std::string marker;
};
std::vector<PathEntry> CollectPathEntries(const std::map<std::string, std::string>& extra);
void ReplaceKnownPaths(std::string* text, const std::vector<PathEntry>& entries,
                       const ByteMap& bytes, Counts* counts, std::string* scratch, bool ascii);

// The absolute-path redactor on text that is already mapped; returns the count.
int RedactAbsolutePathsMapped(std::string* text, bool ascii);

// Compiles every pattern of the package; returns the errors, one per bad
// pattern (empty when all compiled).
std::vector<std::string> PatternErrors();
std::vector<std::string> SecretPatternErrors();
std::vector<std::string> KnownPathPatternErrors();

}  // namespace zv::diagnostics::internal
