// Reading the log that kit hooks keep for Claude Code, hook-log.jsonl (one
// JSON object per line, in a .logs folder beside the hooks): the newest
// entries, a summary of the tail and per-hook statistics, for the global
// plugin or one project. Only the tail of the file is read, so the cost stays
// flat however large the log grows. The reader never creates, rotates or
// trims the log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::hookdiagnostics {

inline constexpr char kScopeGlobal[] = "global";
inline constexpr char kScopeProject[] = "project";
// The kit whose Claude Code plugin holds the global hooks.
inline constexpr char kGlobalHooksKit[] = "torvik";
inline constexpr char kLogFileName[] = "hook-log.jsonl";

// Bytes read from the end of the log, and lines kept of what was read.
inline constexpr int64_t kTailBytes = 524288;
inline constexpr size_t kTailLines = 2000;

struct HookLogOptions {
  std::string Home;        // the system's home folder (not used for paths)
  std::string PluginRoot;  // Claude Code's plugins folder; "" for the default
  std::string LogPath;     // an explicit log file; "" to derive it from the scope
  std::string Scope;       // "global" (the default when empty) or "project"
  std::string ProjectID;   // required for the project scope
  std::string ProjectDir;  // required for the project scope without LogPath
  int Limit = 0;           // entries returned: <= 0 means 50, at most 200
};

// One log line.
struct Entry {
  std::string Ts;  // RFC 3339 date-time of the run
  std::string Hook;
  std::string Event;
  std::string Tool;
  std::string Target;
  std::string Note;
  std::optional<double> Dur;  // in the writer's unit
  std::string Status;         // "ok", "warn", "block", "error", "crash" or another word
  std::optional<int64_t> Exit;
  std::string Error;
};

struct HookStat {
  std::string Hook;
  int64_t Total = 0;
  int64_t Success = 0;  // "ok"
  int64_t Warn = 0;     // "warn"
  int64_t Block = 0;    // "block"
  int64_t Error = 0;    // "error" or "crash"
  std::optional<std::string> LastRunAt;
  std::string LastStatus;
  int64_t DurationCount = 0;
  std::optional<double> AvgDur;
  std::optional<double> P95Dur;
};

struct HookLogSummary {
  int64_t Total = 0;        // valid entries in the tail
  int64_t ParseErrors = 0;  // non-blank lines that are not valid entries
  std::optional<std::string> LastEventAt;
  int64_t InspectedLines = 0;  // Total + ParseErrors
  bool Truncated = false;      // older parts of the log were not examined
  std::map<std::string, int64_t> StatusCounts;
  std::map<std::string, int64_t> HookCounts;
  std::map<std::string, int64_t> ToolCounts;  // entries that name a tool
  std::vector<HookStat> HookStats;            // sorted by hook name
};

struct HookLogResult {
  std::string Scope;
  std::optional<std::string> ProjectID;  // project scope only
  std::string Path;
  bool Exists = false;
  std::vector<Entry> Entries;  // newest first, at most Limit
  HookLogSummary Summary;
};

const Error& ErrInvalidScope();
const Error& ErrProjectIDRequired();
const Error& ErrProjectDirRequired();

Result<HookLogResult> Read(const ctx::Context& ctx, const HookLogOptions& opts);

}  // namespace zv::hookdiagnostics
