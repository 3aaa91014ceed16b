#include "runtime/installtxn/batch.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "runtime/backups/util.h"

namespace zv::installtxn {

void cleanupAtomicInstallTransactions(std::vector<AtomicInstallUnit>& units) {
  for (AtomicInstallUnit& u : units) {
    if (!u.tx) continue;
    u.tx->Cleanup();
    u.tx.reset();
  }
}

Error rollbackAtomicInstallUnits(std::vector<AtomicInstallUnit>& units, Error cause) {
  std::vector<Error> errs = {std::move(cause)};
  for (size_t i = units.size(); i-- > 0;) {
    AtomicInstallUnit& u = units[i];
    if (!u.tx) continue;
    if (Error e = rollbackWithRecovery(u.tx.get())) {
      errs.push_back(Errorf("restore {}/{}: {}", u.kit, u.target, e));
    }
  }
  return backups::JoinErrors(std::move(errs));
}

namespace {

Result<std::vector<AtomicInstallReport>> Run(std::vector<AtomicInstallUnit>& units) {
  // Journals first: every capture holds the state from before the batch.
  for (size_t i = 0; i < units.size(); ++i) {
    Result<std::unique_ptr<EmitTransaction>> tx =
        units[i].begin ? units[i].begin() : Result<std::unique_ptr<EmitTransaction>>(nullptr);
    if (!tx.ok()) return Errorf("atomic install journal {}: {}", i, tx.error());
    units[i].tx = std::move(tx).value();
  }

  std::vector<AtomicInstallReport> reports;
  reports.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    AtomicInstallUnit& u = units[i];
    Result<AtomicInstallReport> r = u.run();
    if (!r.ok()) {
      return rollbackAtomicInstallUnits(
          units, Errorf("atomic install {}/{}: {}", u.kit, u.target, r.error()));
    }
    AtomicInstallReport report = std::move(r).value();
    if (u.tx) {
      if (Error e = u.tx->CaptureAtomicPostimages(report.postimages)) {
        return rollbackAtomicInstallUnits(units,
                                          Errorf("capture atomic install {} postimages: {}", i, e));
      }
    }
    if (!report.receipt_recorded) {
      return rollbackAtomicInstallUnits(
          units, Error::New(fmt::format("atomic install {}/{}: destination receipt was not "
                                        "recorded: {}",
                                        u.kit, u.target, strutil::Join(report.warnings, "; "))));
    }
    reports.push_back(std::move(report));
  }

  for (size_t i = 0; i < units.size(); ++i) {
    if (!units[i].tx) continue;
    if (Error e = units[i].tx->Validate()) {
      return rollbackAtomicInstallUnits(units, Errorf("validate atomic install {}: {}", i, e));
    }
  }

  // The commit point of a transaction is one durable record; when it cannot
  // be written that transaction and every later one are still open and are
  // rolled back, and the error names the installs that already stand.
  for (size_t i = 0; i < units.size(); ++i) {
    if (!units[i].tx) continue;
    if (Error e = units[i].tx->commitValidated()) {
      std::vector<std::string> standing;
      for (size_t j = 0; j < units.size(); ++j) {
        if (units[j].tx && units[j].tx->committed()) {
          standing.push_back(units[j].kit + "/" + units[j].target);
        }
      }
      Error cause = Errorf("commit atomic install {}: {}", i, e);
      if (!standing.empty()) {
        cause = backups::JoinErrors(
            {cause, Error::New(fmt::format("atomic install: already committed and kept: {}",
                                           strutil::Join(standing, ", ")))});
      }
      return rollbackAtomicInstallUnits(units, cause);
    }
  }

  for (AtomicInstallReport& r : reports) {
    if (!r.deferred_commit) continue;
    for (std::string& line : r.deferred_commit()) r.warnings.push_back(std::move(line));
  }
  return reports;
}

}  // namespace

Result<std::vector<AtomicInstallReport>> runAtomicInstallUnits(
    std::vector<AtomicInstallUnit>& units) {
  Result<std::vector<AtomicInstallReport>> r = Run(units);
  cleanupAtomicInstallTransactions(units);
  return r;
}

}  // namespace zv::installtxn
