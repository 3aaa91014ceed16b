/*
 * Turns a command's error into the few lines a user reads. DiagnosticErrorView picks the words,
 * RenderError lays them out for the terminal, and PresentError chains the two and writes the
 * result. Disclose and Redact act earlier, wrapping an error so that a redacted summary or message
 * is already in place when the view is made; DiscloseErrors hooks Disclose into a command.
 */
#include "cli/diagview/errorview.h"

#include <cstdio>
#include <cstdlib>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cliui/widgets.h"
#include "cli/cmdtree/command.h"
#include "cli/render/boxerr.h"
#include "cli/render/diagnostic.h"

namespace zv::diagview {

namespace {

// Below this width the view is plain lines, not a box.
constexpr int kBoxMinWidth = 60;

std::string_view FirstLine(std::string_view text) {
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) return text.substr(0, nl);
  return text;
}

}  // namespace

bool RequiresLogin(const Error& err) {
  if (!err) return false;
  if (errors::LoginRequired(err)) return true;
  if (std::optional<std::string> reason = errors::AuthReason(err)) {
    if (*reason == "not_logged_in" || *reason == "session_expired") return true;
  }
  // Lowercasing makes the match ignore case, so the phrases searched for must themselves be
  // lowercase. Later lines of the message do not count.
  std::string first = strutil::ToLower(strutil::TrimSpace(FirstLine(err.Message())));
  return strutil::Contains(first, "login required") || strutil::Contains(first, "run `zv login`");
}

ErrorView DiagnosticErrorView(const Error& err, bool verbose) {
  std::string candidate(strutil::TrimSpace(errors::PublicHint(err)));
  // The error's own hint wins; the sign-in advice only fills a gap.
  if (candidate.empty() && RequiresLogin(err)) candidate = kLoginHint;

  ErrorView view;
  view.Title = "Error";
  if (!err) {
    view.Summary = kCommandFailed;
    view.Hint = render::kVerboseHint;
    return view;
  }
  const std::string& raw = err.Message();
  // Verbose mode shows the message unredacted and in full, so the advice to use --verbose is left
  // out.
  if (verbose) {
    view.Summary = raw;
    view.Hint = candidate;
    return view;
  }

  std::string summary = errors::PublicSummary(err);
  // Without a public summary, the view falls back to the redacted first line, then to the fixed
  // text, so the summary is not left empty.
  if (summary.empty()) summary = render::FirstLineDisclosed(raw);
  if (summary.empty()) summary = kCommandFailed;
  if (std::string notice = errors::AppendedNotice(err);
      !notice.empty() && !strutil::Contains(summary, notice))
    summary += "\n" + notice;

  view.Summary = summary;
  // Suggests --verbose only when the summary differs from the full message. The next line replaces
  // that with the specific hint, unless the summary already mentions `zv login`.
  if (summary != raw) view.Hint = render::kVerboseHint;
  if (!candidate.empty() && !strutil::Contains(summary, "zv login")) view.Hint = candidate;
  return view;
}

std::string RenderError(const ErrorView& view, const term::Theme& theme) {
  const std::string title = view.Title.empty() ? std::string("Error") : view.Title;
  const std::string& arrow = cliui::DefaultSymbolsForCaps(theme.Caps).Arrow;
  const bool colour_off = theme.Caps.NoColor || theme.NoColor();

  // A width of 59 gives plain lines and 60 a box; with colour off the output is plain at any
  // width.
  if (theme.Caps.Width < kBoxMinWidth || colour_off) {
    std::string out = title + ": " + view.Summary + "\n";
    if (!view.Hint.empty()) out += "  " + arrow + " " + view.Hint + "\n";
    if (!view.See.empty()) out += "  See: " + view.See + "\n";
    return out;
  }

  std::string body = view.Summary;
  if (!view.Hint.empty()) body += "\n\n" + theme.Arrow.Render(arrow) + " " + view.Hint;
  if (!view.See.empty()) body += "\n\n" + theme.Muted.Render("See: " + view.See);
  return render::BoxRounded(title, body, theme.Caps.Width, theme) + "\n";
}

void PresentError(io::Writer& w, const Error& err, bool verbose, const term::Theme& theme) {
  (void)w.Write(RenderError(DiagnosticErrorView(err, verbose), theme));
}

std::string RedactDisclosed(std::string_view text) { return render::RedactDisclosed(text); }

Error Disclose(const Error& err) {
  if (!err) return err;
  if (!errors::PublicSummary(err).empty()) return err;
  // The message itself stays unredacted for --verbose; only the summary is masked. Having a
  // summary also keeps the view from cutting the text to its first line.
  return Error::Wrapping(err.Message(), {err}).WithPublicSummary(RedactDisclosed(err.Message()));
}

// Unlike Disclose, this masks the message itself, so even verbose output of the returned error
// shows the redacted text.
Error Redact(const Error& err) {
  if (!err) return err;
  return Error::Wrapping(RedactDisclosed(err.Message()), {err});
}

void DiscloseErrors(cmdtree::Command& cmd) {
  if (!cmd.Run) {
    // A declaration mistake, caught on the first build of the tree.
    std::fprintf(stderr, "diagview: DiscloseErrors on %s, which has no run step\n",
                 cmd.CommandPath().c_str());
    std::abort();
  }
  // The old step is moved out first and captured by value, so the wrapper calls the original and
  // not itself.
  cmdtree::RunFunc run = std::move(cmd.Run);
  cmd.Run = [run](cmdtree::Command& c, const std::vector<std::string>& args) {
    return Disclose(run(c, args));
  };
  // A command without a positional check keeps an empty one, as wrapping it would call an empty
  // function.
  if (cmd.Args) {
    cmdtree::PositionalArgs check = std::move(cmd.Args);
    cmd.Args = [check](cmdtree::Command& c, const std::vector<std::string>& args) {
      return Disclose(check(c, args));
    };
  }
}

}  // namespace zv::diagview
