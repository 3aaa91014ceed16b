// Runtime-neutral rewriting of the first-class text of a portable export
// (the rules document and every SKILL.md): runtime-specific front-matter
// keys are removed, tool and model tokens in inline code spans and fenced
// tool lists become generic phrases, and a fixed note says where the file
// comes from. Prose is left as it is. Pure text functions; they never fail.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::portable {

// The note inserted after the front matter: seven lines, each ending "\n".
extern const std::string_view kAdaptationBanner;

struct Frontmatter {
  std::string front;  // between the opening "---\n" and the closing "\n---"
  std::string body;
  bool found = false;
};

// Front matter is found only when the text (after an optional byte order
// mark) starts with "---\n" and a later "\n---" closes it.
Frontmatter SplitFrontmatter(std::string_view text);

// Drops the lines of the runtime-specific keys (model, tools,
// disallowedTools, allowed-tools, disallowed-tools) with their indented
// continuation lines.
std::string NeutralizeFrontmatter(std::string_view front);

// A replacement for a recognized token; nullopt when not recognized.
using TokenTransform = std::function<std::optional<std::string>(std::string_view token)>;

struct BodySegment {
  std::string content;
  bool fenced = false;
};

std::vector<BodySegment> SplitFencedSegments(std::string_view body);
bool IsToolListFence(const std::vector<std::string>& lines, const TokenTransform& transform);
std::string TransformFencedSegment(std::string_view segment, const TokenTransform& transform);
std::string TransformInlineCodeSpans(std::string_view text, const TokenTransform& transform);
std::string TransformStructuredBody(std::string_view body, const TokenTransform& transform);

std::optional<std::string> NormalizeToolToken(std::string_view token);
bool IsBannedModelToken(std::string_view token);
// NormalizeToolToken, else "a configured model tier" for a model name.
std::optional<std::string> CombinedStructuredTransform(std::string_view token);

std::string NeutralizeContent(std::string_view text);
// Inserts the banner every time it is called.
std::string WithAdaptationBanner(std::string_view text);

}  // namespace zv::portable
