// The homes and stores an install's hand-over from older layouts asks for:
// the legacy product's skills a successor kit replaces, and a project's
// runtime folder nested the way older releases installed it. Each is a
// slot, so a test points it at its own folders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/framework/installreport.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::framework {

// The homes the legacy preflight asks for.
struct LegacyPreflightServices {
  std::function<Result<std::string>(bool global, const std::string& project)> skills_root;
  std::function<Result<std::string>()> user_home;
  std::function<Result<std::string>()> product_home;
};

// The services the move off a nested layout uses.
struct LegacyLayoutServices {
  // Snapshots a folder under a label; returns the snapshot id.
  std::function<Result<std::string>(const ctx::Context&, const std::string& dir,
                                    const std::string& label)>
      snapshot;
  std::function<bool(const std::string& path)> in_restore_scope;
  std::function<Result<std::string>(const std::string& id)> data_dir;
};

// How the native index pair is written; the default is an atomic write.
using NativeIndexWrite =
    std::function<Error(const std::string& path, const std::string& data, uint32_t mode)>;

// A runtime's project folder in the nested layout of older releases,
// prepared for the move off it: snapshotted, its records collected. The
// install adopts the records inside its transaction and retires the old
// files once it committed.
class NestedLayoutMove {
 public:
  virtual ~NestedLayoutMove() = default;
  // The snapshot taken of the old folder; "" when none.
  virtual const std::string& SnapshotID() const = 0;
  // The lifecycle folder whose index the carried records join.
  virtual const std::string& LifecycleDir() const = 0;
  // Adds the carried records to that folder's index pair through write.
  virtual Error Adopt(const NativeIndexWrite& write) const = 0;
  // Removes the old files that provably are the install's and unchanged;
  // never fails. Returns the warnings and the report.
  virtual std::pair<std::vector<std::string>, CodexLegacyMigrationReport> Retire() const = 0;
};

// "init --fresh: the legacy layout must be migrated first": a fresh reset
// found a layout of older releases; the caller migrates with a forced
// install first.
const Error& ErrFreshLegacyLayoutFirst();

}  // namespace zv::framework
