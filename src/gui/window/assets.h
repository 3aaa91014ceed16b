// The front-end files carried in zv-gui, served under zv://app/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::window {

struct Asset {
  std::string_view MimeType;
  std::string_view Body;
};

// The file at path ("/" is index.html), or none.
std::optional<Asset> FindAsset(std::string_view path);

}  // namespace zv::window
