// The line parse of the summary readers (listings and statistics, the
// analytics projection, subagent files): what they read of a line, and
// nothing else decoded.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "insight/sessions/blockmask.h"
#include "insight/sessions/model.h"

namespace zv::sessions {

// A text against a literal, the length first and then the bytes, compared
// in line a word or two at a time: a comparison through string_view (or
// __builtin_memcmp of a length that is no power of two) calls memcmp, for
// each of a line's keys and kinds.
template <size_t N>
inline bool TextIs(std::string_view text, const char (&lit)[N]) {
  constexpr size_t n = N - 1;
  if (text.size() != n) return false;
  const char* t = text.data();
  auto same = [&](size_t at, auto word) {
    decltype(word) a, b;
    std::memcpy(&a, t + at, sizeof a);
    std::memcpy(&b, lit + at, sizeof b);
    return a == b;
  };
  if constexpr (n == 0) {
    return true;
  } else if constexpr (n < 4) {
    for (size_t i = 0; i < n; ++i)
      if (t[i] != lit[i]) return false;
    return true;
  } else if constexpr (n <= 8) {
    return same(0, uint32_t{}) && same(n - 4, uint32_t{});
  } else {
    // Whole words, the last one reaching back over the one before.
    for (size_t at = 0; at + 8 < n; at += 8)
      if (!same(at, uint64_t{})) return false;
    return same(n - 8, uint64_t{});
  }
}

// The texts a summary reader reads.
struct SummaryTexts {
  // Titles and previews: the first text of a line that is not empty.
  bool Previews = true;
  // Command names: the texts of a user's line that can hold one (that
  // hold "<command-name>", or an escape that could spell it).
  bool Commands = true;
};

// Parses a line as ParseLine does, with the same errors (ErrBadTokenCount
// wrapped for a bad token count) and the same members for what a summary
// reads: the type, time, roles, sidechain flag, tool name and id, message
// and request ids, model, usage, and each content block's type, name, ids,
// error flag and subagent type. Only the texts `texts` names are decoded
// (the others are left empty), tool inputs only for the calls whose input
// is read (Task, Agent, Skill); nothing else of a line is copied. m is the
// caller's, kept from line to line so its buffers are reused; it is
// cleared first. A Codex record or a running token count is parsed whole
// by ParseLine.
Error ParseSummaryLine(std::string_view line, const SummaryTexts& texts, Message* m);

// The two ways ParseSummaryLine reads a line. The scan validates the line
// and reads it in one pass; it takes the shape nearly every line has and
// returns false for any other (an error, an escaped key, a repeated
// message or content list, a Codex record or running count, nesting more
// than 64 deep inside a member), leaving m
// to be cleared. m comes to it empty (a new message, or one cleared as
// ParseSummaryLine clears it). What it accepts it reads exactly as the walk does. The
// walk validates the line first and then reads its members; it takes every
// line and gives every error.
bool ScanSummaryLine(std::string_view line, const SummaryTexts& texts, Message* m);

// For a reader that holds many lines at once: the line at the start of
// ahead (the reader's bytes not yet handed out) read as ParseSummaryLine
// reads it, without the line's end being looked for first, when the scan
// takes it; *used is then its length with its line ending. at_end says the
// input ends where ahead does (a last line without an ending). False when
// the scan does not take the line, which the caller then reads as before;
// m holds nothing of use then. m is cleared first, as ParseSummaryLine
// clears it.
//
// kept, when given, holds the structural pass's bits of the reader's bytes
// from one line to the next: the line after a line the scan took starts
// outside any string and escape, so the bits of the blocks classified past
// the last line's end hold for it as they are, and each block of a
// transcript is classified once however its lines fall across blocks.
// A line the scan declines lets go of them (the reader may then move its
// bytes); so must a caller that reads a line another way, and one that
// starts a new input (Reset).
//
// From the bits the pass also lists, in order, the bytes a string's scan
// stops at (its events): each quote that opens or closes a string, and
// each backslash or invalid byte inside one, as its offset from Base
// shifted left by one, the low bit set for a valid quote. A string with
// neither an escape nor a bad byte is then its two events in a row: its
// end is read from the list, not searched for block by block.
struct AheadBits {
  const char* Base = nullptr;  // where block 0 starts; null: nothing kept
  const char* End = nullptr;   // the end of the bytes the bits were made from
  size_t Next = 0;             // the blocks classified so far
  BlockCarry Carry;            // what block Next - 1 left to block Next
  uint64_t InString = 0;       // all ones when block Next starts inside a string
  size_t Made = 0;             // the events listed so far
  size_t Taken = 0;            // the events the lines taken so far passed
  std::vector<BlockBits> Bits; // grown once, kept from input to input
  // Grown without zero-filling: every event is written before it is read.
  std::unique_ptr<uint32_t[]> Events;
  size_t EventsCap = 0;
  void Reset() { Base = nullptr; }
};
bool ParseSummaryLineAhead(std::string_view ahead, bool at_end, const SummaryTexts& texts,
                           Message* m, size_t* used, AheadBits* kept = nullptr);
// The scan behind it: as ScanSummaryLine, over a line that ends at its
// first line feed (or, at_end, where ahead does).
bool ScanSummaryLineAhead(std::string_view ahead, bool at_end, const SummaryTexts& texts,
                          Message* m, size_t* used, AheadBits* kept = nullptr);

// What both take of a tool call whose input is read (Task, Agent, Skill):
// the input, from its JSON text (null gives none), and the subagent type a
// call names.
std::optional<json::Value> DecodeToolInput(std::string_view raw);
std::string SubagentTypeOf(const std::string& name, const std::optional<json::Value>& input);
Error WalkSummaryLine(std::string_view line, const SummaryTexts& texts, Message* m);

}  // namespace zv::sessions
