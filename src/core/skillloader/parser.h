// Skill manifests: a skill's skill.yaml, or the front matter of its SKILL.md.
//
// Both carry the same keys and decode into one Skill record: name, version,
// description, the language runtimes its scripts need, their entry points,
// and the agent capabilities it requires or can use. skill.yaml is read
// strictly (unknown top-level keys are refused); front matter leniently.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "core/toolcaps/toolcaps.h"

namespace zv::skillloader {

inline constexpr size_t kMaxDocumentBytes = 1048576;
inline constexpr int kMaxDepth = 32;
inline constexpr int kMaxNodes = 10000;

struct LanguageRuntime {
  std::string Version;
  std::vector<std::string> Packages;
  bool operator==(const LanguageRuntime&) const = default;
};
using PythonRuntime = LanguageRuntime;
using NodeRuntime = LanguageRuntime;

struct Runtime {
  std::optional<PythonRuntime> Python;
  std::optional<NodeRuntime> Node;
  std::set<std::string> UnknownRuntimes;  // empty when there were none
};

struct Entrypoint {
  std::string Python;
  std::string Node;
  std::set<std::string> UnknownEntrypoints;  // empty when there were none
};

struct CapabilityRequirements {
  std::vector<toolcaps::CapabilityKey> Required;  // trimmed, no blanks or repeats
  std::vector<toolcaps::CapabilityKey> Optional;
  std::map<toolcaps::CapabilityKey, std::string> FallbackPolicy;
};

struct Skill {
  std::string Path;  // the file the record came from, as the caller gave it
  std::string Name;
  std::string Version;
  std::string Description;
  skillloader::Runtime Runtime;
  skillloader::Entrypoint Entrypoint;
  CapabilityRequirements Capabilities;
};

// Receives the warnings of a decoding (message, then "path" and "key").
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warn(std::string_view message,
                    const std::vector<std::pair<std::string, std::string>>& attrs) = 0;
};
// The process's logger: "[!] <message> path=<path> key=<key>" lines on
// standard error.
Logger& DefaultLogger();

// Decodes a document. logger may be null (the default logger).
Result<Skill> parse(std::string_view data, std::string_view path, Logger* logger, bool strict);
// Reads at most one byte over the size limit from the file and decodes it.
Result<Skill> ParseFile(const std::string& file, std::string_view path, Logger* logger,
                        bool strict);

// The front matter of a SKILL.md decoded leniently; a file without front
// matter gives a Skill holding only Path.
Result<Skill> ParseMarkdownFrontmatter(std::string_view markdown, std::string_view path,
                                       Logger* logger);
// The front-matter text of a Markdown text and whether there was any.
std::pair<std::string, bool> ExtractMarkdownFrontmatter(std::string_view markdown);

}  // namespace zv::skillloader
