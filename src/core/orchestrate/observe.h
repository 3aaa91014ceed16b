// Durable events and bounded output: the read side of a supervised run.
//
// ReadEvents pages the run's events.jsonl by sequence cursor; ReadOutput
// pages one job's captured output by byte offset. Both are read-only, take
// no lock and bound every read (16 MiB of journal in lines of 16 KiB, one
// output window of the page plus an overlap), so a reader never waits for
// or holds up the worker that appends to these files.
//
// Output never leaves unredacted: values released to agents are masked on
// every page, and a page edge never splits one (the window is read with an
// overlap as long as the longest released value and grown while a value
// touches its edge). Output of the legacy capture version is rebuilt whole
// first: structured lines have prompts, arguments and reasoning omitted,
// private-key blocks are struck and every line passes the diagnostic
// redactor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/diagnostics/redact.h"

namespace zv::orchestrate {

inline constexpr size_t kJournalReadLimit = 16777216;
inline constexpr size_t kJournalLineLimit = 16384;
inline constexpr int64_t kLegacyOutputLimit = 67108864;
inline constexpr size_t kLegacyLineLimit = 65536;
inline constexpr size_t kMaxOverlap = 1048576;

inline constexpr std::string_view kManifestsUnreadableNote =
    "release manifests unreadable; released values were not checked";
inline constexpr std::string_view kNoPagerNote =
    "released-value pass ran without page-boundary protection: a value split across this page's "
    "edge may not be fully redacted";

struct EventPage {
  // Each event as the journal holds it (decoded and checked).
  std::vector<json::Value> Events;
  uint64_t NextCursor = 0;
  bool HasMore = false;
  bool Truncated = false;
  json::Value ToJSON() const;
};

struct OutputPage {
  std::string Output;
  int64_t NextOffset = 0;
  bool HasMore = false;
  bool Truncated = false;
  std::string DynamicRedactionNote;
  json::Value ToJSON() const;
};

// The page, also on failure (as far as it was built) beside the error.
struct EventRead {
  EventPage Page;
  Error Err;
};
EventRead ReadEvents(const std::string& home, std::string_view run_id, uint64_t after, int limit);

// Loads the released-value redactor; tests replace it.
struct ReleasedRedactor {
  std::shared_ptr<const diagnostics::DynamicRedactor> Redactor;
  Error Err;
};
using RedactorLoader = std::function<ReleasedRedactor()>;

Result<OutputPage> ReadOutput(const std::string& home, std::string_view run_id,
                              std::string_view job_id, int64_t offset, int limit,
                              const RedactorLoader& load = nullptr);

// One legacy output line, scrubbed and redacted.
std::string RedactOutput(std::string_view line);

// Reads size bytes at offset (fewer at the end), or the read error.
using ReadAtFn = std::function<Result<std::string>(int64_t offset, size_t size)>;

struct Window {
  std::string Bytes;
  int64_t Start = 0;
  bool AtStart = false;
  bool AtEnd = false;
};
Result<Window> ReadWindow(const ReadAtFn& src, int64_t offset, int64_t limit, int64_t overlap);

Result<OutputPage> PageOutput(const ReadAtFn& src,
                              const std::shared_ptr<const diagnostics::DynamicRedactor>& redactor,
                              std::string note, int64_t offset, int64_t limit, OutputPage page);

}  // namespace zv::orchestrate
