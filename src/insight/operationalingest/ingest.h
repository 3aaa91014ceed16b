// The ingest of the agents' session transcripts into the operational store.
//
// A sweep (Engine::Run) takes every runtime adapter in turn: it opens an
// ingestion run, lists the runtime's transcript files (sources), compares
// each with the fingerprint stored in its checkpoint, and reads only what is
// new, or the whole file again when it was replaced, cut short or must be
// parsed anew. What a read yields goes to the repository in batches, each
// with the source's new checkpoint, so rows and checkpoint land together.
// The engine reads no file and touches no database itself: the adapters
// read, the repository writes.
//
//   operationalingest::Engine e{&repo, {&claude, &codex}, roots, tenant};
//   ZV_TRY_STATUS(e.Run(ctx));
//
// Design: docs/design/ingest.md
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "state/operationalstore/ingestion.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::operationalingest {

using operationalstore::SessionMetricRecord;
using operationalstore::SessionRecord;
using operationalstore::SkillInvocationRecord;
using operationalstore::TokenLanes;

// "claude-code" or "codex".
using RuntimeID = std::string;

struct Roots {
  std::string ClaudeHome;        // its "projects" folder holds the transcripts
  std::string CodexSessionsDir;  // the transcripts themselves
};

// "absent", "empty", "incomplete", "complete".
using RootState = std::string;

struct Source {
  RuntimeID Runtime;
  // The path below the runtime's canonical root with "/" separators: the
  // source's identity within the runtime.
  std::string Logical;
  // The resolved absolute path that is read.
  std::string AbsolutePath;
};
using Locator = Source;

struct Discovery {
  RootState State;
  std::vector<Source> Sources;
};

// What a source looked like: size, modification time and the SHA-256 of its
// first and last 64 bytes.
struct Fingerprint {
  std::string PhysicalID;  // no fingerprint fills it
  int64_t SizeBytes = 0;
  int64_t ModTimeUnixNano = 0;
  std::string HeadSentinel, TailSentinel;
  bool operator==(const Fingerprint&) const = default;
};

// Where a source was last read to, with the fingerprint of the file as it
// was when that read began. The zero checkpoint means "never read".
struct Checkpoint {
  uint32_t ParserVersion = 0;
  int64_t ByteOffset = 0;  // always just after a line feed, or 0
  int64_t RecordOffset = 0;
  Fingerprint FP;
  bool operator==(const Checkpoint&) const = default;
};

struct ByteRange {
  int64_t Offset = 0;  // 0 or less: the start
  int64_t Length = 0;  // 0 or less: to the end
};

struct Limits {
  int MaxRecords = 0;   // lines per batch; 0 or less: no limit
  int64_t MaxBytes = 0;  // bytes per batch; 0 or less: no limit
  std::chrono::system_clock::time_point Deadline{};  // zero: none
};

struct Batch {
  std::vector<SessionRecord> Sessions;
  std::vector<SessionMetricRecord> Metrics;
  std::vector<SkillInvocationRecord> Skills;
  // Stopped before the end of the file: a limit, or a last line without a
  // line feed yet.
  bool Partial = false;
};

struct Projected {
  Batch B;
  Checkpoint C;
};

// "operationalingest: unsafe source": every refusal of a source that is not
// a regular file wraps it.
const Error& ErrUnsafeSource();
// "operationalingest: checkpoint offset exceeds source size".
const Error& ErrOffsetBeyondSize();

// ---- fingerprints and change classes ----

std::string SentinelHash(std::string_view bytes);
Result<std::pair<std::string, std::string>> ReadHeadTailSentinels(const std::string& path,
                                                                  int64_t size);
// info was read without following links.
Result<Fingerprint> ComputeFingerprint(const std::string& path, const fsutil::FileInfo& info);
// The SHA-256 of the 64 bytes that end at end (all of them when end <= 64):
// what the tail sentinel of a checkpoint taken at that size covered.
Result<std::string> SentinelEndingAt(const std::string& path, int64_t end);

// "new", "parser-version-bump", "replaced", "truncated", "unchanged",
// "appended". An "appended" answer is only as good as its head: callers
// confirm it with ConfirmAppended.
std::string Classify(const Fingerprint& now, uint32_t parser_version, const Checkpoint& stored);
// Whether the bytes before the stored end are still the ones the stored
// tail sentinel covers; a file rewritten in place (redacted) is not appended
// to, however its head and size look.
Result<bool> ConfirmAppended(const std::string& path, const Checkpoint& stored);

// A byte range of a file opened again; closes the file when destroyed.
class BoundedReader {
 public:
  BoundedReader(int fd, int64_t remaining) : fd_(fd), remaining_(remaining) {}
  ~BoundedReader();
  BoundedReader(const BoundedReader&) = delete;
  BoundedReader& operator=(const BoundedReader&) = delete;
  // Up to n bytes; 0 at the end of the range or of the file.
  Result<size_t> Read(char* buf, size_t n);

 private:
  int fd_;
  int64_t remaining_;  // below 0: to the end of the file
};

// A byte range of a regular file (no link, folder or special file).
Result<std::unique_ptr<BoundedReader>> ReopenBoundedFile(const std::string& path, int64_t offset,
                                                      int64_t length);

// ---- projection ----

// SHA-256 over each part preceded by one zero byte, in lower-case hex.
std::string DeriveOpaqueKey(std::initializer_list<std::string_view> parts);
std::string SessionKey(std::string_view runtime, std::string_view logical);
// Unix milliseconds of an RFC 3339 time with a zone; nothing when unreadable.
std::optional<int64_t> ParseRfC3339ToMillis(std::string_view text);

// The rows of the complete lines after the checkpoint, within the limits,
// and the checkpoint after them (its fingerprint left as given).
Result<Projected> ProjectJsonlBatch(const ctx::Context& ctx, const std::string& path,
                                    const Checkpoint& from, const Limits& limits,
                                    const RuntimeID& runtime, const std::string& session_key,
                                    uint32_t parser_version);

// ---- adapters ----

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<Discovery> Discover(const ctx::Context& ctx, const Roots& roots) = 0;
  virtual RuntimeID ID() const = 0;
  virtual Result<Fingerprint> Inspect(const ctx::Context& ctx, const Source& src) = 0;
  virtual uint32_t ParserVersion() const = 0;
  virtual Result<Projected> Project(const ctx::Context& ctx, const Source& src,
                                    const Checkpoint& from, const Limits& limits) = 0;
  virtual Result<std::unique_ptr<BoundedReader>> Reopen(const ctx::Context& ctx, const Locator& loc,
                                                     const ByteRange& range) = 0;
  // Whether an "appended" source really grew at its end (ConfirmAppended).
  virtual Result<bool> ConfirmAppended(const ctx::Context& ctx, const Source& src,
                                       const Checkpoint& stored) = 0;
};

// Claude Code ("claude-code", parser 1, <ClaudeHome>/projects) and Codex
// ("codex", parser 3, the sessions folder itself): every *.jsonl file below
// the root whose stem is a session id is a source and a session.
class TranscriptAdapter : public Adapter {
 public:
  TranscriptAdapter(RuntimeID id, uint32_t parser_version, bool claude_root)
      : id_(std::move(id)), version_(parser_version), claude_root_(claude_root) {}
  Result<Discovery> Discover(const ctx::Context& ctx, const Roots& roots) override;
  RuntimeID ID() const override { return id_; }
  Result<Fingerprint> Inspect(const ctx::Context& ctx, const Source& src) override;
  uint32_t ParserVersion() const override { return version_; }
  Result<Projected> Project(const ctx::Context& ctx, const Source& src, const Checkpoint& from,
                            const Limits& limits) override;
  Result<std::unique_ptr<BoundedReader>> Reopen(const ctx::Context& ctx, const Locator& loc,
                                             const ByteRange& range) override;
  Result<bool> ConfirmAppended(const ctx::Context& ctx, const Source& src,
                               const Checkpoint& stored) override;

 private:
  RuntimeID id_;
  uint32_t version_;
  bool claude_root_;
};

class ClaudeAdapter : public TranscriptAdapter {
 public:
  ClaudeAdapter() : TranscriptAdapter(std::string(runtimeinfo::kClaudeCode), 1, true) {}
};
class CodexAdapter : public TranscriptAdapter {
 public:
  CodexAdapter() : TranscriptAdapter(std::string(runtimeinfo::kCodex), 3, false) {}
};

// ---- the engine ----

// Wrapped by the error of a runtime whose transcripts could not be listed.
const Error& ErrDiscovery();

struct Engine {
  operationalstore::IngestRepository* Repo = nullptr;
  std::vector<Adapter*> Adapters;
  operationalingest::Roots Roots;
  std::string TenantID;
  operationalingest::Limits Limits;
  int MaxSources = 0;           // below 1: all
  int MaxBatchesPerSource = 64;

  // Resume, then Refresh. A runtime whose discovery fails ends its run
  // "failed" and the sweep goes on with the next runtime; the first such
  // error comes back at the end.
  Error Run(const ctx::Context& ctx);
  // Refreshes the runtimes whose latest run did not complete.
  Error Resume(const ctx::Context& ctx);
  Error Refresh(const ctx::Context& ctx);

 private:
  // A discovery failure ends the runtime's run and lands in *undiscovered
  // (the first one only); every other failure stops the sweep.
  Error RefreshOne(const ctx::Context& ctx, Adapter& a, Error* undiscovered);
  std::pair<int, Error> ProcessSource(const ctx::Context& ctx, Adapter& a, const std::string& run,
                                      const Source& src);
  std::pair<int, Error> DrainSource(const ctx::Context& ctx, Adapter& a, const std::string& run,
                                    const Source& src, Checkpoint from, const Fingerprint& fp,
                                    bool replace);
  // Sources read whole in one batch wait here and are written together, in
  // one transaction per group: a commit per small transcript was most of a
  // sweep's time. Returns how many of the group could not be written (each
  // recorded as a failure of the run); lost_ adds them up for the run.
  int Flush(const ctx::Context& ctx, const std::string& run);
  int lost_ = 0;
  struct queued {
    operationalstore::IngestBatch batch;
    bool replace = false;
  };
  std::vector<queued> queue_;
};

}  // namespace zv::operationalingest
