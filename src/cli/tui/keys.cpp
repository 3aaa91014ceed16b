#include "cli/tui/keys.h"

#include <map>

#include "base/strutil/strutil.h"

namespace zv::tui {

namespace {

KeyMsg Named(std::string name) { return KeyMsg{std::move(name), ""}; }

// Escape sequences (without the leading ESC) and their key names.
const std::map<std::string, std::string, std::less<>>& Sequences() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"[A", "up"},        {"[B", "down"},          {"[C", "right"},        {"[D", "left"},
      {"[H", "home"},      {"[F", "end"},           {"OA", "up"},           {"OB", "down"},
      {"OC", "right"},     {"OD", "left"},          {"OH", "home"},         {"OF", "end"},
      {"[Z", "shift+tab"}, {"[1~", "home"},         {"[4~", "end"},         {"[7~", "home"},
      {"[8~", "end"},      {"[3~", "delete"},       {"[2~", "insert"},      {"[5~", "pgup"},
      {"[6~", "pgdown"},   {"[1;5C", "ctrl+right"}, {"[1;5D", "ctrl+left"},
  };
  return m;
}

// The name of a control byte.
std::string ControlName(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return "enter";
    case '\t':
      return "tab";
    case 0x7f:
    case 0x08:
      return "backspace";
    case 0x00:
      return "ctrl+@";
    default:
      break;
  }
  if (c >= 1 && c <= 26) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  if (c == 0x1c) return "ctrl+\\";
  if (c == 0x1d) return "ctrl+]";
  if (c == 0x1e) return "ctrl+^";
  if (c == 0x1f) return "ctrl+_";
  return "";
}

// The length of a CSI or SS3 sequence after ESC at the start of s, 0 when
// it is not complete yet, npos when s does not start one.
size_t SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == 'O') return s.size() >= 2 ? 2 : 0;
  if (s[0] != '[') return std::string_view::npos;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7e) return i + 1;
    if (c < 0x20 || c > 0x3f) return i;  // malformed: end it here
  }
  return 0;
}

// The bytes are the start of a UTF-8 character whose remaining bytes have
// not arrived yet.
bool MayContinue(std::string_view s) {
  const unsigned char lead = static_cast<unsigned char>(s[0]);
  size_t need = 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    need = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    need = 4;
  if (need == 1 || s.size() >= need) return false;
  for (size_t k = 1; k < s.size(); ++k)
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

std::vector<KeyMsg> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  return Decode(false);
}

std::vector<KeyMsg> KeyDecoder::Flush() { return Decode(true); }

std::vector<KeyMsg> KeyDecoder::Decode(bool flush) {
  std::vector<KeyMsg> out;
  size_t i = 0;
  while (i < buf_.size()) {
    unsigned char c = static_cast<unsigned char>(buf_[i]);
    if (c == 0x1b) {
      std::string_view rest = std::string_view(buf_).substr(i + 1);
      if (rest.empty()) {
        if (!flush) break;  // a lone ESC, or the start of a sequence still arriving
        out.push_back(Named("esc"));
        ++i;
        continue;
      }
      size_t len = SequenceLength(rest);
      if (len == 0) {
        if (!flush) break;
        out.push_back(Named("esc"));
        ++i;
        continue;
      }
      if (len == std::string_view::npos) {
        // ESC before an ordinary key: the terminal's alt modifier.
        if (rest[0] == 0x1b) {
          out.push_back(Named("esc"));
          ++i;
          continue;
        }
        std::string name = ControlName(static_cast<unsigned char>(rest[0]));
        if (name.empty()) name = std::string(1, rest[0]);
        out.push_back(Named("alt+" + name));
        i += 2;
        continue;
      }
      std::string_view seq = rest.substr(0, len);
      auto it = Sequences().find(seq);
      // Sequences we do not know are swallowed rather than typed as text.
      if (it != Sequences().end()) out.push_back(Named(it->second));
      i += 1 + len;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out.push_back(Named(ControlName(c)));
      ++i;
      continue;
    }
    // Typed text: one key per character; an invalid byte stands for U+FFFD.
    char32_t cp;
    size_t n = strutil::DecodeRune(std::string_view(buf_).substr(i), &cp);
    if (n == 0) {
      // A character cut between two reads waits for its remaining bytes.
      if (!flush && MayContinue(std::string_view(buf_).substr(i))) break;
      out.push_back(KeyMsg{"\xEF\xBF\xBD", "\xEF\xBF\xBD"});
      ++i;
      continue;
    }
    std::string text = buf_.substr(i, n);
    out.push_back(KeyMsg{text == " " ? "space" : text, text});
    i += n;
  }
  buf_.erase(0, i);
  return out;
}

}  // namespace zv::tui
