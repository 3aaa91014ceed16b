#include "gui/dashboardroutes/routeio.h"

#include "install/harnessconfig/url.h"

namespace zv::dashboardroutes {

std::optional<std::string> QueryFirst(const dashboardserver::Request& r, std::string_view key) {
  for (const auto& [k, v] : harnessconfig::QueryValues(r.RawQuery)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string QueryValue(const dashboardserver::Request& r, std::string_view key) {
  return QueryFirst(r, key).value_or("");
}

std::vector<std::string> QueryAll(const dashboardserver::Request& r, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : harnessconfig::QueryValues(r.RawQuery)) {
    if (k == key) out.push_back(v);
  }
  return out;
}

}  // namespace zv::dashboardroutes
