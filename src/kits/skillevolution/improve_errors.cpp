/*
 * Maps a failure to a command error by looking up its evolution code in a fixed table of exit
 * codes and JSON codes. Cancellation is tested before the table, and a failure whose code is
 * absent or unlisted gets a generic message in place of its own, so only a listed code carries the
 * original error through.
 */
#include "kits/skillevolution/improve_errors.h"

#include <string>
#include <string_view>

#include "core/skillevolve/errors.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillevolution {
namespace {

struct Row {
  std::string_view Code;
  int Exit;
  std::string_view JSONCode;
};

// A code without a row here falls to exit 1 and loses its message, so a new evolution code needs
// its own row to be reported in its own words.
constexpr Row kRows[] = {
    {"evolve.invalid_request", 2, "validation_failed"},
    {"evolve.dry_run_required", 2, "validation_failed"},
    {"evolve.approval_required", 2, "validation_failed"},
    {"evolve.candidate_invalid", 2, "validation_failed"},
    {"evolve.store_busy", 4, "lock_held"},
    {"evolve.slot_conflict", 4, "lock_held"},
    {"evolve.base_unresolved", 5, "not_found"},
    {"evolve.session_not_found", 5, "not_found"},
    {"evolve.candidate_not_found", 5, "not_found"},
    {"evolve.plan_stale", 6, "conflict"},
    {"evolve.base_changed", 6, "conflict"},
    {"evolve.apply_refused", 6, "conflict"},
    {"evolve.apply_conflict", 6, "conflict"},
    {"evolve.not_owner", 7, "security_violation"},
    {"evolve.scope_denied", 7, "security_violation"},
    {"evolve.redaction_failed", 7, "security_violation"},
    {"evolve.candidate_refused", 7, "security_violation"},
    // Corrupt records conflict with what the store pins, but no retry or
    // new draft settles them: the general failure exit.
    {"store.corrupt", 1, "conflict"},
    {"evolve.read_failed", 1, "unknown"},
};

}  // namespace

Error ImproveError(const Error& err) {
  if (errors::Is(err, errors::ErrCanceled()) || errors::Is(err, errors::ErrDeadlineExceeded()))
    return skilltransition::NewVendraError(
        1, "unknown",
        Error::New("evolve.read_failed: the run was cancelled; nothing was reported"));
  const std::string code = skillevolve::CodeOf(err);
  // With evolve.slot_conflict, for instance, the scan stops at its row and returns exit 4 with
  // lock_held around err.
  for (const Row& row : kRows)
    if (!code.empty() && code == row.Code)
      return skilltransition::NewVendraError(row.Exit, std::string(row.JSONCode), err);
  return skilltransition::NewVendraError(1, "unknown",
                                         Error::New("evolve.read_failed: unexpected failure"));
}

}  // namespace zv::skillevolution
