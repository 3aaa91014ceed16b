// The relay host of `secrets sync now --watch --relay`: one engine shared
// by the watch loop and the relay tools through a cycler that serialises
// every call, the relay run on a task of its own beside the loop, and the
// lines that report its state. A relay that cannot start never stops the
// sync: it reports stopped(setup_failed) and the loop goes on.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/inputtools.h"

namespace zv::secretscmd {

class SyncCycler : public secretsync::RelaySyncer {
 public:
  SyncCycler(secretsync::Engine& e, secretsync::SyncOptions opts)
      : e_(e), opts_(std::move(opts)), inner_(e, opts_.AllowMassDelete) {}

  // The watch loop's cycle: the command's options as they are.
  Error CycleOnce(const ctx::Context& ctx, secretsync::Report& report);

  Error CheckWrite(const ctx::Context& ctx, const std::string& name, bool is_delete,
                   int64_t deletes) override;
  Result<secretsync::Report> Cycle(const ctx::Context& ctx, const std::vector<std::string>& raise,
                                   const std::optional<secretsync::InputRequestPush>& input) override;
  Error DropInput(const ctx::Context& ctx, const std::string& request_id) override;
  Error HoldInput(const ctx::Context& ctx, const secretsync::InputRequestPush& push) override;
  Result<std::pair<bool, std::string>> InputHeld(const ctx::Context& ctx,
                                                 const std::string& request_id) override;
  Result<secretsync::SyncedItem> Synced(const ctx::Context& ctx, const std::string& name) override;

 private:
  secretsync::Engine& e_;
  secretsync::SyncOptions opts_;
  secretsync::EngineSyncer inner_;
  std::mutex mu_;
};

struct RelayHooks {
  std::function<void()> onActivity;
  std::function<void(const std::string& state, const std::string& reason)> onStatus;
  std::function<void(const std::string& reason, bool active, int64_t unchecked)> onRefusal;
  io::Writer* warnings = nullptr;
};

// Starts the relay; the function returned stops it and waits for its task.
std::function<void()> StartRelay(const ctx::Context& ctx, cmdtree::Command& cmd,
                                 secretsync::Engine& e, SyncCycler& cycler, RelayHooks hooks);

// Fingerprints the stored secrets the relay's result guard needs and warns
// about those it still cannot recognise.
void GuardStoredValues(const ctx::Context& ctx, secrets::Store& store, io::Writer& warnings);

Error WriteRelayStatus(io::Writer& w, bool json, const std::string& state,
                       const std::string& reason);
Error WriteRelayRefusal(io::Writer& w, bool json, const std::string& reason, bool active,
                        int64_t unchecked);

}  // namespace zv::secretscmd
