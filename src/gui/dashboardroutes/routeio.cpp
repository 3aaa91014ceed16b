/*
 * Reads query values for the route handlers and admits their POST requests, parsing the raw query
 * anew on each lookup and keeping nothing between calls.
 */
#include "gui/dashboardroutes/routeio.h"

#include "install/harnessconfig/url.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {

std::optional<std::string> QueryFirst(const dashboardserver::Request& r, std::string_view key) {
  for (const auto& [k, v] : harnessconfig::QueryValues(r.RawQuery)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Absent and empty look the same here; a caller that must tell them apart uses QueryFirst.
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

bool AdmitPost(const dashboardserver::Request& r, dashboardserver::ResponseWriter& w) {
  if (r.Method != "POST") {
    dashboardserver::MethodNotAllowed(w, dashboardserver::MethodForm::kDocument);
    return false;
  }
  // The guard returns true once it has refused and replied, hence the negation.
  return !dashboardserver::RefuseMutation(r, w);
}

}  // namespace zv::dashboardroutes
