#include "gui/api/origin.h"

#include "platform/procx/procx.h"

namespace zv::api {

bool IsEmbeddedURI(std::string_view uri) {
  if (!uri.starts_with(kEmbeddedOrigin)) return false;
  std::string_view rest = uri.substr(kEmbeddedOrigin.size());
  // "zv://app.evil" or "zv://app@host" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool AllowNavigation(const std::string& uri) {
  if (IsEmbeddedURI(uri)) return true;
  if (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:")) {
    // Reaped by OpenBrowser; a failure leaves the window as it was.
    (void)procx::OpenBrowser(uri);
  }
  return false;
}

}  // namespace zv::api
