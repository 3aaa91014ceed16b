// Killing the real zv with SIGKILL at an exact system call, for crash
// tests: strace's fault injection delivers the signal at the n-th call of
// a kind (rename, unlink, mkdir, ...), so a test can walk a command's
// writes one by one instead of hoping a timer lands between them.
//
// A counting run (when = 0) traces the calls without killing; strace counts
// each thread's calls on its own, so the kill points are those of the
// thread that makes the most of them (the main one). strace is one of
// scripts/setup-deps.sh's packages: tests skip without it, except in CI.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::testing {

// strace's path, or "" when it is not installed.
std::string StraceBinary();
// Whether the test may go on: false (after skipping, or failing in CI)
// when strace is missing. Call as `if (!RequireStrace()) return;` in a
// fixture's SetUp.
bool RequireStrace();

// Runs zv with args under strace, tracing `call` into log and, when
// when > 0, killing it at the when-th such call.
RunResult RunZvKilledAtCall(const std::string& home, const std::vector<std::string>& args,
                            RunOptions opts, const std::string& call, int when,
                            const std::string& log);
// The number of `call`s of the thread of log that made the most of them.
int CallsOfBusiestThread(const std::string& log, const std::string& call);
// At most max of 1..count, spread evenly, first and last among them.
std::vector<int> SpreadKillPoints(int count, int max);

// A sweep of one command's kill points: for each call kind, a counting run
// from a fresh state, then up to per_call runs killed at calls spread over
// that count, each from a fresh state and followed by after(). A run that
// ended by itself short of its kill point (runs do not always make the same
// number of calls) is killed again at the last call it made.
struct KillSweep {
  std::string home;  // RunZv's home
  RunOptions run;
  std::vector<std::string> command;
  std::vector<std::string> calls;
  int per_call = 6;
  std::function<void()> fresh;  // puts back the state the command starts from
  // Checks what the kill left and runs the user's next command; called
  // under a SCOPED_TRACE naming the call and its number.
  std::function<void()> after;
  std::string log;  // strace's output file; default: <home>/kill-sweep.log
};
// Runs the sweep; the number of runs that were killed.
int SweepKills(const KillSweep& sweep);

}  // namespace zv::testing
