// Running a piece of a test in a forked child process, for crash tests and
// cross-process locks. The child runs `body` and exits with its return value
// without running any test clean-up; it must not use gtest assertions.
#pragma once

#include <sys/types.h>

#include <functional>

namespace zv::testing {

struct ChildStatus {
  bool exited = false;  // ended with _exit/exit
  int exit_code = -1;
  bool signaled = false;  // ended by a signal
  int signal = 0;
};

// Forks; the child runs body() and _exits with its result.
pid_t ForkChild(const std::function<int()>& body);
// Waits for the child to end.
ChildStatus WaitChild(pid_t pid);
// Runs body in a child and waits for it.
ChildStatus RunInChild(const std::function<int()>& body);

// A pipe for a one-byte "ready" signal from a child to the parent.
class ReadyPipe {
 public:
  ReadyPipe();
  ~ReadyPipe();
  ReadyPipe(const ReadyPipe&) = delete;
  ReadyPipe& operator=(const ReadyPipe&) = delete;
  void Signal();  // child side
  // Parent side: true when the byte arrived within timeout_ms.
  bool Wait(int timeout_ms);

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace zv::testing
