// The page the window shows: the dashboard's page bundle carried in the
// executable (the same files `config start` serves), under zv://app/. Its
// script picks the bridge transport when it finds the bound objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::window {

struct Asset {
  std::string MimeType;
  std::string_view Body;
};

// The bundle's file at path; a page path of the single-page application
// ("/", "/kits", "/projects/x") answers the entry page; a missing file
// (one under /assets/ or one with an extension) answers none.
std::optional<Asset> FindAsset(std::string_view path);

}  // namespace zv::window
