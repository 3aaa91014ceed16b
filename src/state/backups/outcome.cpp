/*
 * Translates errors into exit codes, JSON codes and a redacted summary, and asks the yes/no
 * question on a descriptor. CommandError takes the exit code from its caller and asks
 * CheckpointJSONErrorCode for the JSON code, while CheckpointExitCode falls back on
 * RestoreExitCode.
 */
#include "state/backups/outcome.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact.h"
#include "state/backups/checkpoint.h"
#include "state/backups/store.h"

namespace zv::backups {

// Without a cause the message is the code itself, such as "exit 3", and no public summary is set.
// A busy lock is tested first, so "lock_held" wins over the checkpoint table.
Error CommandError(int code, Error cause) {
  std::string msg = cause ? cause.Message() : fmt::format("exit {}", code);
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  Error e = Error::Wrapping(msg, std::move(causes)).WithExitCode(code);
  if (errors::Is(cause, ErrLockBusy())) {
    e = e.WithJSONCode("lock_held");
  } else if (std::string c = CheckpointJSONErrorCode(cause); !c.empty()) {
    e = e.WithJSONCode(c);
  }
  if (cause) {
    std::string summary = cause.Message();
    if (const CheckpointError* ce = AsCheckpointError(cause)) {
      summary += " (" + ce->Code + ")";
      for (const std::string& step : ce->Remediation) summary += "\n  - " + step;
    }
    // Redaction runs on the assembled text, so the remediation steps pass through it as well as
    // the message.
    e = e.WithPublicSummary(diagnostics::RedactDisclosed(summary));
  }
  return e;
}

// Doubt counts as no: a negative descriptor or a read error gives false, and a failed write of the
// prompt does not stop the question.
bool Confirm(io::Writer& err, int in_fd, std::string_view prompt) {
  (void)err.Write(prompt);
  if (in_fd < 0) return false;
  // One byte at a time, so input after the line stays for whoever reads next.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the end of the input before a newline means no
    if (c == '\n') break;
    line.push_back(c);
    // Bounds the memory used on input without a newline: 4096 bytes are accepted, one more is a
    // no.
    if (line.size() > 4096) return false;
  }
  std::string answer = strutil::ToLower(strutil::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

int RestoreExitCode(const Error& err) {
  if (!err) return 0;
  if (errors::Is(err, ErrSnapshotNotFound()) ||
      errors::Is(err, ErrInvalidBackupID()))
    return 5;
  if (errors::Is(err, ErrLockBusy())) return 4;
  return 1;
}

// A checkpoint error without a rule of its own still goes through RestoreExitCode, which ends at 1
// for an error it does not recognise.
int CheckpointExitCode(const Error& err) {
  if (const CheckpointError* ce = AsCheckpointError(err)) {
    if (ce->Code == "checkpoint.lock_busy" || ce->Code == "checkpoint.zolvane_busy") return 4;
    if (ce->Code == "checkpoint.not_found") return 5;
  }
  return RestoreExitCode(err);
}

// Empty for an error that is not a checkpoint error and for a code not in the table; CommandError
// then sets no JSON code. Each code is listed once, so the order of the rows does not matter.
std::string CheckpointJSONErrorCode(const Error& err) {
  const CheckpointError* ce = AsCheckpointError(err);
  if (ce == nullptr) return {};
  static const std::vector<std::pair<std::vector<std::string>, std::string>> kTable = {
      {{"checkpoint.corrupt", "checkpoint.tampered", "checkpoint.unsafe_path"},
       "security_violation"},
      {{"checkpoint.database", "checkpoint.capture_failed"}, "internal_error"},
      // The frame has no "internal_error" of its own for a failed step.
      {{"rollback.step_failed"}, "unknown"},
      {{"checkpoint.lock_busy", "checkpoint.zolvane_busy"}, "lock_held"},
      {{"checkpoint.not_found", "checkpoint.key_missing"}, "not_found"},
      {{"checkpoint.empty", "checkpoint.stale_root", "checkpoint.excluded_write",
        "checkpoint.disk_unmeasured", "checkpoint.unauthenticated", "checkpoint.root_not_allowed",
        "checkpoint.insufficient_disk", "checkpoint.safety_incomplete", "rollback.already_done",
        "rollback.source_not_v2", "rollback.in_progress_other"},
       "conflict"},
  };
  for (const auto& [codes, json_code] : kTable)
    for (const std::string& c : codes)
      if (c == ce->Code) return json_code;
  return {};
}

}  // namespace zv::backups
