// Driving the built zv on a pseudo-terminal step by step: wait for a prompt,
// look at the terminal's settings while the program waits, type an answer.
// Every step is ordered by what the program printed, never by a delay.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::testing {

class PtySession {
 public:
  // Starts zv with the environment RunZv would give it.
  PtySession(const std::string& home, const std::vector<std::string>& args,
             const RunOptions& opts = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads until the terminal text holds `text` (true) or the program ends
  // or the time limit passes (false).
  bool WaitFor(const std::string& text, int timeout_seconds = 30);
  void Type(const std::string& keys);
  // The terminal's current settings (the pair keeps them after the program
  // closed its side).
  struct termios Settings() const;
  // Reads to the end and waits for the program; out holds all terminal text.
  RunResult Finish(int timeout_seconds = 30);
  const std::string& Seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string seen_;
};

}  // namespace zv::testing
