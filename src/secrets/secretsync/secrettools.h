// The relay's secret tools: the handler of the calls a remote client makes
// through the device relay. It looks secrets up (search, list, describe),
// writes and deletes them with the sync engine's write check and one sync
// cycle each, files release requests, runs programs (runtools.h) and takes
// typed-in values (inputtools.h). No error text reaches the remote caller,
// only a short reply code.
//
// Every remote write holds one lock from its check to the end of its sync
// cycle, so two never interleave and the count of remote deletes (which
// feeds the mass-delete check) stays exact.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/inputtools.h"
#include "secrets/secretsync/relaydispatch.h"
#include "secrets/secretsync/runtools.h"

namespace zv::secretsync {

// The wire profile of a local profile: each field the protocol allows in a
// result, as {"value", "origin"}; a field breaking a protocol limit is left
// out alone.
zvv1::Object ToolProfile(const secrets::Profile& p);

// The 32 hex digits naming a release request.
std::string RequestId(const secrets::ResolveRequest& req);

class RelaySecretTools : public RelayHandler {
 public:
  secrets::Store* store = nullptr;
  RelaySyncer* sync = nullptr;
  RelayApprovals* approvals = nullptr;
  std::string creator = "cli";
  std::string execPath;
  std::vector<std::string> execEnv;
  std::string execDir;
  // A registered project's folder by name or folder; an unknown one wraps
  // projectregistry's ErrProjectNotFound.
  std::function<Result<std::string>(const ctx::Context&, const std::string&)> projects;
  int64_t maxFrameBytes = 0;
  std::string account, deviceID;
  std::function<int64_t()> now;

  RelayToolAnswer Handle(const ctx::Context& ctx, const RelayToolCall& call) override;
  std::vector<std::string> Names() override;

  // The grant project and folder of a project argument.
  Result<std::pair<std::string, std::string>> project(const ctx::Context& ctx,
                                                      const std::string& text);

 private:
  Result<zvv1::Object> Search(const ctx::Context& ctx, const zvv1::Object& args);
  Result<zvv1::Object> list(const ctx::Context& ctx, const zvv1::Object& args);
  Result<zvv1::Object> describe(const ctx::Context& ctx, const zvv1::Object& args);
  Result<zvv1::Object> set(const ctx::Context& ctx, const zvv1::Object& args);
  Result<zvv1::Object> Del(const ctx::Context& ctx, const zvv1::Object& args);
  Result<zvv1::Object> request(const ctx::Context& ctx, const zvv1::Object& args,
                               const std::string& client_id);
  Result<zvv1::Object> SyncWrite(const ctx::Context& ctx, const std::string& name,
                                 const std::vector<std::string>& raise, const SyncedItem& before,
                                 const std::function<std::optional<zvv1::Object>(const SyncedItem&)>& made);
  Result<std::vector<secrets::Metadata>> SortedEntries(const ctx::Context& ctx);
  RelayInputTools& Inputs();

  std::mutex writeMu_;
  int64_t deletes_ = 0;
  std::unique_ptr<RelayInputTools> inputs_;
  std::mutex inputsMu_;
};

}  // namespace zv::secretsync
