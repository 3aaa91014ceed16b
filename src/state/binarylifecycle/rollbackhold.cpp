/*
 * Reports whether a rollback holds back releases of major 3 or later, lifts that hold, and advises
 * a checkpoint before a major upgrade. The rollback journal is the shared state: its presence
 * means the hold is active, and it carries the registry pin that is undone before the hold is
 * cleared. The hold query and the advice look things up through a replaceable pair of hooks, while
 * the two release functions read the journal directly.
 */
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/backups/checkpoint.h"
#include "state/backups/rollback_journal.h"
#include "state/config/config.h"

namespace zv::binarylifecycle {

namespace {

std::string WithoutV(std::string_view v) {
  v = strutil::TrimSpace(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::pair<bool, Error> DefaultHoldActive() {
  auto j = backups::ReadRollbackJournal();
  if (!j.ok()) return {false, j.error()};
  return {j->has_value(), Error()};
}

std::pair<bool, Error> DefaultMajorCheckpointExists(const std::string& version) {
  auto layout = backups::DetectStateLayout();
  if (!layout.ok()) return {false, layout.error()};
  auto list = backups::ListCheckpoints();
  if (!list.ok()) return {false, list.error()};
  const std::string want = WithoutV(version);
  for (const backups::CheckpointManifest& m : *list) {
    // A checkpoint marked pre-rollback does not count, nor does one of another state layout. The
    // version must match in full apart from the leading v: "v2.4.0" matches "2.4.0" but not
    // "2.4.1".
    if (m.Purpose == "pre-rollback") continue;
    if (m.Restoration.Layout != *layout) continue;
    const std::string v = !m.Restoration.CLIVersion.empty() ? m.Restoration.CLIVersion
                                                            : m.Provenance.CLIVersion;
    if (WithoutV(v) == want) return {true, Error()};
  }
  return {false, Error()};
}

}  // namespace

const Error& ErrRollbackChanged() {
  static const Error e = Error::Sentinel("the v2 rollback changed while updating");
  return e;
}

// The reference is writable and the object is shared by the whole process, so assigning to it
// changes later hold queries and upgrade advice.
RollbackHooks& RollbackHooksSlot() {
  static RollbackHooks h{DefaultHoldActive, DefaultMajorCheckpointExists};
  return h;
}

int ReleaseMajor(const std::string& version) {
  const std::string v(strutil::TrimSpace(version));
  if (!versioncmp::IsValid(v)) return -1;
  std::string c = versioncmp::Canonical(v).substr(1);
  const size_t dot = c.find_first_of(".-+");
  const std::string major = c.substr(0, dot);
  // Nine digits at most keep std::stoi within a 32-bit int. "v3.1.0" becomes "3.1.0", is cut at
  // the first dot and gives 3.
  if (major.empty() || major.size() > 9 || major.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(major);
}

bool HeldByRollback(const std::string& version) {
  if (ReleaseMajor(version) < 3) return false;
  // A journal that cannot be read counts as no hold.
  auto [held, err] = RollbackHooksSlot().rollbackHoldActive();
  return held && !err;
}

Error ReleaseRollbackPin(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(auto journal, backups::ReadRollbackJournal());
  if (!journal || !journal->UpdatePin) return {};
  ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(home));
  const backups::RollbackUpdatePin pin = *journal->UpdatePin;
  auto r = config::MutateConfig(path, [&](config::Config& c) -> Error {
    // The registry goes back only if it still equals the pinned one, so a value set since then
    // survives.
    if (c.Updates.RegistryURL == pin.RegistryURL) c.Updates.RegistryURL = pin.PreviousRegistryURL;
    return {};
  });
  return r.ok() ? Error() : r.error();
}

Error ReleaseRollbackHold(const std::string& home, const std::string& checkpoint_id) {
  ZV_ASSIGN_OR_RETURN(auto journal, backups::ReadRollbackJournal());
  if (!journal) return {};
  // An empty checkpoint_id accepts whichever rollback the journal records, but one still in
  // progress is refused either way.
  if (journal->Status == "in_progress" ||
      (!checkpoint_id.empty() && checkpoint_id != journal->CheckpointID))
    return Errorf("{}: checkpoint {} is {}", ErrRollbackChanged(), journal->CheckpointID,
                  journal->Status);
  // The pin is read from the journal, so it is undone first; a failure here returns with the hold
  // still in place.
  ZV_TRY_STATUS(ReleaseRollbackPin(home));
  return backups::ClearRollbackHold();
}

std::string MajorUpgradeAdvice(const std::string& running, const std::string& found) {
  const int from = ReleaseMajor(running), to = ReleaseMajor(found);
  // An invalid found version gives -1 and ends here too, since from is at least 0 by then. A
  // failed checkpoint lookup below still yields the advice.
  if (from < 0 || from >= to) return {};
  auto [exists, err] = RollbackHooksSlot().majorCheckpointExists(running);
  if (exists && !err) return {};
  return fmt::format(
      "v{} to v{} is a major upgrade: capture this state first with `zv backups checkpoint`, so "
      "`zv backups restore <id>` can return to it (`zv backups list` shows the id)",
      from, to);
}

}  // namespace zv::binarylifecycle
