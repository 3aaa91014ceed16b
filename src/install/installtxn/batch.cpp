#include "install/installtxn/batch.h"

#include <fmt/format.h>

#include <unistd.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/util.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"

namespace zv::installtxn {

void CleanupAtomicInstallTransactions(std::vector<AtomicInstallUnit>& units) {
  for (AtomicInstallUnit& u : units) {
    if (!u.tx) continue;
    u.tx->Cleanup();
    u.tx.reset();
  }
}

Error RollbackAtomicInstallUnits(std::vector<AtomicInstallUnit>& units, Error cause) {
  std::vector<Error> errs = {std::move(cause)};
  for (size_t i = units.size(); i-- > 0;) {
    AtomicInstallUnit& u = units[i];
    if (!u.tx) continue;
    if (Error e = RollbackWithRecovery(u.tx.get())) {
      errs.push_back(Errorf("restore {}/{}: {}", u.kit, u.target, e));
    }
  }
  return backups::JoinErrors(std::move(errs));
}

namespace {

// Names the batch's commit record in every transaction's journal, then
// writes it durably. Empty when no unit has a transaction.
Result<std::string> WriteBatchCommitRecord(std::vector<AtomicInstallUnit>& units) {
  EmitTransaction* first = nullptr;
  for (const AtomicInstallUnit& u : units) {
    if (u.tx && first == nullptr) first = u.tx.get();
  }
  if (first == nullptr) return std::string();
  const std::string dir = EmitBatchesDir(first->HomeDir());
  if (Error e = fsutil::MkdirAll(dir, 0700)) return Errorf("commit atomic install batch: {}", e);
  Result<uint64_t> r = backups::RandomU64();
  if (!r.ok()) return Errorf("commit atomic install batch: {}", r.error());
  const std::string record =
      pathx::Join({dir, fmt::format("batch-{}.committed", *r % 10000000000000ULL)});
  for (size_t i = 0; i < units.size(); ++i) {
    if (!units[i].tx) continue;
    if (Error e = units[i].tx->SetBatchCommitRecord(record)) {
      return Errorf("commit atomic install {}: {}", i, e);
    }
  }
  Error e = fault::Hit("installtxn.batch.commit-record");
  if (!e) e = fsutil::WriteFileAtomicDurable(record, "committed\n", 0600);
  if (e) return Errorf("commit atomic install batch: {}", e);
  return record;
}

Result<std::vector<AtomicInstallReport>> Run(std::vector<AtomicInstallUnit>& units,
                                             std::string* record_out) {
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
      return RollbackAtomicInstallUnits(
          units, Errorf("atomic install {}/{}: {}", u.kit, u.target, r.error()));
    }
    AtomicInstallReport report = std::move(r).value();
    if (u.tx) {
      if (Error e = u.tx->CaptureAtomicPostimages(report.postimages)) {
        return RollbackAtomicInstallUnits(units,
                                          Errorf("capture atomic install {} postimages: {}", i, e));
      }
    }
    if (!report.receipt_recorded) {
      return RollbackAtomicInstallUnits(
          units, Error::New(fmt::format("atomic install {}/{}: destination receipt was not "
                                        "recorded: {}",
                                        u.kit, u.target, strutil::Join(report.warnings, "; "))));
    }
    reports.push_back(std::move(report));
  }

  for (size_t i = 0; i < units.size(); ++i) {
    if (!units[i].tx) continue;
    if (Error e = units[i].tx->Validate()) {
      return RollbackAtomicInstallUnits(units, Errorf("validate atomic install {}: {}", i, e));
    }
  }

  // The batch's commit point is one durable record that every transaction
  // names: before it exists a crash or a failure rolls every transaction
  // back; once it exists the batch stands, also when the process dies
  // before each transaction's own commit point (recovery then finishes those
  // as committed). A transaction whose own record then cannot be written is
  // a warning of its install, which stands.
  Result<std::string> record = WriteBatchCommitRecord(units);
  if (!record.ok()) return RollbackAtomicInstallUnits(units, record.error());
  *record_out = record.value();
  for (size_t i = 0; i < units.size(); ++i) {
    EmitTransaction* tx = units[i].tx.get();
    if (tx == nullptr) continue;
    if (Error e = tx->CommitValidated()) {
      reports[i].warnings.push_back(fmt::format(
          "atomic install {}/{}: the commit record could not be written ({}); the install stands",
          units[i].kit, units[i].target, e.Message()));
    }
  }

  for (AtomicInstallReport& r : reports) {
    if (!r.deferred_commit) continue;
    for (std::string& line : r.deferred_commit()) r.warnings.push_back(std::move(line));
  }
  return reports;
}

}  // namespace

Result<std::vector<AtomicInstallReport>> RunAtomicInstallUnits(
    std::vector<AtomicInstallUnit>& units) {
  std::string record;
  Result<std::vector<AtomicInstallReport>> r = Run(units, &record);
  CleanupAtomicInstallTransactions(units);
  // Only the journals read the record; with them gone it is not needed.
  if (!record.empty()) (void)::unlink(record.c_str());
  return r;
}

}  // namespace zv::installtxn
