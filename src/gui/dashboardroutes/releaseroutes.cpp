/*
 * Turns the query strings of three GET routes into requests for the updater's release methods and
 * sends the documents those return back as JSON with status 200. Registration gives each route a
 * closure that shares ownership of one updater, so it lives as long as the routes do. A handler
 * admits the method first, reads the query once into a Query, fills a request from it and makes a
 * single call. The handlers keep nothing between requests.
 */
#include "gui/dashboardroutes/releaseroutes.h"

#include <charconv>
#include <optional>

#include "install/harnessconfig/url.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// The first value of each query key the routes read.
struct Query {
  std::optional<std::string> Channel, Limit, Target, Kit, Bodies, Version;

  static Query Of(const ds::Request& r) {
    Query q;
    // A key that comes twice keeps its first value: "limit=5&limit=9" reads as "5". An empty first
    // value counts as set too, so a later one does not replace it. Keys without a slot are passed
    // over.
    for (const auto& [key, value] : harnessconfig::QueryValues(r.RawQuery)) {
      std::optional<std::string>* slot = key == "channel" ? &q.Channel
                                         : key == "limit" ? &q.Limit
                                         : key == "target" ? &q.Target
                                         : key == "kit" ? &q.Kit
                                         : key == "bodies" ? &q.Bodies
                                         : key == "version" ? &q.Version
                                                            : nullptr;
      if (slot != nullptr && !slot->has_value()) *slot = value;
    }
    return q;
  }
};

// The changelog list's limit: a signed decimal number; anything the
// catalog methods would not take (malformed, outside 1..20) is 0, which
// they read as their default of 20.
int ChangelogLimit(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  long long n = 0;
  const char* end = text->data() + text->size();
  // from_chars takes a minus but no plus, so a leading plus is stepped over by hand: "+5" gives 5,
  // while "+" alone leaves nothing to parse and gives 0. A minus parses and is then refused by the
  // range test.
  auto [p, ec] = std::from_chars(text->data() + (text->front() == '+' ? 1 : 0), end, n);
  if (ec != std::errc() || p != end || n < 1 || n > 20) return 0;
  return static_cast<int>(n);
}

bool IsGet(ds::Request& r, ds::ResponseWriter& w) {
  if (r.Method == "GET") return true;
  ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  return false;
}

void HandleVersions(const api::UpdaterAPI& u, ds::Request& r, ds::ResponseWriter& w) {
  if (!IsGet(r, w)) return;
  const Query q = Query::Of(r);
  api::ReleaseListRequestDTO req;
  req.Channel = q.Channel.value_or("");
  // Read by a different rule than the changelog list's limit: "50" goes on as 50 here and "+5"
  // becomes 0, where ChangelogLimit makes 0 of "50" and 5 of "+5".
  req.Limit = ParsePositiveInt(q.Limit.value_or(""));
  ds::WriteJSON(w, 200, api::ListReleaseVersions(u, req).ToJSON());
}

void HandleReleases(const api::UpdaterAPI& u, ds::Request& r, ds::ResponseWriter& w) {
  if (!IsGet(r, w)) return;
  const Query q = Query::Of(r);
  api::ReleaseListRequestDTO req;
  req.Channel = q.Channel.value_or("");
  req.Target = q.Target.value_or("");
  req.Kit = q.Kit.value_or("");
  req.Limit = ChangelogLimit(q.Limit);
  // Only the exact text "false" turns the bodies off; an absent, empty or other value leaves them
  // on.
  req.Bodies = q.Bodies.value_or("") != "false";
  ds::WriteJSON(w, 200, api::ListChangelogReleases(u, req).ToJSON());
}

void HandleChangelog(const api::UpdaterAPI& u, ds::Request& r, ds::ResponseWriter& w) {
  if (!IsGet(r, w)) return;
  const Query q = Query::Of(r);
  api::ReleaseChangelogRequestDTO req;
  req.Channel = q.Channel.value_or("");
  req.Target = q.Target.value_or("");
  req.Kit = q.Kit.value_or("");
  req.Version = q.Version.value_or("");
  req.NewestWhenBlank = true;
  ds::WriteJSON(w, 200, api::GetReleaseChangelog(u, req).ToJSON());
}

}  // namespace

int ParsePositiveInt(std::string_view text) {
  if (text.empty()) return 0;
  int n = 0;
  for (const char c : text) {
    // Checked before parsing because from_chars would accept "-5". Leading zeros pass ("007" is
    // 7), and 2147483648 fails in from_chars as out of range for a 32-bit int.
    if (c < '0' || c > '9') return 0;
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return n;
}

void RegisterReleaseRoutes(ds::Mux& mux, std::shared_ptr<api::UpdaterAPI> updater) {
  mux.Handle("/api/system/versions", [updater](ds::Request& r, ds::ResponseWriter& w) {
    HandleVersions(*updater, r, w);
  });
  mux.Handle("/api/updater/releases", [updater](ds::Request& r, ds::ResponseWriter& w) {
    HandleReleases(*updater, r, w);
  });
  mux.Handle("/api/releases/changelog", [updater](ds::Request& r, ds::ResponseWriter& w) {
    HandleChangelog(*updater, r, w);
  });
}

}  // namespace zv::dashboardroutes
