#include "support/syscall_kill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace zv::testing {

std::string StraceBinary() {
  for (const char* p : {"/usr/bin/strace", "/bin/strace"})
    if (std::filesystem::exists(p)) return p;
  return "";
}

bool RequireStrace() {
  if (!StraceBinary().empty()) return true;
  // Recorded from a helper, the skip or the fatal failure still keeps a
  // fixture's test body from running.
  if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
    [] { FAIL() << "strace is missing; scripts/setup-deps.sh installs it"; }();
  else
    [] { GTEST_SKIP() << "strace is not installed"; }();
  return false;
}

RunResult RunZvKilledAtCall(const std::string& home, const std::vector<std::string>& args,
                            RunOptions opts, const std::string& call, int when,
                            const std::string& log) {
  // Not --seccomp-bpf: with it strace lets some first calls of a thread
  // pass untampered.
  std::vector<std::string> a = {"-f", "-qq", "-o", log, "-e", "trace=" + call};
  if (when > 0)
    a.insert(a.end(), {"-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(when)});
  a.push_back(ZvBinary());
  a.insert(a.end(), args.begin(), args.end());
  opts.program = StraceBinary();
  NoLeakCheckUnderTrace(opts);
  return RunZv(home, a, opts);
}

int CallsOfBusiestThread(const std::string& log, const std::string& call) {
  std::map<std::string, int> per_thread;
  const std::string text = ReadFile(log);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    if (line.find(" " + call + "(") != std::string::npos) ++per_thread[line.substr(0, line.find(' '))];
    at = nl + 1;
  }
  int n = 0;
  for (const auto& [tid, count] : per_thread) n = std::max(n, count);
  return n;
}

std::vector<int> SpreadKillPoints(int count, int max) {
  std::vector<int> out;
  if (count <= max) {
    for (int n = 1; n <= count; ++n) out.push_back(n);
    return out;
  }
  for (int i = 0; i < max; ++i) out.push_back(1 + i * (count - 1) / (max - 1));
  return out;
}

}  // namespace zv::testing
