/*
 * Looks a request path up in the embedded bundle, trying the exact file first and falling back to
 * index.html only for paths that do not look like a file.
 */
#include "gui/window/assets.h"

#include "state/dashboardserver/bundle.h"

namespace zv::window {
namespace {

std::optional<Asset> FileOf(const dashboardserver::BundleFS& fs, std::string_view name) {
  auto it = fs.find(name);
  if (it == fs.end()) return std::nullopt;
  return Asset{dashboardserver::ContentTypeOf(it->first, it->second), it->second};
}

bool NamesAFile(std::string_view path) {
  if (path.starts_with("/assets/")) return true;
  const size_t slash = path.rfind('/');
  // Only the last segment is searched: "/v1.2/kits" has no dot after its final slash, so it counts
  // as a page.
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1).find('.') !=
         std::string_view::npos;
}

}  // namespace

std::optional<Asset> FindAsset(std::string_view path) {
  const dashboardserver::BundleFS& fs = dashboardserver::EmbeddedBundle();
  if (path.empty() || path == "/") return FileOf(fs, "index.html");
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  if (std::optional<Asset> file = FileOf(fs, path.substr(1))) return file;
  if (NamesAFile(path)) return std::nullopt;
  return FileOf(fs, "index.html");
}

}  // namespace zv::window
