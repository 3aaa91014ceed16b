// Diagnostic blocks on the error stream and the disclosed-text redaction.
//
// A problem that does not end the run (a skipped file, a fallback taken) is
// reported as one "[!]" summary line, a few indented detail lines and hints.
// Detail text can hold secrets and long dumps, so it is redacted and capped
// unless the user asked for --verbose. The public one-line summaries of
// errors use the same redaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/flags/universal.h"
#include "platform/diagnostics/redact.h"

namespace zv::io {
class Writer;
}

namespace zv::render {

inline constexpr std::string_view kVerboseHint = "Re-run with --verbose for diagnostic details.";

// Writes "[!] summary", the disclosed detail lines indented by four spaces,
// "    -> hint" and, when something was masked or cut, the --verbose hint.
// Writes nothing for JSON or quiet output or an empty summary. Write errors
// are ignored: a diagnostic never fails the command.
void WriteDiagnostic(io::Writer& w, const flags::UniversalFlags& flags, std::string_view summary,
                     std::string_view detail, std::string_view hint);

struct Disclosed {
  std::vector<std::string> lines;
  bool hidden = false;  // something was redacted or cut
};

// The non-empty lines of a detail text as they may be shown: verbatim when
// verbose, otherwise redacted and capped at 8 lines plus "... and N more".
Disclosed DisclosedLines(std::string_view text, bool verbose);

// The text with credentials and URL query strings masked (platform/diagnostics).
using diagnostics::RedactDisclosed;

// The first line of the redacted text, trimmed.
std::string FirstLineDisclosed(std::string_view text);

using diagnostics::MaskURLQueries;

}  // namespace zv::render
