// Scalar helpers shared by the reader, the emitter and the JSON bridge.
// Internal to yamlx.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::yamlx::detail {

// The core-schema tag of a plain scalar text.
std::string_view ResolvePlainTag(std::string_view text);
// Canonical decimal text of a core-schema integer ("0100" -> "100",
// "0x1F" -> "31", "-0" -> "0"); nullopt when out of the 64-bit range or not
// an integer.
std::optional<std::string> CanonicalInt(std::string_view text);
// The value of a core-schema float (".inf", "1e3", "-.5").
std::optional<double> ParseFloat(std::string_view text);
// Shortest text of a double that reads back as a float.
std::string FloatText(double v);

// Double-quoted form with escapes ("a\"b\n").
std::string DoubleQuoted(std::string_view s);
// Single-quoted form, or nullopt when the text holds characters that a
// single-quoted scalar cannot carry on one line.
std::optional<std::string> SingleQuoted(std::string_view s);

// The value of a quoted scalar from its text, quotes included: escapes
// (double quotes) or doubled quotes (single quotes) resolved and line breaks
// folded. nullopt when the text is not a well-formed quoted scalar.
std::optional<std::string> DecodeQuoted(std::string_view raw);

// True when s written plain reads back as this string (see IsSafePlain).
bool SafePlain(std::string_view s, bool in_flow);

// Expands a tag as libfyaml reports it ("tag:yaml.org,2002:str") to the
// short form ("!!str"); other tags are returned as they are.
std::string ShortTag(std::string_view tag);

}  // namespace zv::yamlx::detail
