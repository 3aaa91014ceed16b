/*
 * Turns the fault variable in the environment into an action at a named point. Hook looks the
 * point up in the spec on each hit and then kills, exits, returns an error or lets the call pass.
 * Hit counts live in one process-wide map behind a mutex, and each ScopedFault clears them before
 * it sets its spec.
 */
#include "support/faults.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fault/fault.h"

namespace zv::testing {
namespace {

// How often each point was hit since the last ScopedFault, for fail:N.
std::map<std::string, int>& Hits() {
  static std::map<std::string, int> hits;
  return hits;
}
std::mutex& HitsMutex() {
  static std::mutex mu;
  return mu;
}

// The action configured for point in spec, or empty.
std::string_view ActionFor(std::string_view spec, std::string_view point) {
  // For "a=kill,b=fail" and point b, the first pass drops "a=kill" and the second returns "fail".
  // A pair without "=" is skipped, and the first match wins.
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view pair = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (pair.substr(0, eq) == point) return pair.substr(eq + 1);
  }
  return {};
}

Error Hook(std::string_view point) {
  const char* spec = std::getenv(kFaultVariable);
  if (spec == nullptr || *spec == '\0') return {};
  std::string_view action = ActionFor(spec, point);
  // SIGKILL cannot be caught; the pause keeps this thread from running past the point.
  if (action == "kill") {
    ::kill(::getpid(), SIGKILL);
    ::pause();
  }
  if (action == "exit") ::_exit(kFaultExitStatus);
  if (action == "fail") return Errorf("{} at {}", ErrInjectedFault(), std::string(point));
  if (action.starts_with("fail:")) {
    int limit = 0;
    const std::string_view n = action.substr(5);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), limit);
    // A count that is not wholly a number, such as "2x", injects nothing.
    if (ec != std::errc() || end != n.data() + n.size()) return {};
    std::lock_guard<std::mutex> lock(HitsMutex());
    // With fail:1 the first hit counts 1 and fails, the second counts 2 and passes.
    if (++Hits()[std::string(point)] > limit) return {};
    return Errorf("{} at {}", ErrInjectedFault(), std::string(point));
  }
  return {};
}

}  // namespace

const Error& ErrInjectedFault() {
  static const Error e = Error::Sentinel("fault: injected failure");
  return e;
}

void InstallFaultHook() { fault::SetHook(&Hook); }

ScopedFault::ScopedFault(const std::string& spec) {
  if (const char* v = std::getenv(kFaultVariable)) {
    had_ = true;
    old_ = v;
  }
  {
    std::lock_guard<std::mutex> lock(HitsMutex());
    Hits().clear();
  }
  ::setenv(kFaultVariable, spec.c_str(), 1);
  InstallFaultHook();
}

// The hook stays installed, but passes every point once the variable is unset.
ScopedFault::~ScopedFault() {
  if (had_)
    ::setenv(kFaultVariable, old_.c_str(), 1);
  else
    ::unsetenv(kFaultVariable);
}

}  // namespace zv::testing
