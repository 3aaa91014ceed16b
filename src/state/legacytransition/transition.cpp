/*
 * Puts the migration engine's prepared directory transition behind the interface an install
 * drives, and lets the preparer be swapped. Prepare calls go to the installed preparer, or to the
 * engine when none is set; the object returned then forwards each lifecycle step to the engine
 * unchanged. The pending and settle functions bypass that object and work from the home folder
 * alone, so they can pick up a transition left by an earlier process.
 */
#include "state/legacytransition/transition.h"

#include <mutex>

#include "state/migrate/legacyjournal.h"
#include "state/migrate/legacyprepared.h"
#include "state/migrate/legacyrecover.h"
#include "state/migrate/legacyreceipts.h"
#include "state/migrate/paths.h"

namespace zv::legacytransition {

namespace {

// The engine's transition behind the interface the install drives.
class DirectoryTransition : public PreparedLegacyTransition {
 public:
  explicit DirectoryTransition(std::unique_ptr<migrate::PreparedLegacyDirectoryTransition> t)
      : t_(std::move(t)) {}
  const Plan& plan() const override { return t_->Plan(); }
  Error Quarantine(const ctx::Context& ctx) override { return t_->Quarantine(ctx); }
  Error MarkInstalling() override { return t_->MarkInstalling(); }
  Error MarkInstalled() override { return t_->MarkInstalled(); }
  Error Commit(const ctx::Context& ctx) override { return t_->Commit(ctx); }
  Error Rollback(const ctx::Context& ctx) override { return t_->Rollback(ctx); }

 private:
  std::unique_ptr<migrate::PreparedLegacyDirectoryTransition> t_;
};

Result<std::shared_ptr<PreparedLegacyTransition>> PrepareWithEngine(const ctx::Context& ctx,
                                                                    const PrepareRequest& req) {
  auto t = migrate::PrepareLegacyDirectoryTransition(ctx, req.discovery, req.home, "",
                                                     req.kitFamily, req.replacementRoots,
                                                     req.forced);
  if (!t.ok()) return t.error();
  // An engine result holding no transition becomes a successful null pointer. Wrapping it instead
  // would give callers a non-null object whose first call dereferences null.
  if (!*t) return std::shared_ptr<PreparedLegacyTransition>();
  return std::shared_ptr<PreparedLegacyTransition>(
      std::make_shared<DirectoryTransition>(std::move(t).value()));
}

std::mutex g_mu;
// Holds the replacement preparer, empty until one is set. Callers must hold g_mu, since the
// reference gives direct access to shared state.
Preparer& Slot() {
  static Preparer p;
  return p;
}

}  // namespace

const Error& ErrReplacementRootNotOwned() { return migrate::ErrReplacementRootNotOwned(); }

const Error& ErrUnresolvedConflict() { return migrate::ErrUnresolvedConflict(); }

Result<std::shared_ptr<PreparedLegacyTransition>> PrepareLegacyDirectoryTransition(
    const ctx::Context& ctx, const PrepareRequest& req) {
  Preparer p;
  {
    // The preparer is copied under the lock and run after it is released, so a slow preparation
    // blocks no one and a preparer may itself call the setter without deadlocking.
    std::lock_guard<std::mutex> l(g_mu);
    p = Slot();
  }
  if (!p) return PrepareWithEngine(ctx, req);
  return p(ctx, req);
}

Preparer SetLegacyTransitionPreparer(Preparer p) {
  std::lock_guard<std::mutex> l(g_mu);
  // A moved-from std::function has an unspecified state, so the slot is assigned again before the
  // lock is dropped.
  Preparer old = std::move(Slot());
  Slot() = std::move(p);
  return old;
}

Result<std::string> PendingLegacyTransitionID(const std::string& home) {
  auto found = migrate::FindPendingLegacyTransition(home);
  if (!found.ok()) return found.error();
  return found->Found ? found->Journal.PlanID : std::string();
}

Result<std::vector<std::string>> SettlePendingLegacyTransitionLocked(const std::string& home) {
  migrate::LegacyRollbackOutcome out = migrate::RollbackLatestLegacyTransitionLocked(home);
  // On failure the error is returned alone; notes reach the caller only on success.
  if (out.Err) return out.Err;
  return out.Notes;
}

}  // namespace zv::legacytransition
