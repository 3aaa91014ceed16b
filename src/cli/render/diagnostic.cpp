/*
 * Turns text that may hold secrets into lines fit for the terminal and prints them as one indented
 * block. WriteDiagnostic passes the detail to DisclosedLines, which redacts, splits and caps it;
 * the hidden flag that comes back decides whether the --verbose hint ends the block.
 * FirstLineDisclosed is the counterpart for callers that need a single line.
 */
#include "cli/render/diagnostic.h"

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact.h"

namespace zv::render {

namespace {

constexpr size_t kMaxDetailLines = 8;

// The pieces between line feeds with trailing blanks and carriage returns
// removed, keeping those that hold more than white space.
std::vector<std::string> NonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& piece : strutil::Split(text, "\n")) {
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r'))
      piece.pop_back();
    // The trim is just a test here: a kept line retains its leading indentation.
    if (!strutil::TrimSpace(piece).empty()) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace

std::string FirstLineDisclosed(std::string_view text) {
  // Redaction runs before the cut, so it sees the whole text and not a lone first line.
  std::string redacted = RedactDisclosed(text);
  std::string_view first = redacted;
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  return std::string(strutil::TrimSpace(first));
}

Disclosed DisclosedLines(std::string_view text, bool verbose) {
  Disclosed d;
  if (verbose) {
    d.lines = NonEmptyLines(text);
    return d;
  }
  std::string redacted = RedactDisclosed(text);
  d.lines = NonEmptyLines(redacted);
  // Compares the whole texts, so dropping blank lines alone does not raise the flag.
  d.hidden = redacted != text;
  if (d.lines.size() > kMaxDetailLines) {
    // With 11 lines, 8 stay and a ninth entry reads "... and 3 more".
    size_t more = d.lines.size() - kMaxDetailLines;
    d.lines.resize(kMaxDetailLines);
    d.lines.push_back(fmt::format("... and {} more", more));
    d.hidden = true;
  }
  return d;
}

void WriteDiagnostic(io::Writer& w, const flags::UniversalFlags& flags, std::string_view summary,
                     std::string_view detail, std::string_view hint) {
  if (flags.JSON || flags.Quiet || summary.empty()) return;
  std::string out = fmt::format("[!] {}\n", summary);
  std::string_view trimmed = strutil::TrimSpace(detail);
  bool hidden = false;
  // A detail that merely repeats the summary is left out.
  if (!trimmed.empty() && trimmed != summary) {
    Disclosed d = DisclosedLines(trimmed, flags.Verbose && !flags.Quiet);
    for (const std::string& line : d.lines) out += fmt::format("    {}\n", line);
    hidden = d.hidden;
  }
  if (!hint.empty()) out += fmt::format("    -> {}\n", hint);
  if (hidden) out += fmt::format("    -> {}\n", kVerboseHint);
  (void)w.Write(out);
}

}  // namespace zv::render
