/*
 * Builds, finds and removes a marked rules block as pure text work, without touching a file.
 * LocateRulesBlock takes the first start marker and the first end marker after it;
 * ClassifyRulesBlock adds the count that proves there is exactly one pair, and PlanOwnedRulesStrip
 * goes through it before removing anything. The digest covers the text between the markers, not
 * the markers, and ties a block to an ownership claim.
 */
#include "adapters/dsh/rulesblock.h"

#include "adapters/framework/sha.h"

namespace zv::dsh {
namespace {

constexpr size_t npos = std::string_view::npos;

std::string_view TrimLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

std::string RulesStartMarker(std::string_view kit) {
  return "<!-- zv-managed-rules-" + std::string(kit) + "-start -->";
}

std::string RulesEndMarker(std::string_view kit) {
  return "<!-- zv-managed-rules-" + std::string(kit) + "-end -->";
}

std::string BuildRulesBlock(std::string_view start, std::string_view body, std::string_view end) {
  std::string out(start);
  out += "\n";
  out += body;
  out += "\n";
  out += end;
  out += "\n";
  return out;
}

std::string RulesBodyDigest(std::string_view body) {
  // Trailing line breaks do not count, so the body "a" and the "a\n" read back from between the
  // markers have the same digest.
  return framework::SHA256Hex(TrimLineEnds(body));
}

std::string RulesSeparatorFor(std::string_view existing) {
  // "a" gets two line feeds, "a\n" gets one, and an empty text or one already ending in a blank
  // line gets none.
  if (existing.empty() || existing.ends_with("\n\n")) return "";
  if (existing.ends_with("\n")) return "\n";
  return "\n\n";
}

RulesBlockLocation LocateRulesBlock(std::string_view text, std::string_view start,
                                    std::string_view end) {
  RulesBlockLocation loc;
  size_t s = text.find(start);
  if (s == npos) return loc;
  // The inner text starts after the line feed that follows the marker.
  size_t inner = s + start.size() + 1;
  // A start marker that ends the text would put inner one past the end.
  if (inner > text.size()) inner = text.size();
  size_t e = text.find(end, inner);
  if (e == npos) {
    loc.Usable = false;
    return loc;
  }
  loc.Start = s;
  loc.End = e + end.size();
  // The line feed after the end marker belongs to the block; left out, each replacement would add
  // one more empty line.
  if (loc.End < text.size() && text[loc.End] == '\n') ++loc.End;
  loc.Digest = RulesBodyDigest(text.substr(inner, e - inner));
  return loc;
}

StrippedRules StripRulesBlock(std::string_view text, std::string_view start,
                              std::string_view end) {
  RulesBlockLocation loc = LocateRulesBlock(text, start, end);
  StrippedRules out{std::string(text), loc.Digest, loc.Usable};
  if (loc.Start == npos) return out;
  out.Text = std::string(text.substr(0, loc.Start)) + std::string(text.substr(loc.End));
  return out;
}

ClassifiedRules ClassifyRulesBlock(std::string_view text, std::string_view start,
                                   std::string_view end) {
  size_t starts = Count(text, start);
  size_t ends = Count(text, end);
  ClassifiedRules out{RulesBlockState::Absent, std::string(text), {}};
  if (starts == 0 && ends == 0) return out;
  out.State = RulesBlockState::Malformed;
  // An end marker ahead of the start marker has to be caught here, as LocateRulesBlock looks for
  // the end only after the start.
  if (starts != 1 || ends != 1 || text.find(start) > text.find(end)) return out;
  RulesBlockLocation loc = LocateRulesBlock(text, start, end);
  if (!loc.Usable || loc.Start == npos) return out;
  out.State = RulesBlockState::WellFormed;
  out.Text = std::string(text.substr(0, loc.Start)) + std::string(text.substr(loc.End));
  out.Digest = loc.Digest;
  return out;
}

std::string StripOwnedRulesBlock(std::string_view text, std::string_view start,
                                 std::string_view end, std::string_view separator) {
  RulesBlockLocation loc = LocateRulesBlock(text, start, end);
  if (loc.Start == npos || !loc.Usable) return std::string(text);
  size_t from = loc.Start;
  if (!separator.empty() && loc.Start >= separator.size() &&
      text.substr(loc.Start - separator.size(), separator.size()) == separator) {
    size_t sep_at = loc.Start - separator.size();
    // Taking the separator too would join the line before it with the text
    // after the block.
    bool joins = sep_at > 0 && loc.End < text.size() && text[sep_at - 1] != '\n' &&
                 text[loc.End] != '\n';
    // With separator "\n\n", the text "a\n\n" plus block gives back "a". If "b" follows the block
    // directly, the separator stays and the result is "a\n\nb", not "ab".
    if (!joins) from = sep_at;
  }
  return std::string(text.substr(0, from)) + std::string(text.substr(loc.End));
}

PlannedRulesStrip PlanOwnedRulesStrip(std::string_view text, std::string_view start,
                                      std::string_view end, std::string_view expected_digest,
                                      std::string_view separator) {
  ClassifiedRules c = ClassifyRulesBlock(text, start, end);
  // A digest other than the expected one leaves the text whole and returns false, so an edited
  // block is not lost.
  if (c.State != RulesBlockState::WellFormed || c.Digest != expected_digest)
    return {std::string(text), false};
  return {StripOwnedRulesBlock(text, start, end, separator), true};
}

}  // namespace zv::dsh
