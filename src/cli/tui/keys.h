// Turning the bytes a terminal sends into named key presses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/tui.h"

namespace zv::tui {

// Decodes terminal input incrementally. Feed appends bytes and returns the
// keys they complete; a lone ESC (or an unfinished escape sequence) waits
// for more bytes, and Flush, called when no byte followed in time, turns
// what is left into keys ("esc" for a lone ESC).
class KeyDecoder {
 public:
  std::vector<KeyMsg> Feed(std::string_view bytes);
  std::vector<KeyMsg> Flush();
  // Bytes are waiting for the rest of an escape sequence.
  bool Pending() const { return !buf_.empty(); }

 private:
  std::vector<KeyMsg> Decode(bool flush);
  std::string buf_;
};

}  // namespace zv::tui
