// The update command's replaceable hooks for one test: changed freely,
// put back when the test ends.
#pragma once

#include "commands/updatecmd/update.h"
#include "commands/updatecmd/updatecmd.h"

namespace zv::updatecmd {

class ScopedHooks {
 public:
  ScopedHooks() : saved_(HooksSlot()), saved_modes_(ModesSlot()) {
    // Nothing of the user's machine: no installs, no terminal, no gate.
    HooksSlot().discoverGlobalKitInstalls = [] { return std::vector<installtxn::GlobalKitInstall>{}; };
    HooksSlot().kitChannelReceipt = [](const std::string&, const std::string&) {
      return kitchannel::KitChannelReceipt{};
    };
    HooksSlot().stdoutIsTTY = [] { return false; };
    HooksSlot().ensureLifecycleCLI = [this](const ctx::Context&,
                                            const binaryupdate::LifecycleOptions& o) {
      gate_calls.push_back(o);
      return Error{};
    };
    HooksSlot().loadRedactor = [] { return secrets::LoadedRedactor{}; };
    HooksSlot().processArgs = [] { return std::vector<std::string>{"zv", "update"}; };
  }
  ~ScopedHooks() {
    HooksSlot() = saved_;
    ModesSlot() = saved_modes_;
  }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

  std::vector<binaryupdate::LifecycleOptions> gate_calls;

 private:
  Hooks saved_;
  Modes saved_modes_;
};

}  // namespace zv::updatecmd
