// Native collection: the Claude Code and Codex session transcripts turned
// into "native" executions, one for each skill, agent or task tool call a
// transcript shows and one for each line that reports token usage.
//
// ProjectNative is the pure projection of one line stream; the collecting
// operations (CollectLinkedFile, CollectRoots, CollectConfigured) are
// methods of the Service and record each file in one batch, so a file is
// stored whole or not at all. The ids are digests of the runtime, the
// source id and the line or tool id, so a second pass over the same file
// gives the same records and the store keeps them unchanged.
//
// Bounds hold memory flat: 8 MiB a line, 100,000 lines and 10,000
// observations a file, 1,000 transcript files a call. A line that cannot be
// parsed, decoded or dated is counted as skipped and never stops the file;
// links are never followed, neither as a single file nor inside a walk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/effectivenessmodel/records.h"

namespace zv::effectiveness {

// What one file's projection counted.
struct NativeCoverage {
  int64_t Parsed = 0, Skipped = 0, Unresolved = 0;
  std::optional<effectivenessmodel::ResourceMeasurement> Overhead;
};

// What a walk over transcript roots collected.
struct CollectionResult {
  int64_t Sources = 0, Skipped = 0, Records = 0;
  std::vector<std::string> Warnings;
  std::optional<effectivenessmodel::ResourceMeasurement> Overhead;
};

// One collected file: its counts and the failure, which comes with the
// counts reached.
struct CollectedFile {
  NativeCoverage Coverage;
  Error Err;
};

json::Value ToJSON(const NativeCoverage& c);
json::Value ToJSON(const CollectionResult& r);

struct NativeProjection {
  std::vector<effectivenessmodel::Execution> Executions;  // sorted by id
  NativeCoverage Coverage;
  Error Err;
};

// Fills up to n bytes of buf; 0 at the end of the stream.
using ByteReader = std::function<Result<size_t>(char* buf, size_t n)>;

// The projection of one transcript stream of runtime ("claude-code" or
// "codex") under the source id (a token). On a failure the executions are
// empty, except for a validation failure, which comes with them.
NativeProjection ProjectNative(const ByteReader& read, std::string_view runtime,
                               std::string_view source_id);

// The text when it is a token, else empty.
std::string SafeToken(std::string_view text);

// The runtimes native collection reads, and where their transcripts are.
struct TranscriptRoot {
  std::string Runtime, Root;
};
// The default transcript roots, from the runtime table; runtime empty
// means every runtime that has one.
Result<std::vector<TranscriptRoot>> ConfiguredTranscriptRoots(std::string_view runtime);

}  // namespace zv::effectiveness
