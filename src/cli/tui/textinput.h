// A single-line text input: a prompt, the text with a blinking cursor, a
// placeholder while empty, and masking for secrets.
#pragma once

#include <string>

#include "cli/tui/tui.h"

namespace zv::tui {

enum class EchoMode {
  Normal,    // the text as typed
  Password,  // one echo character per typed character
  None,      // nothing at all
};

class TextInput {
 public:
  TextInput();

  std::string Prompt = "> ";
  std::string Placeholder;
  EchoMode Echo = EchoMode::Normal;
  std::string EchoCharacter = "*";
  // The cursor is drawn in reverse video, the placeholder faint.
  bool StyledCursor = true;
  bool FaintPlaceholder = true;

  int ID() const { return id_; }
  const std::string& Value() const { return value_; }
  void SetValue(std::string v);
  // The text as the input shows it: masked for a password, empty for no echo.
  std::string Echoed() const;

  bool Focused() const { return focused_; }
  // Focusing shows the cursor and returns the blink command.
  Cmd Focus();
  void Blur();

  // Edits the text on keys while focused and blinks the cursor.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  Cmd ScheduleBlink();

  int id_;
  std::string value_;  // UTF-8
  size_t cursor_ = 0;  // byte offset, always at a character boundary
  bool focused_ = false;
  bool cursor_on_ = true;
  int blink_tag_ = 0;
};

// How long the cursor stays on, and off.
inline constexpr std::chrono::milliseconds kBlinkInterval{530};

}  // namespace zv::tui
