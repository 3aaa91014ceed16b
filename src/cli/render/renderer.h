// How a command presents its result: pretty (styled, for a person at a
// terminal), plain (pipes, CI, non-interactive use), quiet (no result) or
// JSON (exactly one document). A result is a ViewModel that can present
// itself each way; the renderer picks the form and where it goes.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/flags/universal.h"
#include "cli/term/capabilities.h"

namespace zv::term {
struct Theme;
class Styles;
}  // namespace zv::term

namespace zv::render {

// There is no quiet mode value: the quiet renderer reports Plain.
enum class Mode : int { Pretty = 0, Plain = 1, JSON = 2 };
constexpr Mode ModePretty = Mode::Pretty;
constexpr Mode ModePlain = Mode::Plain;
constexpr Mode ModeJSON = Mode::JSON;

// "pretty", "plain", "json", or "unknown" for any other value.
std::string_view String(Mode m);

// Every command result.
class ViewModel {
 public:
  virtual ~ViewModel() = default;
  // The complete document JSON mode writes; for command results the success
  // envelope built with WrapJSON.
  virtual Result<json::Value> ToJSON() const = 0;
  virtual zv::Error ToPlain(io::Writer& out) const = 0;
  virtual zv::Error ToPretty(io::Writer& out, const term::Theme& theme) const = 0;
};

// A command's output contract. A renderer refers to writers it does not own;
// they must outlive it.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Presents a failure; only the JSON renderer writes anything.
  virtual void Error(const zv::Error& err) = 0;
  virtual render::Mode Mode() const = 0;
  // Presents a result.
  virtual zv::Error Render(const ViewModel& vm) = 0;
};

// The optional ability of a renderer that draws with a theme (pretty).
class ThemedRenderer {
 public:
  virtual ~ThemedRenderer() = default;
  // Copies of the theme and of its base styles.
  virtual term::Theme Theme() const = 0;
  virtual term::Styles Styles() const = 0;
};

// Picks the renderer from the universal flags and the terminal. `out` and
// `err` are the command's configured streams; `out_file` and `err_file` the
// process's standard output and error, which pretty output is written to.
std::unique_ptr<Renderer> NewFromEnv(io::Writer& out, io::Writer& err, io::Writer& out_file,
                                     io::Writer& err_file, const flags::UniversalFlags& flags);
// The same over given terminal facts and environment.
std::unique_ptr<Renderer> NewFromEnv(const term::Probe& probe, io::Writer& out, io::Writer& err,
                                     io::Writer& out_file, io::Writer& err_file,
                                     const flags::UniversalFlags& flags);

// The mode for these flags and whether standard output is a terminal.
Mode DetectMode(const flags::UniversalFlags& flags, bool stdout_is_tty);
Mode DetectMode(const flags::UniversalFlags& flags, bool stdout_is_tty, const term::Lookup& env);

// NO_COLOR holds a non-empty value (any value, "0" included).
bool IsNoColor();
bool IsNoColor(const term::Lookup& env);
// TERM is exactly "dumb".
bool IsDumbTerm();
bool IsDumbTerm(const term::Lookup& env);

// Passes err to r's Error when emit is true; always returns err unchanged.
// Commands pass their JSON flag, so the error envelope is written where the
// failure happens and the process entry adds no second one.
zv::Error EmitError(Renderer* r, bool emit, const zv::Error& err);

// The theme of a renderer that has one (pretty); NoColorTheme otherwise.
term::Theme RendererTheme(const Renderer* r);

// A renderer directly over two writers, without terminal or environment
// detection. Pretty uses NoColorTheme and width 80; a quiet renderer is
// Plain with quiet set.
std::unique_ptr<Renderer> NewForTest(Mode mode, io::Writer& out, io::Writer& err,
                                     bool quiet = false);

}  // namespace zv::render
