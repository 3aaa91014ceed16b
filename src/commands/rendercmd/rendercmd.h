// zv render: the page compiler pinned by this release, run through npx with
// everything passed through (arguments, standard streams, exit status).
//
// zv parses no page file here and writes no file; it strips its own
// universal flags, checks that validate and build were given a page file, finds
// a launcher it can start without a command interpreter, and reports only
// the failures that happen before the compiler runs. The compiler's own
// failure is its exit status, passed on without an error box of ours.
// Terminate and hang-up signals are passed on to the child while it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"

namespace zv::rendercmd {

inline constexpr const char* kPackage = "@corvanthelix/render@0.3.0";

struct SplitArgs {
  std::vector<std::string> child;
  bool help = false;
  bool json = false;
  bool separator_with_args = false;
};
// Formerly splitUniversalFlags.
SplitArgs SplitUniversalFlags(const std::vector<std::string>& args);

struct Launcher {
  std::string program;
  std::vector<std::string> leading;
};
// os: "windows" or anything else.
// Formerly resolveLauncher.
Result<Launcher> ResolveLauncher(const std::string& npx, std::string_view os,
                                 const std::function<bool(const std::string&)>& file_exists);

// The seams a test replaces: the search-path lookup of npx, and the runner
// (program, arguments, output, error output) answering the child's status.
using LookupFunc = std::function<Result<std::string>(const std::string& name)>;
LookupFunc& NpxLookup();
using RunnerFunc = std::function<Result<int>(const std::string& program,
                                             const std::vector<std::string>& args,
                                             io::Writer& out, io::Writer& err)>;
RunnerFunc& PassthroughRunner();

// Runs the child with zv's standard input, its output relayed, its
// environment zv's own plus the npm notifier switched off.
// Formerly runPassthrough.
Result<int> RunPassthrough(const std::string& program, const std::vector<std::string>& args,
                           io::Writer& out, io::Writer& err);

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::rendercmd
