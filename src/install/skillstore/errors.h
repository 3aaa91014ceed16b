// The coded error of the skill store and its fixed error values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace zv::skillstore {

inline constexpr std::string_view kCodeLinkRefused = "target.link_refused";
inline constexpr std::string_view kCodeModified = "ownership.modified";
inline constexpr std::string_view kCodeUnownedPath = "ownership.unowned_path";
inline constexpr std::string_view kCodeCorrupt = "store.corrupt";
inline constexpr std::string_view kCodeDigestMismatch = "store.digest_mismatch";
inline constexpr std::string_view kCodeModeAssumed = "store.mode_assumed";
inline constexpr std::string_view kCodeUnsupportedVersion = "schema.unsupported_version";
inline constexpr std::string_view kCodeGenerationConflict = "lock.generation_conflict";
inline constexpr std::string_view kCodePathTooLong = "target.path_too_long";
inline constexpr std::string_view kCodeCaseCollision = "tree.case_collision";
inline constexpr std::string_view kCodeRecoveryRequired = "journal.recovery_required";

// The record behind every coded store failure (errors::As<Error>).
struct Error {
  std::string Code;
  std::string Path;  // a path, digest or transaction id; may be empty
  std::string Detail;
  // `code: "path": detail`, or "code: detail" without a path.
  std::string Message() const;
};

zv::Error NewError(std::string_view code, std::string path, std::string detail);
// Like NewError, keeping cause in the chain.
zv::Error WrapError(std::string_view code, std::string path, zv::Error cause, std::string detail);
// Whether the first store Error in the chain has this code.
bool HasCode(const zv::Error& err, std::string_view code);
// The code of the first store Error in the chain, or "".
std::string CodeOf(const zv::Error& err);

// "skillstore: invalid journal": every journal validation failure wraps it.
const zv::Error& ErrInvalidJournal();
// "skillstore: the kit lifecycle lock is not held".
const zv::Error& ErrLockNotHeld();
// The store is switched off for the operation's scope.
const zv::Error& ErrStoreDisabled();
// "skillstore: journal installed but not flushed": the new journal replaced
// the old one, only the directory flush failed.
const zv::Error& ErrJournalNotFlushed();
// "complete store entry appeared after plan": a lost publishing race.
const zv::Error& ErrEntryAppeared();

// "skillstore: invalid journal: <detail>", wrapping ErrInvalidJournal.
zv::Error InvalidJournal(std::string detail);
// "journal.recovery_required" for the transaction id; the paths follow the
// detail after ": " when there are any.
// Formerly `recoveryRequired`.
zv::Error RecoveryRequiredError(std::string txid, const std::vector<std::string>& paths,
                           std::string detail, zv::Error cause = {});

// One error whose message is the messages one per line; no errors give none.
zv::Error JoinErrors(std::vector<zv::Error> errs);

}  // namespace zv::skillstore
