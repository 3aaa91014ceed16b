// Interactive terminal programs: a small event loop in the model / update /
// view style, and the rules for when such a program may run at all.
//
// A program is a Model. The loop hands it messages (keys, the window size,
// timer ticks) through Update, which changes the model and returns a Cmd:
// nothing, quit, or messages to deliver later. After each message the loop
// draws View in place of the previous frame. Run refuses to start unless
// standard input and output are both terminals, so callers keep a plain
// renderer for pipes and CI; RunWithFallback switches to it by itself.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "base/errors/error.h"
#include "base/io/writer.h"

namespace zv::tui {

// ---- Messages ------------------------------------------------------------------

// A key press. Name is the key's name: "enter", "tab", "shift+tab", "esc",
// "ctrl+c", "backspace", "left", ... or, for typed text, the text itself;
// Text holds the typed characters (empty for other keys).
struct KeyMsg {
  std::string Name;
  std::string Text;
};

// The terminal's size in cells.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

// A cursor blink. ID names the text input it belongs to, or kAnyInput for
// the first blink that starts the focused input's cursor; Tag tells a
// current blink from a stale one.
inline constexpr int kAnyInput = -1;
struct BlinkMsg {
  int ID = kAnyInput;
  int Tag = 0;
};

using Msg = std::variant<KeyMsg, WindowSizeMsg, BlinkMsg>;

// What Update asks of the loop: nothing, to quit, and/or messages to
// deliver after a delay. Batch merges commands.
class Cmd {
 public:
  struct Timer {
    std::chrono::milliseconds After{0};
    Msg Message;
  };

  Cmd() = default;
  static Cmd Quit();
  static Cmd Tick(std::chrono::milliseconds after, Msg msg);
  static Cmd Batch(std::vector<Cmd> cmds);

  explicit operator bool() const { return quit_ || !timers_.empty(); }
  bool IsQuit() const { return quit_; }
  const std::vector<Timer>& Timers() const { return timers_; }
  // True when the command delivers a BlinkMsg with this ID.
  bool Blinks(int id = kAnyInput) const;

 private:
  bool quit_ = false;
  std::vector<Timer> timers_;
};

// The cursor-blink command: starts the blinking of the focused input.
Cmd Blink();

// ---- Models --------------------------------------------------------------------

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

// A final model that can tell that the user cancelled.
class Canceller {
 public:
  virtual ~Canceller() = default;
  virtual bool Cancelled() const = 0;
};

// ---- Running -------------------------------------------------------------------

// "tui: not a TTY - use plain renderer instead"
const Error& ErrNotTTY();
// "tui: cancelled by user"
const Error& ErrCancelled();

struct Settings {
  bool AltScreen = false;  // draw on the terminal's alternate screen
};
using Option = std::function<void(Settings&)>;
Option WithAltScreen();

// Standard input and standard output are both terminals.
// Formerly `isTTY`.
bool StdioIsTTY();

// Runs the loop on an open terminal: reads keys from in_fd (switched to raw
// mode for the run and restored after), draws on out_fd. Returns when the
// model quits; fails when the input closes or cannot be read.
Error RunProgram(Model& model, const Settings& settings, int in_fd, int out_fd);

// Runs the model on the process's terminal: input from standard input,
// drawing on /dev/tty (standard error when it cannot be opened).
Error RunOnTerminal(Model& model, const Settings& settings);

template <class M>
struct Final {
  M Model;
  Error Err;
};

// Runs a copy of the model to its end. Without a terminal: the model as
// passed in and ErrNotTTY; on a failure of the program: the model as passed
// in and the failure; when the final model says it was cancelled: the final
// model and ErrCancelled.
template <class M>
Final<M> Run(const M& model, std::initializer_list<Option> options = {}) {
  if (!StdioIsTTY()) return {model, ErrNotTTY()};
  Settings settings;
  for (const Option& o : options) o(settings);
  M working = model;
  if (Error e = RunOnTerminal(working, settings)) return {model, e};
  if (const auto* c = dynamic_cast<const Canceller*>(&working); c && c->Cancelled())
    return {std::move(working), ErrCancelled()};
  return {std::move(working), {}};
}

// A plain renderer for when no interactive program can run.
template <class M>
using Fallback = std::function<Error(io::Writer& out, const M& model)>;

// Run, and on any failure but a cancellation the fallback on standard
// output with the model as passed in ("tui fallback renderer: %w" when the
// fallback fails).
template <class M>
Final<M> RunWithFallback(const M& model, const Fallback<M>& fallback,
                         std::initializer_list<Option> options = {}) {
  Final<M> r = Run(model, options);
  if (!r.Err || errors::Is(r.Err, ErrCancelled())) return r;
  if (Error e = fallback(io::Stdout(), model))
    return {model, Errorf("tui fallback renderer: {}", e)};
  return {model, {}};
}

}  // namespace zv::tui
