// The stock checks of a command's positional words.
#pragma once

#include <string>
#include <vector>

#include "cli/cmdtree/command.h"

namespace zv::cmdtree {

// No words: "unknown command %q for %q" naming the first word.
PositionalArgs NoArgs();
// Any words.
PositionalArgs ArbitraryArgs();
// "requires at least %d arg(s), only received %d".
PositionalArgs MinimumNArgs(int n);
// "accepts at most %d arg(s), received %d".
PositionalArgs MaximumNArgs(int n);
// "accepts %d arg(s), received %d".
PositionalArgs ExactArgs(int n);
// "accepts between %d and %d arg(s), received %d".
PositionalArgs RangeArgs(int min, int max);
// Every check must pass, in order.
PositionalArgs MatchAll(std::vector<PositionalArgs> checks);
// The check, with a failure counted as a misuse of the command line: exit
// 2, as a flag error is.
PositionalArgs UsageError(PositionalArgs check);

}  // namespace zv::cmdtree
