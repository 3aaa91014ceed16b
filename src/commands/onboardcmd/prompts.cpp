// How onboard talks to a person: one-field forms and styled status lines on
// a full console, plain numbered lines when the input is redirected.
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strutil/strutil.h"
#include "cli/term/hiddenline.h"
#include "cli/tui/tui.h"
#include "commands/onboardcmd/internal.h"
#include "kits/setup/setup.h"

namespace zv::onboardcmd {

namespace {

// Provides the two ways onboard asks and reports: full-screen forms with styled lines, and plain
// text lines. WizardTTY is the switch between them. Plain answers flow from LineReader through
// ReadTrimmedLine to the retrying prompts, while forms write their answer into a cell owned by the
// caller. LineReader may hold input beyond the current line, so a run must keep using the same
// one. Status lines ignore write failures; prompts report them.
constexpr size_t kReadChunk = 4096;

// tcgetattr succeeds only on a terminal, so the call is purely a probe and the settings it fetches
// are dropped. A negative descriptor is answered without a system call.
bool IsConsole(int fd) {
  termios t{};
  return fd >= 0 && ::tcgetattr(fd, &t) == 0;
}

struct Glyphs {
  std::string ok, warn, info;
};
// Falls back to ASCII marks when the terminal cannot show Unicode.
Glyphs GlyphsFor(const term::Theme& theme) {
  if (theme.Caps.Unicode) return {"✓", "⚠", "ℹ"};
  return {"[OK]", "[!]", "[i]"};
}

void Line(io::Writer& w, const std::string& glyph, std::string_view text) {
  (void)w.Write(fmt::format("{}  {}\n", glyph, text));
}

// Forms take no theme parameter, so the capabilities come from the default theme and not from the
// one used for status lines.
tui::models::WizardTheme FormTheme() {
  return tui::models::StockWizardTheme(term::DefaultTheme().Caps);
}

// Runs one field as a whole form on the terminal.
Error RunField(const ctx::Context& ctx, tui::models::Field field) {
  std::vector<tui::models::Field> fields;
  fields.push_back(std::move(field));
  tui::models::WizardModel form(std::move(fields), FormTheme(), ctx);
  tui::Final<tui::models::WizardModel> r = tui::Run(form, {tui::WithAltScreen()});
  if (r.Err) return MapWizardErr(r.Err);
  // A form can stop without an error and still be unanswered. Treating that as a failure keeps the
  // caller from mistaking the cell's start value for an answer.
  if (!r.Model.Done()) return MapWizardErr(Error::New("form ended without an answer"));
  return {};
}

// The getters and setters capture the caller's cell by reference. That holds because RunField
// finishes the form before it returns, so the cell outlives the field.
Forms TerminalForms() {
  Forms f;
  f.select = [](const ctx::Context& ctx, const std::string& title, const std::string& desc,
                const std::vector<tui::models::Option>& options, std::string& cell) {
    return RunField(ctx, tui::models::SelectField(
                             title, desc, options, [&cell] { return cell; },
                             [&cell](const std::string& v) { cell = v; }));
  };
  f.confirm = [](const ctx::Context& ctx, const std::string& title, const std::string& desc,
                 const std::string& affirmative, bool& cell, const std::string& negative) {
    return RunField(ctx, tui::models::ConfirmField(
                             title, desc, affirmative, negative, [&cell] { return cell; },
                             [&cell](bool v) { cell = v; }));
  };
  f.input = [](const ctx::Context& ctx, const std::string& title, const std::string& desc,
               const std::string& placeholder, bool masked, std::string& cell) {
    // The check returns a message, with an empty string meaning valid, so "   " is turned down
    // like no text at all. It trims only its own copy, which is why callers trim the answer
    // themselves.
    tui::models::Field field = tui::models::TextField(
        title, desc, [&cell] { return cell; }, [&cell](const std::string& v) { cell = v; },
        masked, [](const std::string& v) {
          return strutil::TrimSpace(v).empty() ? std::string("cannot be empty") : std::string();
        });
    field.Placeholder = placeholder;
    return RunField(ctx, std::move(field));
  };
  return f;
}

}  // namespace

// ---- Line reader ----------------------------------------------------------------------

LineReader::LineReader(int fd) : fd_(fd) {}
// A text source starts out as ended, so Fill never tries to read from its descriptor of -1.
LineReader::LineReader(std::string text) : buf_(std::move(text)), ended_(true) {}

// Appends one chunk to the buffer and returns true, or returns false once input has ended or
// failed. Both end states are remembered, so later calls do not read again.
bool LineReader::Fill() {
  if (ended_ || err_) return false;
  // Dropping the consumed text keeps the buffer from growing with the whole input. It moves the
  // unread text to the front, so positions found before this call no longer apply.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // A signal can interrupt the read before any data arrives; that is retried and not taken as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = Errorf("onboard: read input: {}", std::strerror(errno));
      return false;
    }
    if (n == 0) {
      ended_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

Result<std::string> LineReader::ReadLine(bool* eof) {
  *eof = false;
  // With the input "a\nb", the first call returns "a\n" with eof false, the second returns "b"
  // with eof true, and a third returns an empty string with eof true.
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (!Fill()) break;
  }
  std::string rest = buf_.substr(pos_);
  pos_ = buf_.size();
  // Text received before a failed read is handed out first, with eof set. The stored error
  // surfaces on the next call, when nothing is left to return.
  if (rest.empty() && err_) return err_;
  *eof = true;
  return rest;
}

// ---- Status lines ---------------------------------------------------------------------

bool WizardTTY(const Options& o) {
  if (o.NonInteractive || !o.Console || o.Out == nullptr) return false;
  // A missing Input counts as descriptor -1, which is no console. Input and output must both pass,
  // because a form reads keys from one and draws on the other.
  return IsConsole(o.In ? o.In->fd : -1) && IsConsole(o.Out->Fd());
}

void WizardIntro(io::Writer& w, const term::Theme& theme) {
  const Glyphs g = GlyphsFor(theme);
  const std::string marker = theme.Accent.Render(">");
  const std::string info = theme.Info.Render(g.info);
  (void)w.Write(fmt::format(
      "\n{}  Zolvane onboard\n{}  Setup, sign in, then install a kit in this folder.\n{}  "
      "Finished steps are skipped.\n\n",
      marker, info, info));
}

void WizardStep(io::Writer& w, std::string_view text, const term::Theme& theme) {
  Line(w, theme.Accent.Render(">"), text);
}
void WizardOK(io::Writer& w, std::string_view text, const term::Theme& theme) {
  Line(w, theme.OK.Render(GlyphsFor(theme).ok), text);
}
void WizardInfo(io::Writer& w, std::string_view text, const term::Theme& theme) {
  Line(w, theme.Info.Render(GlyphsFor(theme).info), text);
}
void WizardWarn(io::Writer& w, std::string_view text, const term::Theme& theme) {
  Line(w, theme.Warn.Render(GlyphsFor(theme).warn), text);
}

// Does nothing without an output, so callers need not check for one first.
void OnboardInfo(std::string_view text, const Options& o, const term::Theme& theme) {
  if (o.Out == nullptr) return;
  if (WizardTTY(o)) {
    WizardInfo(*o.Out, text, theme);
    return;
  }
  (void)o.Out->Write(fmt::format("[i] {}\n", text));
}

// ---- Forms ----------------------------------------------------------------------------

Forms& forms() {
  // Built once and returned by reference, so a form that a test replaces stays in effect for later
  // questions.
  static Forms f = TerminalForms();
  return f;
}

// Gives form errors their exit codes: 3 for a cancel by the person, 1 for anything else. No error
// stays no error.
Error MapWizardErr(const Error& err) {
  if (!err) return {};
  if (setup::IsUserCancel(err)) return ExitErr(3, tui::ErrCancelled());
  return ExitErr(1, err);
}

// ---- Plain prompts --------------------------------------------------------------------

void AttachStdin(const Options& o) {
  // An existing reader is kept because it may already hold later lines of a pipe, and a new one
  // would lose them. Copies of the options share the same Input, so they see the same reader.
  if (!o.In || o.In->reader) return;
  o.In->reader = std::make_shared<LineReader>(o.In->fd);
}

Result<std::string> ReadTrimmedLine(LineReader& r) {
  bool eof = false;
  Result<std::string> got = r.ReadLine(&eof);
  if (!got.ok()) return got.error();
  // Separates ended input from a blank line: a lone "\n" returns an empty string, which callers
  // may take as the default, while nothing at all is an error that stops retry loops.
  if (got->empty() && eof) return Error::New("onboard: empty input");
  std::string line = std::move(*got);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return std::string(strutil::TrimSpace(line));
}

Result<std::string> ReadMaskedSecret(io::Writer& w, LineReader& r, int input_fd,
                                     const std::string& prompt) {
  // Without a console there is no echo to hide, so the secret comes through the shared reader as
  // the next line. On a console it is read from the descriptor itself.
  if (!IsConsole(input_fd)) {
    if (Error e = w.Write(prompt)) return e;
    return ReadTrimmedLine(r);
  }
  // The prompt goes out once echo is off, so nothing typed after it shows.
  Error prompt_err;
  Result<std::string> line =
      term::ReadHiddenLine(input_fd, [&] { prompt_err = w.Write(prompt); });
  // The callback cannot return its write error, so it is kept aside and checked first.
  if (prompt_err) return prompt_err;
  // The person's Enter was not echoed, so the line break is written here, also when the read
  // failed.
  if (Error e = w.Write("\n")) return e;
  if (!line.ok()) return line.error();
  if (line->empty()) return Error::New("onboard: empty input");
  return std::string(strutil::TrimSpace(*line));
}

namespace {

// Only a successful but empty answer leads to another round. An error from ask returns at once, so
// ended input finishes the loop.
Result<std::string> PromptUntilNonEmpty(io::Writer& w, const std::string& retry,
                                        const std::function<Result<std::string>()>& ask) {
  for (;;) {
    Result<std::string> got = ask();
    if (!got.ok()) return got;
    if (!got->empty()) return got;
    if (Error e = w.Write(retry + "\n")) return e;
  }
}

}  // namespace

Result<std::string> PromptNonEmpty(io::Writer& w, LineReader& r, const std::string& prompt,
                                   const std::string& retry) {
  // The prompt is written inside the callback, so it appears again after each retry message.
  return PromptUntilNonEmpty(w, retry, [&]() -> Result<std::string> {
    if (Error e = w.Write(prompt)) return e;
    return ReadTrimmedLine(r);
  });
}

Result<std::string> PromptMaskedNonEmpty(io::Writer& w, LineReader& r, int input_fd,
                                         const std::string& prompt, const std::string& retry) {
  // Prompting is left to ReadMaskedSecret, because on a console the prompt must wait until echo is
  // off.
  return PromptUntilNonEmpty(
      w, retry, [&]() { return ReadMaskedSecret(w, r, input_fd, prompt); });
}

}  // namespace zv::onboardcmd
