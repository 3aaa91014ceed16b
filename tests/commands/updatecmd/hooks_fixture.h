// The update command's replaceable hooks for one test: changed freely,
// put back when the test ends.
#pragma once

#include "commands/updatecmd/update.h"
#include "commands/updatecmd/updatecmd.h"

namespace zv::updatecmd {

class ScopedHooks {
 public:
  ScopedHooks() : saved_(hooks()), saved_modes_(modes()) {
    // Nothing of the user's machine: no installs, no terminal, no gate.
    hooks().discoverGlobalKitInstalls = [] { return std::vector<installtxn::GlobalKitInstall>{}; };
    hooks().kitChannelReceipt = [](const std::string&, const std::string&) {
      return kitchannel::KitChannelReceipt{};
    };
    hooks().stdoutIsTTY = [] { return false; };
    hooks().ensureLifecycleCLI = [this](const ctx::Context&, const selfupdatecmd::LifecycleOptions& o) {
      gate_calls.push_back(o);
      return Error{};
    };
    hooks().loadRedactor = [] { return secrets::LoadedRedactor{}; };
    hooks().processArgs = [] { return std::vector<std::string>{"zv", "update"}; };
  }
  ~ScopedHooks() {
    hooks() = saved_;
    modes() = saved_modes_;
  }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

  std::vector<selfupdatecmd::LifecycleOptions> gate_calls;

 private:
  Hooks saved_;
  Modes saved_modes_;
};

}  // namespace zv::updatecmd
