// The one write policy every file of an OMP emission passes through. For
// each file it decides, from the file on disk, the kit's ownership index and
// the sibling kits' indexes, whether to write it, leave it alone, or take
// over bytes that are already exactly right. Before a write it saves a
// receipt holding a pending claim, so an interrupted emission is settled by
// the next one; at the end it removes what the kit owned and no longer
// emits, keeping every file a user changed.
//
// Writes are decided one by one but carried out in batches: the pending
// claims of a whole batch go into one receipt save, then its files are
// written in order. Saving the whole index before every single file made an
// emission quadratic in its file count. A batch holds no destination twice.
// When a write of a batch fails, the claims of the files after it go back
// to what they were, so the emission stops as if each file had been staged
// on its own. A crash can leave pending claims on the files of the batch
// not reached yet; the next emission settles them like any interrupted
// write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "adapters/framework/emit.h"
#include "adapters/omp/agentmodels.h"
#include "adapters/omp/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::omp {

// An agent's bytes after the reconcile of its model, and its plan (none
// without a reconcile in the request).
struct ReconciledAgent {
  std::string bytes;
  std::optional<AgentModelPlan> plan;
};

// Fault points of a batch: after its pending claims are saved and before
// the first write, and after each write and before its claim is settled.
inline constexpr const char* kFaultReceiptSaved = "omp.policy.receipt-saved";
inline constexpr const char* kFaultWritten = "omp.policy.written";

class WritePolicy {
 public:
  // Loads the kit's index and its siblings' claims.
  static Result<std::unique_ptr<WritePolicy>> New(const std::string& lifecycle,
                                                  const std::string& anchor,
                                                  const std::string& native,
                                                  const framework::EmitRequest& req);

  // Decides about dir/rel (guarded from anchor) and performs the decision,
  // or queues it for the current batch. A preserved, yielded or released
  // file is no error. An error may come from an earlier file of the batch.
  // The policy takes the bytes over: text that needs no clean-up is
  // written from the caller's buffer.
  Error WriteOwned(const ctx::Context& ctx, const std::string& anchor, const std::string& dir,
                   std::string_view rel, const std::string& kind, const std::string& cls,
                   std::string data, uint32_t mode);
  // WriteOwned below the lifecycle root, class "sidecar".
  Error WriteSidecar(const ctx::Context& ctx, std::string_view rel, const std::string& kind,
                     uint32_t mode, std::string data);
  // Carries out the queued writes.
  Error Flush(const ctx::Context& ctx);
  // Carries out the queued writes when path is one of them, so that what is
  // on disk there can be read.
  Error Settle(const ctx::Context& ctx, const std::string& path);
  // Settles the prior claims this emission did not make again; carries out
  // the queued writes first.
  Error RemoveStale(const ctx::Context& ctx, const std::string& anchor);

  // Before the kit's AGENTS.md section is written at path, whose text is
  // current: true when the kit's recorded section there was edited by the
  // user, which then stays as it is, its claim kept and the edit reported.
  // Force does not replace it: a re-install is forced, and the section is
  // text the user wrote in a file shared with them.
  bool KeepEditedAgentsSection(const std::string& path, std::string_view current);

  // Before an agent's write: the compiled bytes with the fields the
  // three-way reconcile of its model settles on, given what OMP's file at
  // dest holds now and what the kit recorded there.
  Result<ReconciledAgent> ReconcileOMPAgentModel(const std::string& dest, std::string compiled,
                                                 const CompiledAgent& agent);
  // After it: files the plan's record, with the warnings it calls for.
  void RecordAgentModel(const std::optional<AgentModelPlan>& plan, const std::string& dest);

  OwnershipIndex& Next() { return next_; }
  const std::string& Lifecycle() const { return lifecycle_; }
  std::vector<std::string>& Warnings() { return warnings_; }
  const std::vector<std::string>& Notices() const { return notices_; }
  const std::vector<std::string>& Written() const { return written_; }
  const std::vector<std::string>& Native() const { return native_; }
  const std::vector<std::string>& Preserved() const { return preserved_; }
  const std::vector<std::string>& Yielded() const { return yielded_; }
  int WriteCount() const { return writeCount_; }
  // Formerly `agentModelRecords`.
  std::vector<agentmodel::AgentRecord>& AgentRecords() { return agentModelRecords_; }
  // Fields the user alone changed in an agent file, by cleaned path.
  std::map<std::string, agentmodel::Fields>& ModelDrift() { return modelDrift_; }

 private:
  WritePolicy() = default;

  // One decided file of the current batch: a write, or a take-over of a
  // pending claim whose bytes landed (nothing to write, only the receipt
  // claim to finish).
  struct Queued {
    bool write = false;
    std::string anchor;  // cleaned
    std::string dest;
    uint32_t mode = 0;
    bool existed = false;
    std::string bytes;
    fsutil::FileInfo first;
    std::string firstBytes;
    OwnershipClaim staged;
    OwnershipClaim wanted;
    // The digest of a new file is not needed to decide; it is worked out
    // with the batch's others before staging, and goes into these claims
    // and into next_.Claims[nextAt].
    bool digestLater = false;
    size_t nextAt = 0;
    // The receipt's claim on dest before this batch staged it.
    std::optional<OwnershipClaim> before;
  };

  Error Decide(const ctx::Context& ctx, const std::string& anchor, const std::string& dir,
               std::string_view rel, const std::string& kind, const std::string& cls,
               std::string data, uint32_t mode);
  void DigestBatch(std::vector<Queued>& batch);
  void Queue(Queued q);
  OwnershipClaim* ReceiptClaim(const std::string& path);
  void SetReceiptClaim(const OwnershipClaim& claim);
  void RestoreReceiptClaim(const std::string& path, const std::optional<OwnershipClaim>& claim);
  void Preserve(const std::string& dest, std::string message);

  framework::EmitRequest req_;
  std::string lifecycle_;
  ClaimMap prior_;
  SiblingClaims siblings_;
  OwnershipIndex next_;
  OwnershipIndex receipt_;
  // Position of each path's first claim in receipt_.Claims; rebuilt when
  // the claims move (a save sorts them, a restore may drop one).
  std::unordered_map<std::string, size_t> receiptAt_;
  bool receiptAtStale_ = true;
  std::vector<Queued> queued_;
  std::set<std::string> queuedPaths_;
  size_t queuedBytes_ = 0;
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
