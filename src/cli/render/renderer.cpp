/*
 * Decides how a command's result is presented and carries it out. NewFromEnv normalises the flags,
 * lets DetectMode choose a mode and builds the matching renderer. Render then asks the view model
 * for that form, except in the quiet renderer, which drops the result. Failures go through Error,
 * where the JSON renderer writes an envelope to its error stream and sets the marker that
 * EnsureJSONErrorEnvelope checks, while the others do nothing.
 */
#include "cli/render/renderer.h"

#include "cli/render/envelope.h"
#include "cli/render/error_envelope.h"
#include "cli/term/theme.h"

namespace zv::render {

std::string_view String(Mode m) {
  switch (m) {
    case Mode::Pretty: return "pretty";
    case Mode::Plain: return "plain";
    case Mode::JSON: return "json";
  }
  // Reached by a value cast from an integer that matches no enumerator.
  return "unknown";
}

bool IsNoColor() { return IsNoColor(term::ProcessEnv()); }
bool IsNoColor(const term::Lookup& env) { return !env("NO_COLOR").empty(); }
bool IsDumbTerm() { return IsDumbTerm(term::ProcessEnv()); }
bool IsDumbTerm(const term::Lookup& env) { return env("TERM") == "dumb"; }

Mode DetectMode(const flags::UniversalFlags& flags, bool stdout_is_tty) {
  return DetectMode(flags, stdout_is_tty, term::ProcessEnv());
}

Mode DetectMode(const flags::UniversalFlags& flags, bool stdout_is_tty, const term::Lookup& env) {
  // JSON is tested first, so it wins over quiet and does not depend on the terminal. The tests
  // after it all give plain, so their order among themselves does not change the result; pretty is
  // what remains when none of them holds.
  if (flags.JSON) return ModeJSON;
  if (flags.Quiet) return ModePlain;
  if (!stdout_is_tty) return ModePlain;
  if (flags.NoInteractive) return ModePlain;
  if (term::IsCI(env)) return ModePlain;
  if (IsNoColor(env)) return ModePlain;
  if (IsDumbTerm(env)) return ModePlain;
  return ModePretty;
}

namespace {

class PrettyRenderer final : public Renderer, public ThemedRenderer {
 public:
  PrettyRenderer(io::Writer& out, io::Writer& err, term::Theme theme, int cols)
      : stdout_(out), stderr_(err), theme_(std::move(theme)), cols_(cols) {}

  void Error(const zv::Error&) override {}
  render::Mode Mode() const override { return ModePretty; }
  zv::Error Render(const ViewModel& vm) override {
    // The view model draws with a copy made for this call, so the renderer's own theme stays as it
    // was built.
    term::Theme copy = theme_;
    return vm.ToPretty(stdout_, copy);
  }
  term::Theme Theme() const override { return theme_; }
  term::Styles Styles() const override { return theme_; }
  int Cols() const { return cols_; }

 private:
  io::Writer& stdout_;
  [[maybe_unused]] io::Writer& stderr_;
  term::Theme theme_;
  int cols_;
};

class PlainRenderer final : public Renderer {
 public:
  PlainRenderer(io::Writer& out, io::Writer& err) : stdout_(out), stderr_(err) {}
  void Error(const zv::Error&) override {}
  render::Mode Mode() const override { return ModePlain; }
  zv::Error Render(const ViewModel& vm) override { return vm.ToPlain(stdout_); }

 private:
  io::Writer& stdout_;
  [[maybe_unused]] io::Writer& stderr_;
};

// Reports ModePlain, so the mode alone does not tell it from PlainRenderer. Render succeeds
// without calling the view model, so an error that ToPlain would return does not show up here.
class QuietRenderer final : public Renderer {
 public:
  explicit QuietRenderer(io::Writer& err) : stderr_(err) {}
  void Error(const zv::Error&) override {}
  render::Mode Mode() const override { return ModePlain; }
  zv::Error Render(const ViewModel&) override { return {}; }

 private:
  [[maybe_unused]] io::Writer& stderr_;
};

class JSONRenderer final : public Renderer {
 public:
  JSONRenderer(io::Writer& out, io::Writer& err) : stdout_(out), stderr_(err) {}

  void Error(const zv::Error& err) override {
    if (!err) return;
    // The envelope is best effort: a failure to write it must not replace
    // the failure being reported.
    (void)stderr_.Write(EncodeCompact(NewErrorEnvelope(err).ToValue()));
    // Set whether or not the write succeeded, so EnsureJSONErrorEnvelope adds no second envelope.
    MarkJSONErrorWritten();
  }

  render::Mode Mode() const override { return ModeJSON; }

  zv::Error Render(const ViewModel& vm) override {
    // The document is built in full before anything is written, so a failing ToJSON leaves the
    // output untouched.
    Result<json::Value> doc = vm.ToJSON();
    if (!doc.ok()) return Errorf("viewmodel.ToJSON: {}", doc.error());
    if (zv::Error err = stdout_.Write(EncodeIndented(*doc))) return err;
    if (IsProcessStdout(stdout_)) MarkJSONResultWritten();
    return {};
  }

 private:
  io::Writer& stdout_;
  io::Writer& stderr_;
};

}  // namespace

std::unique_ptr<Renderer> NewFromEnv(io::Writer& out, io::Writer& err, io::Writer& out_file,
                                     io::Writer& err_file, const flags::UniversalFlags& flags) {
  return NewFromEnv(term::ProcessProbe(), out, err, out_file, err_file, flags);
}

std::unique_ptr<Renderer> NewFromEnv(const term::Probe& probe, io::Writer& out, io::Writer& err,
                                     io::Writer& out_file, io::Writer& err_file,
                                     const flags::UniversalFlags& raw) {
  const flags::UniversalFlags f = raw.Normalize();
  // The terminal test looks at out_file because pretty output goes there; plain and JSON results
  // go to out, which may be a different stream.
  const bool tty = probe.is_tty(out_file.Fd());
  switch (DetectMode(f, tty, probe.env)) {
    case Mode::Plain:
      // DetectMode gives Plain for quiet as well, so the flag has to choose between the two
      // renderers here.
      if (f.Quiet) return std::make_unique<QuietRenderer>(err);
      return std::make_unique<PlainRenderer>(out, err);
    case Mode::JSON:
      return std::make_unique<JSONRenderer>(out, err);
    case Mode::Pretty:
      break;
  }
  int width = probe.width(out_file.Fd());
  // A width of 0 or less counts as unknown and becomes 80 cells.
  if (width <= 0) width = 80;
  (void)probe.supports_ansi(out_file.Fd());
  term::Capabilities caps = term::DetectCapabilities(probe);
  // Replaces the detected width, so that the theme and the renderer work with the same number.
  caps.Width = width;
  return std::make_unique<PrettyRenderer>(out_file, err_file, term::NewTheme(caps), width);
}

// Handing err back lets a caller report and return it in one statement. A null r is accepted and
// reports nothing.
zv::Error EmitError(Renderer* r, bool emit, const zv::Error& err) {
  if (emit && r) r->Error(err);
  return err;
}

term::Theme RendererTheme(const Renderer* r) {
  // A cross-cast between two unrelated bases that PrettyRenderer joins. For the other renderers,
  // and for a null r, it gives null and the colourless theme is used.
  if (auto* themed = dynamic_cast<const ThemedRenderer*>(r)) return themed->Theme();
  return term::NoColorTheme();
}

std::unique_ptr<Renderer> NewForTest(Mode mode, io::Writer& out, io::Writer& err, bool quiet) {
  switch (mode) {
    case Mode::Pretty: {
      term::Theme t = term::NoColorTheme();
      // Read before t is moved into the renderer.
      int cols = t.Caps.Width;
      return std::make_unique<PrettyRenderer>(out, err, std::move(t), cols);
    }
    case Mode::JSON:
      return std::make_unique<JSONRenderer>(out, err);
    case Mode::Plain:
      break;
  }
  // The quiet argument matters for plain alone: JSON and pretty have already returned.
  if (quiet) return std::make_unique<QuietRenderer>(err);
  return std::make_unique<PlainRenderer>(out, err);
}

}  // namespace zv::render
