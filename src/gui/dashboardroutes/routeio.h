// Request reading shared by the dashboard's route families: the first value
// of a query key, whether a key is present at all, and the size cap of a
// body whose route sets none of its own. Every family reads queries the
// same lenient way (a piece that will not decode is dropped), so a page
// link that works on one route works on its neighbours.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/dashboardserver/http.h"

namespace zv::dashboardroutes {

// The cap on a body no route caps itself: larger ones are answered with
// the route's own decode message, as a body that does not decode.
inline constexpr size_t kDefaultBodyLimit = 4u << 20;

// The first value of key in the query, or nothing when the key is absent.
std::optional<std::string> QueryFirst(const dashboardserver::Request& r, std::string_view key);
// The first value, "" when absent.
std::string QueryValue(const dashboardserver::Request& r, std::string_view key);
// Every value of key, in order.
std::vector<std::string> QueryAll(const dashboardserver::Request& r, std::string_view key);

// A POST that passed the mutation guard; otherwise the 405 error document or
// the guard's 403 is written and the handler only returns.
bool AdmitPost(const dashboardserver::Request& r, dashboardserver::ResponseWriter& w);

}  // namespace zv::dashboardroutes
