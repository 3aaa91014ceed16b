/*
 * Builds the checks that accept or reject a command's positional arguments. Each factory returns a
 * closure that holds its limits by value, so it stays usable after the factory returns; an empty
 * Error means accepted. MatchAll and UsageError wrap other checks and so can be nested.
 */
#include "cli/cmdtree/args.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::cmdtree {

PositionalArgs NoArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> Error {
    if (args.empty()) return {};
    // Only the first argument is named, as the word taken for a command.
    return Error::New(fmt::format("unknown command {} for {}", strutil::Quote(args[0]),
                                  strutil::Quote(cmd.CommandPath())));
  };
}

PositionalArgs ArbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) -> Error { return {}; };
}

PositionalArgs MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    int got = static_cast<int>(args.size());
    if (got >= n) return {};
    return Error::New(fmt::format("requires at least {} arg(s), only received {}", n, got));
  };
}

PositionalArgs MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    int got = static_cast<int>(args.size());
    if (got <= n) return {};
    return Error::New(fmt::format("accepts at most {} arg(s), received {}", n, got));
  };
}

PositionalArgs ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    int got = static_cast<int>(args.size());
    if (got == n) return {};
    return Error::New(fmt::format("accepts {} arg(s), received {}", n, got));
  };
}

PositionalArgs RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> Error {
    int got = static_cast<int>(args.size());
    // Both bounds are inclusive: with 1 and 3, one to three arguments pass.
    if (got >= min && got <= max) return {};
    return Error::New(fmt::format("accepts between {} and {} arg(s), received {}", min, max, got));
  };
}

PositionalArgs MatchAll(std::vector<PositionalArgs> checks) {
  return [checks = std::move(checks)](Command& cmd, const std::vector<std::string>& args) -> Error {
    // Checks run in order and the first failure is returned, so list the check with the most
    // useful message first. Unset checks are skipped, and an empty list accepts anything.
    for (const auto& c : checks)
      if (c)
        if (Error e = c(cmd, args)) return e;
    return {};
  };
}

PositionalArgs UsageError(PositionalArgs check) {
  return [check = std::move(check)](Command& cmd, const std::vector<std::string>& args) -> Error {
    // Unlike in MatchAll, check is called without testing whether it is set, so callers must pass
    // a real one.
    Error e = check(cmd, args);
    // Only a failure gets exit code 2; success passes through untouched.
    return e ? e.WithExitCode(2) : e;
  };
}

}  // namespace zv::cmdtree
