// When a command may start a background update pass: the switches that
// turn background updates off and the commands that never trigger one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::autoupdate {

// name -> value when set; empty: the process environment.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// ZV_NO_AUTO_UPDATE, trimmed, is "1" or "true" in any case.
bool Disabled(const Getenv& env = {});
// CI, trimmed, is "1" or "true" in any case.
bool InCI(const Getenv& env = {});

struct TriggerInput {
  std::vector<std::string> Words;  // the command path, "zv" first
  bool JSON = false;
  bool Quiet = false;
  Getenv Env;
  std::string ProgramPath;
};

// False when disabled, in CI, in a background child (ZV_AUTO_UPDATE_CHILD
// = 1), with --json, for the commands that manage installs, updates and
// the shell themselves; otherwise true exactly when the program file is
// named zv or zv.exe.
bool ShouldTrigger(const TriggerInput& in);

}  // namespace zv::autoupdate
