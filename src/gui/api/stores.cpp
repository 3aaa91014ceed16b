/*
 * Resolves a fixed table of local stores to paths derived from a home, reports which ones are
 * present, and opens the nearest existing folder for a chosen one. Listing and revealing share the
 * same table and the same resolving step, so an id that one shows is accepted by the other. The
 * walk up the folders is a free function that keeps no state. The context for the revealer can
 * change while the object is in use, so it is read and written under the mutex.
 */
#include "gui/api/stores.h"

#include <mutex>

#include "base/pathx/pathx.h"
#include "insight/analyticsstore/store.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"
#include "state/contentstore/contentstore.h"
#include "state/operationalstore/store.h"
#include "state/planstore/planstore.h"

namespace zv::api {
namespace {

// Resolve is a plain function pointer that gets the home on each call, so the table can be
// constant and shared by objects with different homes.
struct StoreRow {
  const char* ID;
  const char* Label;
  bool IsDir;
  Result<std::string> (*Resolve)(const std::string& home);
};

// Row order is the order of the listing, and ID is the text a reveal must match. IsDir decides
// where the walk starts: at the path itself for a folder store, at its parent for a file store.
const StoreRow kStores[] = {
    {"analytics", "Analytics", false, &analyticsstore::StorePath},
    {"plans", "Plans", false, &planstore::StorePath},
    {"content", "Content", true, &contentstore::StoreDir},
    {"operational", "Operational", false, &operationalstore::StorePath},
};

const StoreRow* FindStore(const std::string& id) {
  for (const StoreRow& row : kStores) {
    if (id == row.ID) return &row;
  }
  return nullptr;
}

Result<std::string> ResolveStore(const StoreRow& row, const std::string& home) {
  Result<std::string> path = row.Resolve(home);
  if (!path.ok()) return Errorf("stores: resolve {}: {}", row.ID, path.error());
  return path;
}

// A failed stat counts as "not a folder", so the walk moves up instead of failing.
bool IsFolder(const std::string& path) {
  Result<fsutil::FileInfo> info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

}  // namespace

std::optional<std::string> RevealTarget(const std::string& path, bool is_dir,
                                        const std::string& home) {
  std::string current = is_dir ? pathx::Clean(path) : pathx::Dir(path);
  std::string boundary;
  if (!home.empty()) {
    boundary = pathx::Clean(home);
  } else {
    // Without a home the walk stays near the store: two levels above a
    // folder store, three above a file store.
    boundary = pathx::Dir(pathx::Dir(path));
    // For the file /x/a/b/s.db the boundary becomes /x; for the folder store /x/a/b two steps
    // already give /x.
    if (!is_dir) boundary = pathx::Dir(boundary);
  }
  while (true) {
    // The folder is tested before the boundary, so the boundary itself can still be the answer.
    // With home /h and store /h/d/s.db the walk tries /h/d, then /h, then gives up. The parent ==
    // current test ends the loop at the root when the boundary is not an ancestor.
    if (IsFolder(current)) return current;
    const std::string parent = pathx::Dir(current);
    if (current == boundary || parent == current) return std::nullopt;
    current = parent;
  }
}

Stores::Stores(std::string home, ctx::Context app_ctx, StoreRevealer revealer)
    : home_(std::move(home)), appCtx_(std::move(app_ctx)), revealer_(std::move(revealer)) {}

void Stores::SetContext(ctx::Context app_ctx) {
  std::lock_guard lock(mu_);
  appCtx_ = std::move(app_ctx);
}

Result<std::vector<StoreEntry>> Stores::List() const {
  std::vector<StoreEntry> out;
  for (const StoreRow& row : kStores) {
    // One store that cannot be resolved fails the whole listing, whereas a failed look at a
    // resolved path just marks that row as absent.
    ZV_ASSIGN_OR_RETURN(std::string path, ResolveStore(row, home_));
    Result<std::optional<fsutil::FileInfo>> look = fsutil::LstatIfPresent(path);
    // A path that cannot even be looked at is not there for the page.
    const bool exists = look.ok() && look->has_value();
    out.push_back(StoreEntry{row.ID, row.Label, path, row.IsDir, exists});
  }
  return out;
}

Result<bool> Stores::Reveal(const std::string& id) const {
  const StoreRow* row = FindStore(id);
  // The id is checked before the revealer, so an unknown id is an error even where nothing can be
  // opened.
  if (row == nullptr) return Error::New("stores: unknown store id");
  if (!revealer_) return false;
  ZV_ASSIGN_OR_RETURN(std::string path, ResolveStore(*row, home_));
  std::optional<std::string> dir = RevealTarget(path, row->IsDir, home_);
  if (!dir) return false;
  // The context is copied under the lock and the revealer runs after its release, so a slow opener
  // does not hold up SetContext.
  const ctx::Context c = [&] {
    std::lock_guard lock(mu_);
    return appCtx_;
  }();
  if (Error err = revealer_(c, *dir); !err.ok()) return err;
  return true;
}

std::shared_ptr<BoundObject> NewStoresAPI(std::shared_ptr<Stores> stores) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "StoresAPI";
  // Both lambdas hold the shared pointer, which keeps the Stores alive for as long as the bound
  // methods exist.
  obj->Methods["ListStores"] = [stores](const json::Array&) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::vector<StoreEntry> rows, stores->List());
    json::Array out;
    for (const StoreEntry& e : rows) {
      out.emplace_back(json::Object{{"id", e.ID},
                                    {"label", e.Label},
                                    {"path", e.Path},
                                    {"isDir", e.IsDir},
                                    {"exists", e.Exists}});
    }
    return json::Value(std::move(out));
  };
  obj->Methods["RevealStore"] = [stores](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(args, 0, "RevealStore"));
    ZV_ASSIGN_OR_RETURN(bool opened, stores->Reveal(id));
    return json::Value(opened);
  };
  return obj;
}

std::shared_ptr<BoundObject> NewStoresAPI(const std::string& home) {
  return NewStoresAPI(std::make_shared<Stores>(home, ctx::Context::Background(), nullptr));
}

Error OpenStoreDirectory(const ctx::Context& /*ctx*/, const std::string& dir) {
  // The opener is reaped (within its own bound) so a failure to start the
  // file manager reaches the page instead of vanishing.
  return procx::OpenBrowser(dir);
}

}  // namespace zv::api
