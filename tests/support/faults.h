// Test side of the fault facility (src/base/fault): a hook that reads the
// test's environment and acts at the named point.
//
// ZV_FAULT holds "point=action" pairs separated by commas, for example
// "fsutil.atomic.rename=kill". Actions:
//   kill  the process sends itself SIGKILL at the point (a crash);
//   exit  the process ends at once with status 97, running no clean-up;
//   fail  the call at the point fails with ErrInjectedFault;
//   fail:N  only the first N hits of the point in this process fail, the
//         later ones pass (a step that fails once, then works on a retry).
// The variable is read on every hit, so a forked child can set its own.
// The hits counted for fail:N start again with each ScopedFault.
#pragma once

#include <string>

#include "base/errors/error.h"

namespace zv::testing {

inline constexpr const char* kFaultVariable = "ZV_FAULT";
inline constexpr int kFaultExitStatus = 97;

// "fault: injected failure"; the error of a "fail" action wraps it.
const Error& ErrInjectedFault();

// Installs the hook in this process (idempotent).
void InstallFaultHook();

// Sets ZV_FAULT for its lifetime (and installs the hook), then restores it.
class ScopedFault {
 public:
  explicit ScopedFault(const std::string& spec);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace zv::testing
