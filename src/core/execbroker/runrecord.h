// Run records: one JSON document per real run under
// <home>/state/exec/runs, named by start time and run id so that names sort
// by start, rewritten in place as the run moves from started to its
// outcome. A record holds digests of arguments, inputs, outputs and the
// captured output, never the bytes themselves. The newest 200 are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/sandbox/sandbox.h"
#include "platform/egress/egress.h"

namespace zv::execbroker {

inline constexpr std::string_view kRunSchema = "zolvane.skill-exec-run/v1";
inline constexpr size_t kRunRecordsKept = 200;

struct RunEntrypoint {
  std::string Name;
  std::string Path;
};

struct RunInterpreter {
  std::string Name;
  std::string SHA256;
  std::string Image;
};

// A bound input or a copied output file, as the process saw or left it.
struct FileDigest {
  std::string Name;  // an input's name, or an output's relative path
  int64_t Size = 0;
  std::string SHA256;
};

struct RecordRefusal {
  std::string Code;
  std::string Detail;
};

struct InstallRecord {
  std::optional<int64_t> ExitCode;
  bool TimedOut = false;
  int64_t DurationMS = 0;
  std::optional<egress::Log> Egress;
};

// The dependency step of a run.
struct DepsRecord {
  std::string Kind;
  std::string Lockfile;
  std::string LockfileSHA256;
  int64_t Packages = 0;
  std::string CacheKey;
  std::string TreeDigest;
  bool Cached = false;
  std::optional<InstallRecord> Install;
};

struct RunRecord {
  std::string RunID;
  std::chrono::system_clock::time_point StartedAt;
  std::string Identity;
  std::string TreeDigest;
  std::string Origin;  // "cli" or "mcp"
  RunEntrypoint Entrypoint;
  std::string CapabilityDigest;
  std::string GrantID;
  RunInterpreter Interpreter;
  std::vector<std::string> ArgsSHA256;
  std::vector<FileDigest> Inputs;
  std::vector<FileDigest> Outputs;
  std::string Outcome;  // "started", "completed", "failed" or "denied"
  std::string Code;
  std::vector<RecordRefusal> Refusals;
  std::vector<std::string> StateWarnings;
  std::string Backend;
  std::optional<int64_t> ExitCode;
  bool TimedOut = false;
  bool Canceled = false;
  int64_t DurationMS = 0;
  bool OutputTruncated = false;
  std::string StdoutSHA256;
  std::string StderrSHA256;
  std::optional<sandbox::ContainerRun> Container;
  std::vector<std::string> Secrets;
  bool SecretsLeft = false;
  std::optional<egress::Log> Egress;
  std::optional<DepsRecord> Dependencies;
};

// The record as its document holds it (keys in the documented order).
json::Value RunRecordJSON(const RunRecord& r);
// "20260102T030405.000000007Z-<run id>.json".
std::string RunRecordName(std::chrono::system_clock::time_point start, const std::string& runID);

// The sentinel of a record that was written but whose old records could not
// be pruned: the broker reports it as a warning of the run.
const zv::Error& ErrPruneFailed();

// Writes the record (schema set) durably with mode 0600 and prunes the
// directory to the newest 200; returns the path, also when only pruning
// failed (then beside an error matching ErrPruneFailed).
std::pair<std::string, zv::Error> WriteRunRecord(const std::string& home, const RunRecord& record);
// Removes the oldest record files beyond keep; other entries are left alone.
Status PruneRunRecords(const std::string& dir, size_t keep);
// The SHA-256 of each argument's bytes, in order.
std::vector<std::string> HashArgs(const std::vector<std::string>& args);

}  // namespace zv::execbroker
