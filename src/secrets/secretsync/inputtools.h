// The relay's input tools: a remote caller has a person type a secret's
// value elsewhere, sealed to a one-time key this device made, and the
// device writes it and syncs it at once with the request attached, so the
// vault answers with a receipt. The receipt, held by the engine, makes a
// delivery repeatable: a second delivery of the same request (its first
// answer lost) answers the same receipt without writing again.
//
// The private keys live only in memory, at most eight at a time, and are
// wiped when used, dropped or expired.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/relaysupport.h"
#include "secrets/zvv1/input.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

class Engine;

// The sync engine as the relay tools see it; calls are serialised inside.
class RelaySyncer {
 public:
  virtual ~RelaySyncer() = default;
  virtual Error CheckWrite(const ctx::Context& ctx, const std::string& name, bool is_delete,
                           int64_t deletes) = 0;
  virtual Result<Report> Cycle(const ctx::Context& ctx, const std::vector<std::string>& raise,
                               const std::optional<InputRequestPush>& input) = 0;
  virtual Error DropInput(const ctx::Context& ctx, const std::string& request_id) = 0;
  virtual Error HoldInput(const ctx::Context& ctx, const InputRequestPush& push) = 0;
  virtual Result<std::pair<bool, std::string>> InputHeld(const ctx::Context& ctx,
                                                         const std::string& request_id) = 0;
  virtual Result<SyncedItem> Synced(const ctx::Context& ctx, const std::string& name) = 0;
};

// The syncer over one open engine, one call at a time.
class EngineSyncer : public RelaySyncer {
 public:
  explicit EngineSyncer(Engine& e, bool allow_mass_delete = false)
      : e_(e), allowMassDelete_(allow_mass_delete) {}
  Error CheckWrite(const ctx::Context& ctx, const std::string& name, bool is_delete,
                   int64_t deletes) override;
  Result<Report> Cycle(const ctx::Context& ctx, const std::vector<std::string>& raise,
                       const std::optional<InputRequestPush>& input) override;
  Error DropInput(const ctx::Context& ctx, const std::string& request_id) override;
  Error HoldInput(const ctx::Context& ctx, const InputRequestPush& push) override;
  Result<std::pair<bool, std::string>> InputHeld(const ctx::Context& ctx,
                                                 const std::string& request_id) override;
  Result<SyncedItem> Synced(const ctx::Context& ctx, const std::string& name) override;

 private:
  Engine& e_;
  bool allowMassDelete_;
  std::mutex mu_;
};

// The two input tools over the local store and the syncer.
class RelayInputTools {
 public:
  static constexpr size_t kMaxKeys = 8;

  secrets::Store* store = nullptr;
  RelaySyncer* sync = nullptr;
  std::string account, deviceID;
  std::string creator = "cli";
  std::function<int64_t()> now;  // Unix ms; empty: the system clock
  // Shared with the secret tools: every remote write holds it.
  std::mutex* writeMu = nullptr;
  const int64_t* deletes = nullptr;

  ~RelayInputTools();
  Result<zvv1::Object> RequestInput(const ctx::Context& ctx, const zvv1::Object& args,
                                    const std::string& vault_id);
  Result<zvv1::Object> InputDeliver(const ctx::Context& ctx, const zvv1::Object& args);

 private:
  struct InputKey {
    zvv1::InputSealContext ctx;
    std::string sensitivity;
    std::string secret;
  };
  int64_t NowMs() const;
  void DropExpiredLocked(int64_t now);
  std::optional<InputKey> Take(const std::string& request_id);
  Result<zvv1::Object> WriteInput(const ctx::Context& ctx, std::string& value, bool high,
                                  const zvv1::InputSealContext& sc);
  Result<zvv1::Object> RetryInput(const ctx::Context& ctx, const std::string& request_id);
  Result<Report> CompleteInput(const ctx::Context& ctx, const std::vector<std::string>& raise,
                               const InputRequestPush& push);

  std::mutex inputMu_;
  std::map<std::string, InputKey> held_;
};

}  // namespace zv::secretsync
