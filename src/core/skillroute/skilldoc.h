// What a skill's SKILL.md front matter says: its name, description, "when
// to use" text and exposure, the way a skill may be invoked.
//
// Exposure decides whether a router may pick a skill on its own, so the
// switches that set it are read strictly: only a plain, untagged YAML
// boolean counts, and front matter that could mean something else to
// another YAML reader (anchors, aliases, tags or merge keys on the switches,
// a repeated switch, anything but one mapping) is not guessed at. Every
// doubt is "AUTO" with ExposureWarning set, never an error; the caller
// decides how to report it.
#pragma once

#include <string>
#include <string_view>

namespace zv::skillroute {

// How a skill may be invoked: "AUTO" (scored for intents and selectable by
// name), "EXPLICIT" (by name only) or "INTERNAL" (never selected).
using Exposure = std::string;
inline constexpr std::string_view kExposureAuto = "AUTO";
inline constexpr std::string_view kExposureExplicit = "EXPLICIT";
inline constexpr std::string_view kExposureInternal = "INTERNAL";
bool ExposureValid(std::string_view exposure);

struct SkillDoc {
  std::string Name;
  std::string Description;
  std::string WhenToUse;
  std::string Exposure = std::string(kExposureAuto);  // always valid
  // Front matter is present but could not be read reliably: AUTO is a
  // fallback, and the three texts are empty.
  bool ExposureWarning = false;

  bool operator==(const SkillDoc&) const = default;
};

// Reads a whole SKILL.md (a byte order mark and CRLF line ends allowed).
SkillDoc ParseSkillMarkdown(std::string_view markdown);
// Reads the YAML text between the front matter delimiters.
SkillDoc ParseFrontmatter(std::string_view yaml);

// The YAML text between the front matter delimiters of a SKILL.md, with
// the byte order mark dropped and CRLF turned into LF. present is false
// when the file has no front matter; terminated is false when its opening
// delimiter has no closing one.
struct FrontmatterText {
  bool present = false;
  bool terminated = false;
  std::string yaml;
};
FrontmatterText ExtractFrontmatter(std::string_view markdown);

}  // namespace zv::skillroute
