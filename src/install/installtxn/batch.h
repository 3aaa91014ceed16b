// Several installs as one unit: each install gets its own emit transaction,
// every transaction is opened before the first install runs, the installs
// run one after another, and the transactions are validated and committed
// only once the last install succeeded. A failure anywhere rolls every
// transaction back, last first, so the runtime files are as they were before
// the batch began.
//
// The engine knows nothing of kits: each unit brings a function that opens
// its transaction and one that runs its install (the kit commands fill them
// with the install run). The transactions' journals live under the home, so
// a process that dies in the middle of a batch leaves transactions that the
// next taker of the kit lifecycle lock rolls back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/installtxn/emittxn.h"

namespace zv::installtxn {

// What one install of a batch reported.
struct AtomicInstallReport {
  // The exact-file post-images the install's own transaction ended with.
  std::vector<FileImage> postimages;
  bool receipt_recorded = false;
  std::vector<std::string> warnings;
  // Work the install left for after the whole batch committed; it returns
  // warning lines. May be empty.
  std::function<std::vector<std::string>()> deferred_commit;
};

struct AtomicInstallUnit {
  std::string kit;
  std::string target;
  std::function<Result<std::unique_ptr<EmitTransaction>>()> begin;
  std::function<Result<AtomicInstallReport>()> run;
  std::unique_ptr<EmitTransaction> tx;  // open while the batch runs
};

// Opens every unit's transaction, runs every install, then validates and
// commits all transactions and runs the deferred commits, whose lines join
// that unit's warnings. Returns one report per unit, in order. Every
// transaction is cleaned up before it returns.
Result<std::vector<AtomicInstallReport>> RunAtomicInstallUnits(
    std::vector<AtomicInstallUnit>& units);

// Rolls back every open transaction from the last unit to the first. The
// error joins cause and each "restore <kit>/<target>: ..." failure.
Error RollbackAtomicInstallUnits(std::vector<AtomicInstallUnit>& units, Error cause);

// Cleans up and drops every open transaction.
void CleanupAtomicInstallTransactions(std::vector<AtomicInstallUnit>& units);

}  // namespace zv::installtxn
