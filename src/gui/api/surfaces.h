// The page's screens: the fixed table of routes that the surfaces object of
// the window (and the local dashboard) hands to the page's navigation.
//
// Status says how far a screen is: "ready" (backed by bound methods),
// "contract" (the route and its methods are fixed, the back end comes
// later) or "compat" (kept for old links). The table is data the page
// renders as is, so its order is the navigation's order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "gui/api/dispatch.h"

namespace zv::api {

struct Surface {
  std::string ID;
  std::string Path;  // ":name" marks a route parameter, "*" the rest of the path
  std::string Label;
  std::string Section;
  std::string Status;
  bool operator==(const Surface&) const = default;
};

// A fresh copy of the table on every call.
std::vector<Surface> ListSurfaces();

// {"id","path","label","section","status"} per row.
json::Value SurfacesToJSON(const std::vector<Surface>& rows);

// SurfacesAPI.ListSurfaces.
std::shared_ptr<BoundObject> NewSurfacesAPI();

}  // namespace zv::api
