// Reading one line from the terminal with echo off, for passphrases and
// secret values typed at a prompt.
#pragma once

#include <functional>
#include <string>

#include "base/errors/result.h"

namespace zv::term {

// Reads one line from fd with terminal echo off (the line editing of the
// terminal stays on) and returns it with its line ending. The terminal's
// settings are restored on every way out: a read error, end of input, and an
// interrupt, hangup, quit or terminate signal, which is passed on to the
// handler that was in place once the settings are back (so the default
// action still ends the process, and a counting handler still sees it).
// An interrupted read fails with an error carrying exit status 130. A fd
// that is not a terminal is read the same way, without touching echo.
// `prompt` runs once echo is off, so nothing typed after the prompt shows.
Result<std::string> ReadHiddenLine(int fd, const std::function<void()>& prompt = {});

}  // namespace zv::term
