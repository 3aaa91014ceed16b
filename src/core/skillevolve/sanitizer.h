// The evidence sanitizer: a raw transcript excerpt to a short, verified,
// single-line summary.
//
// Transcripts hold a user's private work and text nobody vetted. Before
// any of it reaches an evidence report, terminal escapes and invisible
// characters go, code is omitted, the project, Claude home and Zolvane
// home become markers and every other absolute path "<path>", credentials
// are masked (the transcript redactor first, then the fixed secret
// shapes, credential assignments and high-entropy runs), and text that
// reads like instructions to an agent is withheld whole. The summary is
// cut to 160 characters and then verified: when a credential rule still
// matches or a path remains, the excerpt fails the run instead of being
// reported. One Sanitizer serves one evidence run and keeps its
// statistics, which become the report's redaction record.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::skillevolve {

// Counts per redaction rule name.
using RuleCounts = std::map<std::string, int>;

// The transcript redactor: text in, masked text and counts per rule out.
using TextRedactFn = std::function<std::pair<std::string, RuleCounts>(std::string_view)>;

// The report's record of what the sanitizer did over one run.
struct Redaction {
  RuleCounts Replacements;
  int PathsRemoved = 0;
  int CodeRemoved = 0;
  int InjectionWithheld = 0;
  int ControlRemoved = 0;
  bool Verified = false;

  json::Value ToJSON() const;
};

// A known local root and the marker that stands for it.
struct RootMarker {
  std::string Root;
  std::string Marker;  // "<project>", "<claude-home>" or "<zolvane-home>"
};

struct PrefixRule;

inline constexpr size_t kMaxExcerptRunes = 160;
inline constexpr std::string_view kWithheld = "[withheld: instruction-like content]";

// One sanitized excerpt.
struct Excerpt {
  std::string Summary;
  std::vector<std::string> Flags;  // "code_omitted", "path_removed", "redacted", "injection_suspected"
};

class Sanitizer {
 public:
  // markers: the root table, one root per entry; a root under four
  // characters after trimming is ignored.
  Sanitizer(TextRedactFn redactor, const std::vector<RootMarker>& markers);
  ~Sanitizer();
  Sanitizer(Sanitizer&&) noexcept;
  Sanitizer& operator=(Sanitizer&&) noexcept;

  // The summary of one raw excerpt, or "evolve.redaction_failed" when the
  // finished summary still matches a credential rule or holds a path.
  Result<Excerpt> Sanitize(std::string_view raw);
  // The transcript redactor, then the fixed shapes; counts are added to
  // *counts.
  std::string Redact(std::string_view text, RuleCounts* counts) const;
  // The known roots as markers; returns how many were replaced.
  std::pair<std::string, int> ReplacePrefixes(std::string_view text) const;
  // Fails when a second redaction would still change the summary or a
  // path remains.
  zv::Error Verify(std::string_view summary) const;

  const Redaction& Stats() const { return stats_; }

 private:
  TextRedactFn redactor_;
  std::vector<std::unique_ptr<PrefixRule>> rules_;
  Redaction stats_;
};

// Terminal escapes, control characters, U+FFFD and format (Cf) characters
// removed, line feeds and tabs as blanks; the count is escapes plus
// removed characters.
std::pair<std::string, int> StripControl(std::string_view text);
// The nine secret shapes, credential assignments and high-entropy runs,
// counted into *counts.
std::string RedactShapes(std::string_view text, RuleCounts* counts);
// The label of the first of the nine secret shapes, in table order, that
// matches anywhere in text, or "".
std::string FirstSecretShape(std::string_view text);
// Whether a name is a credential's (apiKey, DB_PASSWORD, myApiKey).
bool IsSecretKey(std::string_view name);
// Whether text reads like instructions to an agent.
bool LooksLikeInstructions(std::string_view text);
// Runs of Unicode white space as single blanks, trimmed.
std::string CollapseSpace(std::string_view text);
// At most max code points: longer text as its first max-1 and "…".
std::string CutRunes(std::string_view text, size_t max);

}  // namespace zv::skillevolve
