// StoresAPI: where the home keeps its four local data stores (the analytics
// index, the plans index, the content-search shards, the operational
// database), whether each exists, and a way to show a store's folder in the
// file manager.
//
// Listing never creates anything. A reveal opens the nearest folder that
// exists on the way up from the store, but never one above the home (or,
// without a home, above the store's own neighbourhood), so a fresh home
// shows the home itself, and a missing home opens nothing. The dashboard
// server builds the object without a revealer: every reveal then answers
// false. The revealer runs under the window's context once the window has
// started, the launch's before that.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "gui/api/dispatch.h"

namespace zv::api {

// Opens a folder for the user.
using StoreRevealer = std::function<Error(const ctx::Context& ctx, const std::string& dir)>;

struct StoreEntry {
  std::string ID;
  std::string Label;
  std::string Path;
  bool IsDir = false;
  bool Exists = false;
};

class Stores {
 public:
  Stores(std::string home, ctx::Context app_ctx, StoreRevealer revealer);

  // The catalogue in its fixed order; "stores: resolve <id>: ..." on a path
  // that cannot be resolved.
  Result<std::vector<StoreEntry>> List() const;
  // Whether a folder was opened; "stores: unknown store id" for an id that
  // is not in the catalogue (ids match exactly).
  Result<bool> Reveal(const std::string& id) const;
  // From window start-up on, the revealer runs under the window's context.
  void SetContext(ctx::Context app_ctx);

 private:
  std::string home_;
  mutable std::mutex mu_;
  ctx::Context appCtx_;
  StoreRevealer revealer_;
};

// The folder a reveal of path opens: the nearest existing folder walking up
// from the path (a folder store) or its parent (a file store), stopping at
// boundary or at the root; none when nothing qualifies.
std::optional<std::string> RevealTarget(const std::string& path, bool is_dir,
                                        const std::string& home);

// The bound object over a Stores.
std::shared_ptr<BoundObject> NewStoresAPI(std::shared_ptr<Stores> stores);
// The dashboard server's form: no revealer, the background context.
std::shared_ptr<BoundObject> NewStoresAPI(const std::string& home);

// The desktop's revealer: the folder goes to the desktop's opener.
Error OpenStoreDirectory(const ctx::Context& ctx, const std::string& dir);

}  // namespace zv::api
