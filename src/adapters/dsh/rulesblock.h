// The kit's managed rules block in DSH's global AGENTS.md: one marked block
// per kit, found, classified, replaced and stripped without touching the
// user's own text or other kits' blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::dsh {

// "<!-- zv-managed-rules-<kit>-start -->" and "...-end -->".
std::string RulesStartMarker(std::string_view kit);
std::string RulesEndMarker(std::string_view kit);

// The block as written: start marker, body, end marker, each on its line.
std::string BuildRulesBlock(std::string_view start, std::string_view body, std::string_view end);
// The SHA-256 of the text with its trailing carriage returns and line feeds
// removed: the digest a block's claim records.
std::string RulesBodyDigest(std::string_view body);
// What goes between existing text and a block appended to it: nothing for
// an empty text or one ending in a blank line, one line feed after a text
// ending in one, two otherwise.
std::string RulesSeparatorFor(std::string_view existing);

struct RulesBlockLocation {
  // Both npos when there is no start marker.
  size_t Start = std::string_view::npos;
  size_t End = std::string_view::npos;
  std::string Digest;
  // False when a start marker has no end marker after it.
  bool Usable = true;
};

RulesBlockLocation LocateRulesBlock(std::string_view text, std::string_view start,
                                    std::string_view end);

struct StrippedRules {
  std::string Text;
  std::string Digest;
  bool Usable = true;
};
// The text without the block (unchanged when there is none).
StrippedRules StripRulesBlock(std::string_view text, std::string_view start,
                              std::string_view end);

enum class RulesBlockState { Absent, WellFormed, Malformed };

struct ClassifiedRules {
  RulesBlockState State = RulesBlockState::Absent;
  std::string Text;    // without the block when well-formed, else unchanged
  std::string Digest;  // well-formed only
};
ClassifiedRules ClassifyRulesBlock(std::string_view text, std::string_view start,
                                   std::string_view end);

// The text without the block and, where that joins no lines, without the
// separator the merge put before it.
std::string StripOwnedRulesBlock(std::string_view text, std::string_view start,
                                 std::string_view end, std::string_view separator);

struct PlannedRulesStrip {
  std::string Text;
  bool Strip = false;
};
// Strips the block only when it is well-formed and still holds the body
// whose digest the claim recorded.
PlannedRulesStrip PlanOwnedRulesStrip(std::string_view text, std::string_view start,
                                      std::string_view end, std::string_view expected_digest,
                                      std::string_view separator);

}  // namespace zv::dsh
