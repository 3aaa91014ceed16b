/*
 * Edits one line of UTF-8 text from key messages and draws it with a blinking cursor. Update
 * changes the text and a byte offset into it; View rebuilds the line from that state. Blinking is
 * a chain of timers: Focus starts it, and an accepted blink flips the cursor and schedules the
 * next one. Keys and blinks have no effect until Focus has been called.
 */
#include "cli/tui/textinput.h"

#include <atomic>

#include "base/strutil/strutil.h"

namespace zv::tui {

namespace {

// Ids count up from 1, which keeps them apart from kAnyInput (-1).
std::atomic<int> g_next_id{1};

constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

size_t CharLen(std::string_view s) {
  char32_t cp;
  // A length of 0 becomes 1, so the loops that step by this value cannot stall.
  size_t n = strutil::DecodeRune(s, &cp);
  return n == 0 ? 1 : n;
}

// The start of the character before byte offset i.
size_t PrevBoundary(const std::string& s, size_t i) {
  if (i == 0) return 0;
  // Bytes of the form 10xxxxxx continue a character, so the walk stops at a lead byte: in "aé" (61
  // C3 A9), offset 3 gives 1.
  size_t j = i - 1;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  return j;
}

bool IsSpaceByte(char c) { return c == ' ' || c == '\t'; }

}  // namespace

TextInput::TextInput() : id_(g_next_id.fetch_add(1)) {}

void TextInput::SetValue(std::string v) {
  value_ = std::move(v);
  cursor_ = value_.size();
}

std::string TextInput::Echoed() const {
  switch (Echo) {
    case EchoMode::Normal:
      return value_;
    case EchoMode::None:
      return "";
    case EchoMode::Password: {
      std::string out;
      // Steps by character, not byte: "añb" is 4 bytes but gives three echo characters.
      for (size_t i = 0; i < value_.size(); i += CharLen(std::string_view(value_).substr(i)))
        out += EchoCharacter;
      return out;
    }
  }
  return value_;
}

Cmd TextInput::ScheduleBlink() {
  // The new tag makes an earlier pending blink stale, so a burst of typing does not leave several
  // timers flipping the cursor.
  ++blink_tag_;
  return Cmd::Tick(kBlinkInterval, BlinkMsg{id_, blink_tag_});
}

Cmd TextInput::Focus() {
  focused_ = true;
  cursor_on_ = true;
  return Blink();
}

void TextInput::Blur() {
  focused_ = false;
  ++blink_tag_;  // any blink on its way is stale now
}

Cmd TextInput::Update(const Msg& msg) {
  if (const BlinkMsg* b = std::get_if<BlinkMsg>(&msg)) {
    if (!focused_) return {};
    if (b->ID == kAnyInput) {
      cursor_on_ = true;
      return ScheduleBlink();
    }
    // With tag 5 current, a late blink tagged 4 is dropped and schedules nothing, which ends its
    // chain.
    if (b->ID != id_ || b->Tag != blink_tag_) return {};
    cursor_on_ = !cursor_on_;
    return ScheduleBlink();
  }
  const KeyMsg* k = std::get_if<KeyMsg>(&msg);
  if (!k || !focused_) return {};

  const std::string& key = k->Name;
  if (key == "backspace" || key == "ctrl+h") {
    if (cursor_ > 0) {
      size_t from = PrevBoundary(value_, cursor_);
      value_.erase(from, cursor_ - from);
      cursor_ = from;
    }
  } else if (key == "delete" || key == "ctrl+d") {
    if (cursor_ < value_.size())
      value_.erase(cursor_, CharLen(std::string_view(value_).substr(cursor_)));
  } else if (key == "left" || key == "ctrl+b") {
    cursor_ = PrevBoundary(value_, cursor_);
  } else if (key == "right" || key == "ctrl+f") {
    if (cursor_ < value_.size()) cursor_ += CharLen(std::string_view(value_).substr(cursor_));
  } else if (key == "home" || key == "ctrl+a") {
    cursor_ = 0;
  } else if (key == "end" || key == "ctrl+e") {
    cursor_ = value_.size();
  } else if (key == "ctrl+u") {
    value_.erase(0, cursor_);
    cursor_ = 0;
  } else if (key == "ctrl+k") {
    value_.erase(cursor_);
  } else if (key == "ctrl+w" || key == "alt+backspace") {
    // Skips blanks, then the word before them: "foo bar  " with the cursor at 9 goes back to 7,
    // then 4, leaving "foo ". Testing bytes is enough, as UTF-8 never uses the space or tab byte
    // inside a longer character.
    size_t from = cursor_;
    while (from > 0 && IsSpaceByte(value_[from - 1])) --from;
    while (from > 0 && !IsSpaceByte(value_[from - 1])) --from;
    value_.erase(from, cursor_ - from);
    cursor_ = from;
  } else if (!k->Text.empty()) {
    value_.insert(cursor_, k->Text);
    cursor_ += k->Text.size();
  } else {
    // A key with no text and no edit leaves the running blink alone.
    return {};
  }
  // Typing keeps the cursor visible and restarts its blinking.
  cursor_on_ = true;
  return ScheduleBlink();
}

std::string TextInput::View() const {
  std::string out = Prompt;
  auto cursor = [&](std::string_view ch) {
    if (!focused_ || !cursor_on_ || !StyledCursor) return std::string(ch);
    return std::string(kReverse) + std::string(ch) + std::string(kReset);
  };
  auto faint = [&](std::string_view t) {
    if (t.empty() || !FaintPlaceholder) return std::string(t);
    return std::string(kFaint) + std::string(t) + std::string(kReset);
  };

  if (value_.empty() && !Placeholder.empty()) {
    size_t first = CharLen(Placeholder);
    if (focused_)
      return out + cursor(faint(Placeholder.substr(0, first))) + faint(Placeholder.substr(first));
    return out + faint(Placeholder);
  }
  // A lone cursor cell, so the length of the hidden text does not show.
  if (Echo == EchoMode::None) return focused_ ? out + cursor(" ") : out;

  // The shown text split at the cursor (password masks count per character).
  std::string before, at, after;
  if (Echo == EchoMode::Password) {
    // Turns the byte cursor into a character count: for "añb" with the cursor at 3, chars_before
    // is 2 and total is 3, so before is two masks, at is one and after is empty.
    size_t chars_before = 0, total = 0;
    for (size_t i = 0; i < value_.size(); i += CharLen(std::string_view(value_).substr(i))) {
      if (i < cursor_) ++chars_before;
      ++total;
    }
    for (size_t i = 0; i < chars_before; ++i) before += EchoCharacter;
    if (chars_before < total) at = EchoCharacter;
    for (size_t i = chars_before + (at.empty() ? 0 : 1); i < total; ++i) after += EchoCharacter;
  } else {
    before = value_.substr(0, cursor_);
    if (cursor_ < value_.size()) {
      size_t n = CharLen(std::string_view(value_).substr(cursor_));
      at = value_.substr(cursor_, n);
      after = value_.substr(cursor_ + n);
    }
  }
  if (!focused_) return out + before + at + after;
  // At the end of the text a space stands in for the character under the cursor; it is written in
  // the off phase too, so the width stays the same.
  return out + before + cursor(at.empty() ? " " : at) + after;
}

}  // namespace zv::tui
