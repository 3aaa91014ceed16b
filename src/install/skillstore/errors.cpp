/*
 * Builds and inspects the skill store's errors. Coded failures go through WrapError, which renders
 * the record's message and attaches both the record and its code; NewError and
 * RecoveryRequiredError only prepare arguments for it. CodeOf and HasCode find that record again
 * through errors::As. The fixed values are function-local statics, built on first use and handed
 * out by reference from then on.
 */
#include "install/skillstore/errors.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::skillstore {

std::string Error::Message() const {
  if (Path.empty()) return fmt::format("{}: {}", Code, Detail);
  return fmt::format("{}: {}: {}", Code, strutil::Quote(Path), Detail);
}

zv::Error WrapError(std::string_view code, std::string path, zv::Error cause, std::string detail) {
  Error rec{std::string(code), std::move(path), std::move(detail)};
  // Rendered here because rec is moved into the typed error below.
  std::string msg = rec.Message();
  std::vector<zv::Error> causes;
  // An empty cause is left out, so the chain holds only real errors.
  if (cause) causes.push_back(std::move(cause));
  return zv::Error::Typed<Error>(std::move(msg), std::move(rec), std::move(causes))
      .WithContractCode(std::string(code));
}

zv::Error NewError(std::string_view code, std::string path, std::string detail) {
  return WrapError(code, std::move(path), {}, std::move(detail));
}

std::string CodeOf(const zv::Error& err) {
  const Error* rec = errors::As<Error>(err);
  return rec ? rec->Code : "";
}

// Unlike comparing CodeOf with "", this is false when the chain has no store Error at all.
bool HasCode(const zv::Error& err, std::string_view code) {
  const Error* rec = errors::As<Error>(err);
  return rec && rec->Code == code;
}

const zv::Error& ErrInvalidJournal() {
  static const zv::Error e = zv::Error::Sentinel("skillstore: invalid journal");
  return e;
}

const zv::Error& ErrLockNotHeld() {
  static const zv::Error e = zv::Error::Sentinel("skillstore: the kit lifecycle lock is not held");
  return e;
}

const zv::Error& ErrStoreDisabled() {
  static const zv::Error e = zv::Error::Sentinel(
      "skillstore: the skill store is disabled (run `zv update --ssot`, or set "
      "ZOLVANE_SKILL_STORE=1 or `zv config prefs set features.skill_store true`)");
  return e;
}

const zv::Error& ErrJournalNotFlushed() {
  static const zv::Error e = zv::Error::Sentinel("skillstore: journal installed but not flushed");
  return e;
}

const zv::Error& ErrEntryAppeared() {
  static const zv::Error e = zv::Error::Sentinel("complete store entry appeared after plan");
  return e;
}

zv::Error InvalidJournal(std::string detail) {
  return Errorf("{}: {}", ErrInvalidJournal(), detail);
}

zv::Error RecoveryRequiredError(std::string txid, const std::vector<std::string>& paths,
                           std::string detail, zv::Error cause) {
  // Detail "x" with paths a and b becomes "x: a, b".
  if (!paths.empty()) detail += ": " + strutil::Join(paths, ", ");
  return WrapError(kCodeRecoveryRequired, std::move(txid), std::move(cause), std::move(detail));
}

// Empty errors are dropped first. A single survivor is returned as it is, keeping its own message
// and chain; only two or more get a new wrapping error.
zv::Error JoinErrors(std::vector<zv::Error> errs) {
  std::vector<zv::Error> kept;
  for (zv::Error& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  std::string msg;
  for (const zv::Error& e : kept) {
    if (!msg.empty()) msg += "\n";
    msg += e.Message();
  }
  return zv::Error::Wrapping(std::move(msg), std::move(kept));
}

}  // namespace zv::skillstore
