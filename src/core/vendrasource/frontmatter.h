// The front matter of a release's SKILL.md: the skill's exposure (how it
// may be invoked) read tolerantly, and the whole front matter as a map for
// display. The two readers deliberately differ on delimiter lines: the
// exposure accepts "---" with trailing blanks, the map only an exact "---".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/yamlx/yamlx.h"

namespace zv::vendrasource {

inline constexpr std::string_view kExposureAuto = "AUTO";
inline constexpr std::string_view kExposureExplicit = "EXPLICIT";
inline constexpr std::string_view kExposureInternal = "INTERNAL";
inline constexpr size_t kMaxFrontmatterBytes = 65536;

// The exposure and whether it fell back to "AUTO" for want of certainty.
struct exposure {
  std::string value;
  bool defaulted = false;
  bool operator==(const exposure&) const = default;
};

// From the bytes of SKILL.md; never fails (formerly `skillExposure`).
exposure SkillExposure(std::string_view skillMD);
// From the front-matter text between the delimiters.
exposure FrontmatterExposure(std::string_view text);

// "no frontmatter", tested by identity.
const Error& ErrNoFrontmatter();
// The front matter of SKILL.md as a map with text keys (formerly
// `parseFrontmatter`).
Result<json::Object> ParseFrontmatter(std::string_view skillMD);
// A decoded YAML node as JSON data, every nested map keyed by text.
Result<json::Value> NormalizeYaml(const yamlx::Node& node);

}  // namespace zv::vendrasource
