/*
 * SweepKills drives the rest: for each call kind it makes a counting run, takes the busiest
 * thread's count from strace's log, lets SpreadKillPoints choose call numbers and repeats the
 * command with a kill at each. The log file is shared by all these runs, so it must be read before
 * the next run starts.
 */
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
  // With when at 0 no injection is added, and the run is only traced.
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
    // With -f and -o each line starts with the thread's id. The space before the name keeps "link"
    // from matching "unlink(", and a "resumed" line has no "name(", so a split call counts once.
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
  // For count 20 and max 6 this gives 1, 4, 8, 12, 16, 20. Getting here needs a max of at least 2,
  // because of the divisor.
  for (int i = 0; i < max; ++i) out.push_back(1 + i * (count - 1) / (max - 1));
  return out;
}

int SweepKills(const KillSweep& sweep) {
  const std::string log = sweep.log.empty() ? sweep.home + "/kill-sweep.log" : sweep.log;
  int kills = 0;
  for (const std::string& call : sweep.calls) {
    sweep.fresh();
    // A fatal failure inside fresh() only leaves fresh(), so it has to be checked for here.
    if (::testing::Test::HasFatalFailure()) return kills;
    RunResult counted = RunZvKilledAtCall(sweep.home, sweep.command, sweep.run, call, 0, log);
    EXPECT_EQ(counted.exit_code, 0) << call << ": " << counted.out << counted.err;
    const int count = CallsOfBusiestThread(log, call);
    for (int when : SpreadKillPoints(count, sweep.per_call)) {
      SCOPED_TRACE(call + " #" + std::to_string(when) + " of " + std::to_string(count));
      RunResult killed;
      for (int attempt = 0; attempt < 3; ++attempt) {
        sweep.fresh();
        if (::testing::Test::HasFatalFailure()) return kills;
        killed = RunZvKilledAtCall(sweep.home, sweep.command, sweep.run, call, when, log);
        const int made = CallsOfBusiestThread(log, call);
        // 137 is 128 + SIGKILL's 9. If the run was to die at call 12 but made only 10, the next
        // attempt aims at 10; with no calls at all there is nothing to aim at.
        if (killed.exit_code == 137 || made >= when || made == 0) break;
        when = made;
      }
      EXPECT_EQ(killed.exit_code, 137) << killed.out << killed.err;
      if (killed.exit_code != 137) continue;
      ++kills;
      sweep.after();
      // This looks at the whole test so far, so an earlier run that failed to die also ends the
      // sweep here.
      if (::testing::Test::HasFailure()) return kills;
    }
  }
  return kills;
}

}  // namespace zv::testing
