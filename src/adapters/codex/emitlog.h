// The per-process log of hook groups that could not be carried into Codex
// unchanged (dropped or narrowed), one JSON record per line, kept in the
// product home's logs folder with a bounded number and size of old logs.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::codex {

struct CodexEmitLogRecord {
  std::string Ts;    // RFC 3339 UTC; filled when empty
  std::string Kind;  // "dropped" or "narrowed"
  std::string Event;
  std::string Matcher;
  std::string Kept;                       // left out when empty
  std::vector<std::string> DroppedAtoms;  // left out when empty
  std::vector<std::string> Handlers;      // always written
  std::string Reason;
};

// The same answer for the whole process: <ZOLVANE_HOME or ~/.zolvane>/logs/
// codex-emit-<yyyymmddThhmmssZ>-<pid>.log; the first call prunes old logs.
Result<std::string> CodexEmitLogPath();
Status WriteCodexEmitRecord(CodexEmitLogRecord record);
// "" for a count of 0 or less.
std::string CodexEmitMatcherSummaryLine(int count, const std::string& log_path,
                                        const Error& log_error);

// The record as its one line (without the newline).
std::string EncodeCodexEmitRecord(const CodexEmitLogRecord& record);
// Keeps the 19 newest codex-emit-*.log files of dir other than current, and
// at most 2 MiB of them.
void PruneCodexEmitLogs(const std::string& dir, const std::string& current);

}  // namespace zv::codex
