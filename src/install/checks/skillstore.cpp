/*
 * Two doctor checks turn the skill store's state files into a status, evidence text and structured
 * details. Each Run resets its result, resolves a home through its own hook or a default, and ends
 * as a skip when that fails. Otherwise it sorts what it finds into serious and lesser lines, and
 * the status follows from which lists are non-empty. Problems travel in the result; the returned
 * Error stays empty.
 */
#include "install/checks/skillstore.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "install/skillstore/journal.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/recover.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"
#include "state/backups/rollback_journal.h"

namespace zv::checks {

namespace {

// The section of the runbook on an upgrade that did not finish.
constexpr const char* kUpgradeRunbook = "docs/skill-store-recovery.md#a-store-upgrade-did-not-finish";

constexpr const char* kJournalsClosing =
    "the next mutating zv command (for example zv kit refresh) recovers an open or committed "
    "journal, and the installed skills may be uncommitted until then; a journal of a command "
    "still running clears when it finishes";

// Shown only when no scope is committed and nothing failed, because a failed read leaves it
// unknown whether the home is legacy.
constexpr const char* kLegacyLine =
    "legacy kit installs; opt in to the skill store with `zv update --ssot --dry-run`, then `zv "
    "update --ssot`";

Result<std::string> DefaultHome() {
  const std::string home = env::ProductHome();
  if (home.empty()) return Error::New("neither ZOLVANE_HOME nor HOME is set");
  return home;
}

json::Value Strings(const std::vector<std::string>& items) {
  return json::Value(json::Array(items.begin(), items.end()));
}

// Empty operation, state and paths are left out, so a reader of the details must treat a missing
// key as empty; txid and recovery_required are present in each record.
json::Value JournalRecord(const skillstore::JournalStatus& j) {
  json::Object o;
  o.Set("txid", j.TxID);
  if (!j.Operation.empty()) o.Set("operation", j.Operation);
  if (!j.State.empty()) o.Set("state", j.State);
  o.Set("recovery_required", j.RecoveryRequired);
  if (j.Err) o.Set("invalid", j.Err.Message());
  if (!j.Paths.empty()) o.Set("paths", Strings(j.Paths));
  return json::Value(std::move(o));
}

bool IsDirectory(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

// A missing journal is a normal answer, an ok result holding an empty optional; other read
// failures and undecodable content are errors. Callers must therefore test ok() before
// has_value().
Result<std::optional<backups::RollbackJournal>> ReadRollback(const std::string& home) {
  auto data = fsutil::ReadFile(backups::RollbackJournalPath(home));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return std::optional<backups::RollbackJournal>();
    return data.error();
  }
  auto j = backups::DecodeRollbackJournal(*data);
  if (!j.ok()) return j.error();
  return std::optional<backups::RollbackJournal>(std::move(*j));
}

}  // namespace

std::string UpgradeStartText(const std::string& rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  if (!t.ok()) return rfc3339;
  const std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm local = timefmt::CalendarLocal(secs);
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer, whose content is then undefined, so
  // the input is shown instead. On a machine set to UTC, 2025-05-04T09:30:00Z becomes "2025-05-04
  // 09:30 UTC".
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &local) == 0) return rfc3339;
  return buf;
}

Error SkillStoreJournalsCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  out.Name = Name();
  out.Status = doctor::kOK;
  auto home = Home ? Home() : DefaultHome();
  if (!home.ok()) {
    out.Status = doctor::kSkip;
    out.Evidence = "cannot resolve ZOLVANE_HOME: " + home.error().Message();
    return {};
  }
  auto journals = skillstore::OpenJournals(*home);
  if (!journals.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "cannot list skill store journals: " + journals.error().Message();
    return {};
  }
  json::Array records;
  std::vector<std::string> blocking, pending;
  for (const skillstore::JournalStatus& j : *journals) {
    // Recorded before sorting, so the details hold blocking and pending journals alike.
    records.push_back(JournalRecord(j));
    // The error is tested first: such a journal is described by its id and error alone, without
    // relying on the operation, state or paths.
    if (j.Err) {
      blocking.push_back(fmt::format("journal {} is unreadable, invalid or of an unknown version ({})",
                                     j.TxID, j.Err.Message()));
    } else if (j.RecoveryRequired) {
      blocking.push_back(fmt::format("{} journal {} is recovery-required: {}", j.Operation, j.TxID,
                                     strutil::Join(j.Paths, ", ")));
    } else if (j.Operation == "gc") {
      pending.push_back(fmt::format(
          "garbage collection {} is pending; the next skill store command finishes it", j.TxID));
    } else {
      pending.push_back(fmt::format("{} journal {} is {}", j.Operation, j.TxID, j.State));
    }
  }
  out.Details["journals"] = json::Value(std::move(records));
  // Past this return each journal has put a line in one of the two lists, so the status can no
  // longer be OK.
  if (journals->empty()) {
    out.Evidence = "no skill store journals";
    return {};
  }
  std::vector<std::string> lines;
  if (!blocking.empty()) {
    out.Status = doctor::kFail;
    lines = blocking;
    lines.push_back(fmt::format("recovery cannot finish these on its own; follow {}",
                                skillstore::kRecoveryRequiredRunbook));
  } else {
    out.Status = doctor::kWarn;
  }
  // Pending work is listed after blocking work, not instead of it. One invalid journal plus one
  // pending gc journal gives a failure with four lines: the invalid one, the runbook line, the gc
  // line and the closing line.
  if (!pending.empty()) {
    lines.insert(lines.end(), pending.begin(), pending.end());
    lines.push_back(kJournalsClosing);
  }
  out.Evidence = strutil::Join(lines, "\n");
  return {};
}

Error SSOTUpgradeCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  out.Name = Name();
  out.Status = doctor::kOK;
  auto resolved = Home ? Home() : skillstore::ModeHome();
  if (!resolved.ok()) {
    out.Status = doctor::kSkip;
    out.Evidence = "cannot resolve ZOLVANE_HOME: " + resolved.error().Message();
    return {};
  }
  const std::string home = *resolved;
  std::vector<std::string> failures, warnings, scopes;

  // An unreadable mode is a failure, while an absent one simply leaves scopes empty. Neither stops
  // the later reads.
  auto mode = skillstore::ReadMode(home);
  if (!mode.ok()) {
    failures.push_back(fmt::format(
        "the committed skill store mode cannot be read ({}); updates use legacy installs until it "
        "is restored from the pre-upgrade checkpoint or rolled back",
        mode.error().Message()));
  } else if (mode->has_value()) {
    for (const skillstore::ModeScope& s : (*mode)->Scopes) {
      scopes.push_back(s.Key());
      // Only project scopes have their folder looked up; an empty root is caught before Stat is
      // called.
      if (s.Scope == "project" && (s.Root.empty() || !IsDirectory(s.Root)))
        warnings.push_back(
            fmt::format("committed project {} no longer exists; its entry is unused", s.Root));
    }
  }

  bool pending = false;
  auto record = skillstore::ReadPendingUpgrade(home);
  if (!record.ok()) {
    failures.push_back(fmt::format(
        "the record of an unfinished SSOT upgrade cannot be read ({}); see {}",
        record.error().Message(), kUpgradeRunbook));
  } else if (record->has_value()) {
    // Stays false when the record cannot be read; the failure line reports that case.
    pending = true;
    warnings.push_back(fmt::format("an SSOT upgrade started {} with checkpoint {} did not finish",
                                   UpgradeStartText((*record)->StartedAt), (*record)->CheckpointID));
    out.FixCmd = "zv update --ssot --yes";
  }

  auto rollback = ReadRollback(home);
  if (rollback.ok() && rollback->has_value()) {
    const backups::RollbackJournal& j = **rollback;
    // Any other status is taken as a finished rollback.
    if (j.Status == "in_progress")
      warnings.push_back("a rollback to v2 is still in progress; finish it with `zv rollback --to v2`");
    else
      warnings.push_back("this home was rolled back to v2 with checkpoint " + j.CheckpointID +
                         "; updates stay off v3 and ignore the committed store mode until `zv "
                         "update --ssot`");
  }

  const std::string user_home = UserHome ? UserHome() : env::UserHome();
  if (!user_home.empty()) {
    const std::string stray = pathx::Join({user_home, ".zolvanes"});
    // Folder names are compared without case and after cleaning, so a home that is itself called
    // .zolvanes is not reported as a stray.
    if (IsDirectory(stray) && !fsutil::EqualFoldWindowsName(pathx::Clean(stray), pathx::Clean(home)))
      warnings.push_back(stray + " exists but is not an Zolvane home; nothing in it is read or "
                                 "merged (the home is " + home + ")");
  }

  out.Details["committed_scopes"] = Strings(scopes);
  out.Details["pending"] = json::Value(pending);
  if (!failures.empty()) out.Status = doctor::kFail;
  else if (!warnings.empty()) out.Status = doctor::kWarn;

  std::vector<std::string> lines = failures;
  lines.insert(lines.end(), warnings.begin(), warnings.end());
  // The closing line does not change the status: a home with no mode, upgrade, rollback or stray
  // folder is OK and shows only the legacy line.
  if (!scopes.empty()) lines.push_back("skill store mode committed for: " + strutil::Join(scopes, ", "));
  else if (failures.empty()) lines.push_back(kLegacyLine);
  out.Evidence = strutil::Join(lines, "\n");
  return {};
}

}  // namespace zv::checks
