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

  // The commit point of a transaction is one durable record. When the first
  // one cannot be written nothing is committed and the whole batch is rolled
  // back. Once a transaction has committed the batch can no longer be undone
  // (the transactions overlap, so rolling back a later one would take back
  // the earlier installs too): the remaining ones are committed as well and
  // a failed record is reported as a warning of its install, which stands.
  bool any_committed = false;
  for (size_t i = 0; i < units.size(); ++i) {
    EmitTransaction* tx = units[i].tx.get();
    if (tx == nullptr) continue;
    Error e = tx->commitValidated();
    if (e && !any_committed && !tx->committed()) {
      return rollbackAtomicInstallUnits(units, Errorf("commit atomic install {}: {}", i, e));
    }
    if (e) {
      reports[i].warnings.push_back(fmt::format(
          "atomic install {}/{}: the commit record could not be written ({}); the install stands",
          units[i].kit, units[i].target, e.Message()));
    }
    any_committed = true;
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
