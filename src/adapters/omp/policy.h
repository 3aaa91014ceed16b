// The one write policy every file of an OMP emission passes through. For
// each file it decides, from the file on disk, the kit's ownership index and
// the sibling kits' indexes, whether to write it, leave it alone, or take
// over bytes that are already exactly right. Before a write it saves a
// receipt holding a pending claim, so an interrupted emission is settled by
// the next one; at the end it removes what the kit owned and no longer
// emits, keeping every file a user changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter/emit.h"
#include "adapters/agentmodel/records.h"
#include "adapters/omp/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::omp {

class WritePolicy {
 public:
  // Loads the kit's index and its siblings' claims.
  static Result<std::unique_ptr<WritePolicy>> New(const std::string& lifecycle,
                                                  const std::string& anchor,
                                                  const std::string& native,
                                                  const adapter::EmitRequest& req);

  // Decides about dir/rel (guarded from anchor) and performs the decision.
  // A preserved, yielded or released file is no error.
  Error WriteOwned(const ctx::Context& ctx, const std::string& anchor, const std::string& dir,
                   std::string_view rel, const std::string& kind, const std::string& cls,
                   std::string_view data, uint32_t mode);
  // WriteOwned below the lifecycle root, class "sidecar".
  Error WriteSidecar(const ctx::Context& ctx, std::string_view rel, const std::string& kind,
                     uint32_t mode, std::string_view data);
  // Settles the prior claims this emission did not make again.
  Error RemoveStale(const ctx::Context& ctx, const std::string& anchor);

  OwnershipIndex& next() { return next_; }
  const std::string& lifecycle() const { return lifecycle_; }
  std::vector<std::string>& warnings() { return warnings_; }
  const std::vector<std::string>& notices() const { return notices_; }
  const std::vector<std::string>& written() const { return written_; }
  const std::vector<std::string>& native() const { return native_; }
  const std::vector<std::string>& preserved() const { return preserved_; }
  const std::vector<std::string>& yielded() const { return yielded_; }
  int writeCount() const { return writeCount_; }
  std::vector<agentmodel::AgentRecord>& agentModelRecords() { return agentModelRecords_; }
  // Fields the user alone changed in an agent file, by cleaned path.
  std::map<std::string, agentmodel::Fields>& modelDrift() { return modelDrift_; }

 private:
  WritePolicy() = default;

  Error stageReceipt(const ctx::Context& ctx, const OwnershipClaim& staged);
  void setReceiptClaim(const OwnershipClaim& claim);
  void preserve(const std::string& dest, std::string message);

  adapter::EmitRequest req_;
  std::string lifecycle_;
  ClaimMap prior_;
  SiblingClaims siblings_;
  OwnershipIndex next_;
  OwnershipIndex receipt_;
  std::vector<std::string> warnings_;
  std::vector<std::string> notices_;
  std::vector<std::string> yielded_;
  std::vector<std::string> preserved_;
  std::set<std::string> released_;
  std::vector<std::string> written_;
  std::vector<std::string> native_;
  int writeCount_ = 0;
  std::string root_;
  std::map<std::string, agentmodel::Fields> modelDrift_;
  std::vector<agentmodel::AgentRecord> agentModelRecords_;
};

}  // namespace zv::omp
