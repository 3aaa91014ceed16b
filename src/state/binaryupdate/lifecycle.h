// What the lifecycle gate of the zv executable is asked and answers: the
// running and required versions, the channel and home it reads, and the
// state of the release it probed, and the error every refusal of the gate
// matches. The gate itself is binarylifecycle's; the scheduled update and the
// kit update ask it through a hook, so they name the request and the answer
// here, below it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/io/writer.h"

namespace zv::binaryupdate {

struct LifecycleOptions {
  std::string CurrentVersion;
  std::string RequiredVersion;
  bool AllowOfflineFallback = false;
  std::string Mode;  // "kit-only" or "latest-first"
  std::string Channel;
  std::string Home;
  std::string RegistryURL;
  std::string ExecutablePath;
  std::vector<std::string> Args;                // program first; empty: the process's
  std::optional<std::vector<std::string>> Env;  // absent: the process's
  std::function<std::optional<std::string>(const std::string&)> Getenv;
  io::Writer* Stderr = nullptr;
};

// "lifecycle CLI hard-gate": every refusal of the gate matches it.
const Error& ErrLifecycleHardGate();

struct LifecycleProbe {
  std::string State;  // "current", "update-available", "indeterminate"
  std::string LatestVersion;
  std::string Channel;
};

}  // namespace zv::binaryupdate
