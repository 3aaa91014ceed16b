// The ingestion tables' writer: what one transcript file (a source)
// contributes in one step of an ingest sweep lands as one transaction with
// the source's new checkpoint, so rows and checkpoint never part; runs and
// their failures are recorded beside them.
//
//   operationalstore::IngestionRepository repo(*svc);   // svc opened for writing
//   ZV_TRY_STATUS(repo.EnsureRuntime(ctx, "codex", 3));
//   ZV_ASSIGN_OR_RETURN(std::string run, repo.StartRun(ctx, "codex"));
//   ZV_TRY_STATUS(repo.ApplyBatch(ctx, tenant, batch));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::operationalstore {

class Service;

struct TokenLanes {
  int64_t Input = 0, Output = 0, CacheCreation = 0, CacheRead = 0, ReasoningOutput = 0;
  // Formerly total.
  int64_t Total() const { return Input + Output + CacheCreation + CacheRead + ReasoningOutput; }
  // Formerly plus.
  TokenLanes Plus(const TokenLanes& o) const;
  // Formerly minus.
  TokenLanes Minus(const TokenLanes& o) const;
  bool operator==(const TokenLanes&) const = default;
};

struct SessionRecord {
  std::string SessionKey;
  std::string RuntimeID;
  std::optional<int64_t> StartedAtMS, EndedAtMS;
  int64_t MessageCount = 0;
  uint32_t ParserVersion = 0;
  bool operator==(const SessionRecord&) const = default;
};

struct SessionMetricRecord {
  std::string SessionKey;
  int64_t InputTokens = 0, OutputTokens = 0, CacheCreationTokens = 0, CacheReadTokens = 0,
          ReasoningOutputTokens = 0;
  int64_t ToolCalls = 0, SkillsUsed = 0, SubagentSpawns = 0;
  // The five token fields are the session's cumulative totals, not
  // increments; the first report's sums and the run tell the store how to
  // merge them with what it holds.
  bool TokenLanesAreTotals = false;
  int64_t FirstRunTokens = 0;
  int64_t FirstTurnTokens = 0;
  TokenLanes Run;
  // Formerly `tokenLanes`.
  TokenLanes AsTokenLanes() const {
    return {InputTokens, OutputTokens, CacheCreationTokens, CacheReadTokens, ReasoningOutputTokens};
  }
  bool operator==(const SessionMetricRecord&) const = default;
};

struct SkillInvocationRecord {
  std::string EventKey, SessionKey, Skill, Kit, Status;
  int64_t OccurredAtMS = 0;
  bool operator==(const SkillInvocationRecord&) const = default;
};

struct RuntimeSourceIdentity {
  std::string RuntimeID, LogicalKey, PhysicalID, AbsolutePath;
};

struct CheckpointState {
  uint32_t ParserVersion = 0;
  int64_t ByteOffset = 0, RecordOffset = 0, SizeBytes = 0, ModTimeMS = 0;
  std::string HeadSentinel, TailSentinel;
  // Read back from the source row; never stored with the checkpoint.
  std::string PhysicalID;
  bool operator==(const CheckpointState&) const = default;
};

struct IngestBatch {
  RuntimeSourceIdentity Source;
  CheckpointState Checkpoint;
  std::vector<SessionRecord> Sessions;
  std::vector<SessionMetricRecord> Metrics;
  std::vector<SkillInvocationRecord> Skills;
};

// "running", "completed", "incomplete", "failed".
using IngestionRunStatus = std::string;

struct LoadedCheckpoint {
  std::string SourceID;
  CheckpointState State;
  bool Found = false;
};

// What an ingest sweep writes through. The store implements it; tests of
// the sweep stand in their own.
class IngestRepository {
 public:
  virtual ~IngestRepository() = default;
  virtual Error ApplyBatch(const ctx::Context& ctx, const std::string& tenant,
                           const IngestBatch& batch) = 0;
  virtual Error EnsureRuntime(const ctx::Context& ctx, const std::string& runtime,
                              uint32_t parser_version) = 0;
  virtual Error FinishRun(const ctx::Context& ctx, const std::string& run,
                          const IngestionRunStatus& status, int discovered, int processed,
                          int records) = 0;
  virtual Result<std::vector<std::string>> IncompleteRuntimeIDs(const ctx::Context& ctx) = 0;
  virtual Result<LoadedCheckpoint> LoadCheckpoint(const ctx::Context& ctx,
                                                  const std::string& runtime,
                                                  const std::string& logical) = 0;
  virtual Error RecordFailure(const ctx::Context& ctx, const std::string& run,
                              const std::string& code) = 0;
  virtual Error ReplaceSourceRevision(const ctx::Context& ctx, const std::string& tenant,
                                      const IngestBatch& batch) = 0;
  virtual Result<std::string> StartRun(const ctx::Context& ctx, const std::string& runtime) = 0;
  // Several sources' batches, in order, as one transaction: all are written
  // or none (replace[i] as ReplaceSourceRevision). A repository that cannot
  // group them writes them one by one.
  virtual Error ApplyBatches(const ctx::Context& ctx, const std::string& tenant,
                             const std::vector<const IngestBatch*>& batches,
                             const std::vector<bool>& replace) {
    for (size_t i = 0; i < batches.size(); ++i)
      ZV_TRY_STATUS(replace[i] ? ReplaceSourceRevision(ctx, tenant, *batches[i])
                               : ApplyBatch(ctx, tenant, *batches[i]));
    return {};
  }
};

// "operationalstore: metric or skill record references a session key not
// present in this batch".
const Error& ErrUnknownSessionKey();

struct StoredSession {
  std::string ID;
  SessionRecord Record;
};

// The store's repository over a service opened for writing. It owns
// nothing; the caller closes the service. Making one turns the writer's
// commits to synchronous=NORMAL: in WAL a power cut then loses at most the
// last whole batches with their checkpoints, which the next sweep reads
// again.
class IngestionRepository : public IngestRepository {
 public:
  explicit IngestionRepository(Service& svc);

  Error ApplyBatch(const ctx::Context& ctx, const std::string& tenant,
                   const IngestBatch& batch) override;
  Error EnsureRuntime(const ctx::Context& ctx, const std::string& runtime,
                      uint32_t parser_version) override;
  Error FinishRun(const ctx::Context& ctx, const std::string& run,
                  const IngestionRunStatus& status, int discovered, int processed,
                  int records) override;
  Result<std::vector<std::string>> IncompleteRuntimeIDs(const ctx::Context& ctx) override;
  Result<LoadedCheckpoint> LoadCheckpoint(const ctx::Context& ctx, const std::string& runtime,
                                          const std::string& logical) override;
  Error RecordFailure(const ctx::Context& ctx, const std::string& run,
                      const std::string& code) override;
  Error ReplaceSourceRevision(const ctx::Context& ctx, const std::string& tenant,
                              const IngestBatch& batch) override;
  Result<std::string> StartRun(const ctx::Context& ctx, const std::string& runtime) override;
  Error ApplyBatches(const ctx::Context& ctx, const std::string& tenant,
                     const std::vector<const IngestBatch*>& batches,
                     const std::vector<bool>& replace) override;

  // Inspection.
  Result<std::optional<StoredSession>> SessionByKey(const ctx::Context& ctx,
                                                    const std::string& runtime,
                                                    const std::string& key);
  Result<std::optional<SessionMetricRecord>> SessionMetricByID(const ctx::Context& ctx,
                                                               const std::string& session_id);
  Result<int64_t> SkillInvocationCount(const ctx::Context& ctx, const std::string& session_id);
  Result<std::optional<std::string>> LatestRunStatus(const ctx::Context& ctx,
                                                     const std::string& runtime);

 private:
  // Formerly apply.
  Error Apply(const ctx::Context& ctx, const std::string& tenant, const IngestBatch& batch,
              bool replace);
  Service* svc_;
};

// The new stored lanes and run of a totals record over stored totals and
// run: finished runs are carried, a lagging report changes nothing.
// Formerly carriedTokenTotals.
std::pair<TokenLanes, TokenLanes> CarriedTokenTotals(const TokenLanes& stored,
                                                     const TokenLanes& stored_run,
                                                     const SessionMetricRecord& rec);

}  // namespace zv::operationalstore
