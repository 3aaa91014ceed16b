// The one failure type of the skill evolution engines.
//
// Every failure of evidence collection, session confirmation, the
// sanitizer and transcript reading reaches its caller as an Error with a
// stable dotted code ("evolve.<reason>" or "store.corrupt") and a detail
// sentence for people. Callers decide by the code alone (CodeOf), so the
// words may change while the codes stay. A detail never carries a local
// path: MakeError passes it through RemovePaths, the same remover the
// evidence sanitizer runs on excerpts, so an error printed to a terminal,
// a log or a shared report shows "<path>" where a folder of the user was.
// ErrKind names the failed system step of an error without its path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"

namespace zv::skillevolve {

inline constexpr std::string_view kCodeInvalidRequest = "evolve.invalid_request";
inline constexpr std::string_view kCodeScopeDenied = "evolve.scope_denied";
inline constexpr std::string_view kCodeSessionNotFound = "evolve.session_not_found";
inline constexpr std::string_view kCodeNotOwner = "evolve.not_owner";
inline constexpr std::string_view kCodeReadFailed = "evolve.read_failed";
inline constexpr std::string_view kCodeRedactionFailed = "evolve.redaction_failed";
inline constexpr std::string_view kCodeBaseUnresolved = "evolve.base_unresolved";
inline constexpr std::string_view kCodeBaseChanged = "evolve.base_changed";
inline constexpr std::string_view kCodeCandidateInvalid = "evolve.candidate_invalid";
inline constexpr std::string_view kCodeCandidateRefused = "evolve.candidate_refused";
inline constexpr std::string_view kCodeCandidateNotFound = "evolve.candidate_not_found";
inline constexpr std::string_view kCodeSlotConflict = "evolve.slot_conflict";
inline constexpr std::string_view kCodeStoreBusy = "evolve.store_busy";
inline constexpr std::string_view kCodeApplyConflict = "evolve.apply_conflict";
inline constexpr std::string_view kCodeApplyRefused = "evolve.apply_refused";
inline constexpr std::string_view kCodePlanStale = "evolve.plan_stale";
inline constexpr std::string_view kCodeApprovalRequired = "evolve.approval_required";
inline constexpr std::string_view kCodeStoreCorrupt = "store.corrupt";

// The record behind every coded failure.
struct EvolveError {
  std::string Code;
  std::string Detail;               // already free of local paths
  std::vector<std::string> Steps;   // remediation steps; none of ours has any

  // "<code>: <detail>".
  std::string Text() const { return Code + ": " + Detail; }
  // The code and the steps when there is a step; otherwise empty.
  std::pair<std::string, std::vector<std::string>> RemediationInfo() const;
};

// An Error with this code and detail; the detail's local paths become
// "<path>" first.
zv::Error MakeError(std::string_view code, std::string_view detail);
// The same with remediation steps, which the frame shows with the code as
// their reason; the engine itself makes none.
zv::Error MakeErrorWithSteps(std::string_view code, std::string_view detail, std::vector<std::string> steps);

// The code of the first evolution Error in the chain, or "".
std::string CodeOf(const zv::Error& err);
// The first evolution Error in the chain, or nullptr.
const EvolveError* ErrorOf(const zv::Error& err);

// The text of a failed system step for a detail: "<operation>: <cause>"
// without the path for a path error, else "I/O error".
std::string ErrKind(const zv::Error& err);

// The text with every absolute local path replaced by "<path>", and how
// many were replaced. A web address and a path below a root marker
// ("<project>/src") stay.
std::pair<std::string, int> RemovePaths(std::string_view text);

// A text of more than 64 characters as its first 63 and "…", so an id
// typed wrong does not fill a message.
std::string ShortenID(std::string_view id);
// %q: double quotes with backslash escapes.
std::string Q(std::string_view s);

}  // namespace zv::skillevolve
