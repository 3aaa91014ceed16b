/*
 * Turns a kit's export list into usable entries and settles, for each, its output name, the kit it
 * is read from and where it may be written. Reads and directory lookups try the kit itself first
 * and then its direct parent, one level up and no further. The path helpers work on text alone,
 * while the two chain helpers ask req.Source.
 */
#include "adapters/portablelayout/entries.h"

#include <dirent.h>

#include <fmt/format.h>

#include <cerrno>

#include "adapters/framework/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/errors.h"

namespace zv::portablelayout {

using strutil::Quote;

std::vector<EntryItem> EntryItems(const kitloader::Value& value) {
  std::vector<EntryItem> out;
  if (!value.is_list()) return out;
  for (const kitloader::Value& el : value.as_list()) {
    if (!el.is_map()) continue;
    // A "name" that is not text becomes empty and the entry stays, to be named from its path; a
    // "path" that is not text drops the entry.
    auto text = [&](std::string_view key) -> std::string {
      const kitloader::Value* v = el.Get(key);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    EntryItem item{text("name"), text("path")};
    if (item.path.empty()) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// With no name, "skills/review.v2/" loses its slash, gives "review.v2" and ends as "review", since
// only the last dot counts. A last element such as ".env" gives an empty string.
std::string EntryDisplayName(std::string_view name, std::string_view path) {
  if (!name.empty()) return std::string(name);
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t sep = p.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? p : p.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

// For dir "skills/a", the file "skills/a/ref/x.md" becomes "/ref/x.md" and then "ref/x.md".
std::string EntryRelativePath(std::string_view file, std::string_view dir) {
  if (strutil::HasPrefix(file, dir)) file.remove_prefix(dir.size());
  if (!file.empty() && file.front() == '/') file.remove_prefix(1);
  return std::string(file);
}

Result<std::string> ReadFromChain(const ctx::Context& ctx, const std::string& kit,
                                  std::string_view path, const framework::EmitRequest& req) {
  Result<std::string> own = req.Source->Read(ctx, kitsource::KitID(kit), path);
  if (own.ok()) return own;
  const std::string& parent = req.Kit->Extends;
  // Validate yields an error when the id is bad, so the negation means a valid parent. Any failure
  // of the first read leads here, not just a missing file.
  if (!parent.empty() && !kitsource::KitID(parent).Validate()) {
    Result<std::string> up = req.Source->Read(ctx, kitsource::KitID(parent), path);
    if (up.ok()) return up;
  }
  return own.error();
}

std::string SourceKitForEntry(const ctx::Context& ctx, std::string_view path,
                              const framework::EmitRequest& req) {
  const std::string& own = req.Kit->Name;
  Result<bool> exists = req.Source->Exists(ctx, kitsource::KitID(own), path);
  bool has = exists.ok() && exists.value();
  const std::string& parent = req.Kit->Extends;
  // The parent is not asked whether it has the path, so the caller can still find nothing there.
  if (!has && !kitsource::KitID(parent).Validate()) return parent;
  return own;
}

Result<std::string> SafeJoin(const std::string& base, std::string_view rel) {
  auto refuse = [&]() {
    return Error::New(fmt::format("path escapes base {}: {}", Quote(base), Quote(rel)));
  };
  std::string clean = pathx::Clean(rel);
  // The test is for "../" and not just "..", so a file named "..notes" passes while "a/../../b",
  // cleaned to "../b", is refused.
  if (clean == "." || clean == ".." || pathx::IsAbs(clean) || strutil::HasPrefix(clean, "../"))
    return refuse();
  std::string joined = pathx::Join({base, clean});
  Result<std::string> abs_base = framework::AbsPath(base);
  if (!abs_base.ok()) return Errorf("resolve base {}: {}", Quote(base), abs_base.error());
  Result<std::string> abs_dest = framework::AbsPath(joined);
  if (!abs_dest.ok()) return Errorf("resolve dest {}: {}", Quote(joined), abs_dest.error());
  // A second check on the absolute forms confirms that the joined path lies below base; the caller
  // still gets the joined path, not the absolute one.
  Result<std::string> relation = pathx::Rel(abs_base.value(), abs_dest.value());
  if (!relation.ok())
    return Errorf("resolve relation of {} to {}: {}", Quote(abs_dest.value()),
                  Quote(abs_base.value()), relation.error());
  const std::string& r = relation.value();
  if (r == ".." || strutil::HasPrefix(r, "../") || pathx::IsAbs(r)) return refuse();
  return joined;
}

}  // namespace zv::portablelayout
