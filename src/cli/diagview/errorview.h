// The human-readable view of a failed command.
//
// By default a user sees a short, redacted, actionable summary of the error
// (its first line, or the public summary the error offers) with one hint;
// --verbose shows the whole text. The view is drawn as a rounded box on a
// colour terminal of 60 columns or more and as plain "Error: " lines
// everywhere else.
//
// Command code steers the view through the error's abilities (public
// summary and hint, sign-in required, appended notice) and through two
// wrappers: Disclose lets the whole redacted text be the summary, Redact
// masks an error's own text (for JSON envelopes).
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "cli/term/theme.h"

namespace zv::io {
class Writer;
}
namespace zv::cmdtree {
class Command;
}

namespace zv::diagview {

struct ErrorView {
  std::string Title;    // "Error"; an empty title is drawn as "Error"
  std::string Summary;  // one line or a few
  std::string Hint;     // one line of advice, or empty
  std::string See;      // a reference to further reading, or empty
};

inline constexpr std::string_view kCommandFailed = "Command failed.";
inline constexpr std::string_view kLoginHint = "Run `zv login`, then re-run this command.";

// What the view of err says. Never fails: every view has a title and a
// summary.
ErrorView DiagnosticErrorView(const Error& err, bool verbose);

// The drawn view, ending with a line feed.
std::string RenderError(const ErrorView& view, const term::Theme& theme);

// The failure presentation of the process entry: the view of err drawn for
// the theme, written to w. Write errors are ignored (the exit code still
// tells the failure).
void PresentError(io::Writer& w, const Error& err, bool verbose, const term::Theme& theme);

// The failure needs the user to sign in: it says so itself, carries a
// sign-in reason, or its first line asks for `zv login`.
bool RequiresLogin(const Error& err);

// Marks an error whose whole text may be shown once redacted. An absent
// error stays absent; one that already offers a public summary is unchanged.
Error Disclose(const Error& err);
// Wraps the command's run step (and its positional check, when it has one)
// so that every error they return passes through Disclose. The command must
// have a run step.
void DiscloseErrors(cmdtree::Command& cmd);
// The error with its text redacted; the wrapped error stays reachable for
// type tests. An absent error stays absent.
Error Redact(const Error& err);
// The disclosed-text redaction: credentials and URL query strings masked.
std::string RedactDisclosed(std::string_view text);

}  // namespace zv::diagview
