// The homes and stores an install's hand-over from older layouts asks for:
// the legacy product's skills a successor kit replaces, and a project's
// runtime folder nested the way older releases installed it. Each is a
// slot, so a test points it at its own folders.
#pragma once

#include <functional>
#include <string>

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

}  // namespace zv::framework
