// Coding-agent detection: which agent programs of the registered runtimes
// are installed, their versions (each asked with a 1.5 s limit and a capped
// output), and how well each runtime is supported on this platform.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/registry.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::codingagents {

// One detected coding agent.
struct Agent {
  std::string ID;
  std::string Label;
  std::string Command;
  std::string Version;
  std::string Path;
  std::string Status;       // "ok", "missing" or "unknown"
  std::string SupportTier;  // empty when the runtime has no cell in the grid
  std::string SupportReason;
  bool operator==(const Agent&) const = default;
};

inline constexpr std::chrono::milliseconds kVersionTimeout{1500};
inline constexpr size_t kVersionOutputCap = 64 * 1024;

using LookPathFunc = std::function<Result<std::string>(const std::string& name)>;

// The combined output of a version command, and its failure (the deadline's
// error when the time limit cut it off).
struct RunOutput {
  std::string output;
  Error err;
};
using RunnerFunc = std::function<RunOutput(const ctx::Context& ctx, const std::string& path,
                                           const std::vector<std::string>& args)>;

// One runtime to detect.
struct Target {
  std::string id;
  std::string label;
  std::string command;
  // Finds the program itself (given the path lookup); unset: look up command.
  std::function<Result<std::string>(const LookPathFunc&)> resolve;
  // Runs the version command; unset: the standard runner.
  RunnerFunc run;
};

struct Detector {
  LookPathFunc lookPath;        // unset: the executable search path
  RunnerFunc run;               // overrides every target's runner
  std::vector<Target> targets;  // empty: the registered runtimes
  std::string os, arch;         // the platform of the tiers; empty: this host's

  // One Agent per target, in target order.
  std::vector<Agent> Detect(const ctx::Context& ctx) const;
};

// Detect with nothing set.
std::vector<Agent> Detect(const ctx::Context& ctx);

// The targets of the registry's agent runners that name a program, in id
// order; "cursor" finds its program with the Cursor resolver and runs it
// through the Cursor launcher.
std::vector<Target> RegisteredTargets(const framework::Registry& registry);

// The display name of a runtime id: "-" and "_" become spaces and each word
// starts in upper case ("claude-code" gives "Claude Code").
std::string LabelFor(std::string_view id);

// The first version in the output ("v" dropped, suffix kept), else its first
// word; empty for blank output.
std::string ParseVersion(std::string_view output);

// Runs path with args, standard output and error together, for at most
// 1.5 s and 64 KiB of output.
RunOutput StandardVersionRunner(const ctx::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args);
// The same through the Cursor launcher.
RunOutput CursorVersionRunner(const ctx::Context& ctx, const std::string& path,
                              const std::vector<std::string>& args);

// This host's operating system and architecture ("linux", "amd64").
std::string HostOS();
std::string HostArch();

}  // namespace zv::codingagents
