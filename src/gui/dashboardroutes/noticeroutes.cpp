/*
 * Answers the dashboard's notice, backup and store requests as JSON. Registration binds a path to
 * a free function and hands it copies of the home path and version it needs; nothing is kept
 * between requests, so each one asks the stores behind it anew. The read-state POST passes its
 * checks, sets one mark and then ends in the same writer as the GET, so the page gets the whole
 * state back after a change.
 */
#include "gui/dashboardroutes/noticeroutes.h"

#include <chrono>

#include "base/json/prefix.h"
#include "base/timefmt/timefmt.h"
#include "gui/api/stores.h"
#include "secrets/announcements/announcements.h"
#include "secrets/auth/store.h"
#include "state/backups/guidance.h"
#include "state/backups/store.h"
#include "state/dashboardserver/responses.h"
#include "state/notifications/notifications.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// The limit is inclusive: a body of 4096 bytes is still decoded, one of 4097 gets a 400.
constexpr size_t kMarkBodyLimit = 4096;

// A fetch error is not passed on: the item list then stays empty and the answer is still a 200 of
// the usual shape, so the page needs no error path for it.
void HandleAnnouncements(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                         const std::string& version) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  auth::Store store;
  store.Path = home + "/auth/session.json";
  Result<announcements::Feed> feed = announcements::FetchWithStore(
      r.Context, store, "", announcements::RunningPlatform(), version);
  std::vector<announcements::Item> items;
  if (feed.ok()) {
    items = announcements::Normalize(std::move(feed->Items), std::chrono::system_clock::now());
  }
  ds::WriteJSON(w, 200, announcements::AnnouncementsDTO(items));
}

// Puts only the ids in the answer; the value stored with each mark is left out. No marks give an
// empty array.
json::Value Keys(const notifications::Marks& marks) {
  json::Array out;
  for (const auto& [id, at] : marks) out.emplace_back(id);
  return json::Value(std::move(out));
}

// Reads the state at the time of the call, so after a POST the answer already holds the new mark.
void WriteReadState(ds::ResponseWriter& w, const std::string& home) {
  Result<notifications::State> st = notifications::ReadState(home);
  if (!st.ok()) return ds::WriteError(w, 500, "notification state unavailable");
  ds::WriteJSON(w, 200, json::Object{{"read_ids", Keys(st->Read)},
                                     {"dismissed_ids", Keys(st->Dismissed)},
                                     {"schema_version", 1}});
}

void HandleReadState(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  if (r.Method == "GET") return WriteReadState(w, home);
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  // The GET has returned by now, so this check applies to writes alone. It answers by itself when
  // it refuses, hence the bare return.
  if (ds::RefuseMutation(r, w)) return;
  auto invalid = [&w] { ds::WriteError(w, 400, "invalid request body"); };
  if (r.Body.size() > kMarkBodyLimit) return invalid();
  size_t end = 0;
  Result<json::Value> body = json::DecodePrefix(r.Body, &end);
  if (!body.ok() || !body->is_object()) return invalid();
  std::string id;
  bool dismissed = false;
  // A missing or null member keeps its default: {"id":"a1"} marks a1 as read, and adding
  // "dismissed":true dismisses it instead. A wrong type, such as {"id":7}, gets a 400. A missing
  // id goes on as an empty string, for the notifications code to judge.
  if (const json::Value* v = body->Get("id"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return invalid();
    id = v->as_string();
  }
  if (const json::Value* v = body->Get("dismissed"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return invalid();
    dismissed = v->as_bool();
  }
  Error err = dismissed ? notifications::Dismiss(home, id) : notifications::MarkRead(home, id);
  if (!err.ok()) {
    // Only a bad id is the caller's mistake and is answered with the error's own words; other
    // failures become a 500 with a fixed text.
    if (Is(err, notifications::ErrInvalidID())) return ds::WriteError(w, 400, err.Message());
    return ds::WriteError(w, 500, "failed to persist notification state");
  }
  WriteReadState(w, home);
}

void HandleBackups(ds::Request& r, ds::ResponseWriter& w) {
  Result<std::vector<backups::BackupRecord>> recs = backups::List(r.Context);
  if (!recs.ok()) return ds::WriteError(w, 500, "backups unavailable");
  json::Array rows;
  for (const backups::BackupRecord& rec : *recs) {
    const backups::SnapshotView v = backups::View(rec);
    json::Object o{{"id", v.ID}, {"created_at", timefmt::FormatRFC3339NanoUTC(v.CreatedAt)}};
    // Empty texts are left out instead of sent as "", and "protected" appears only when true, so a
    // reader of these rows must test for the member first.
    if (!v.Label.empty()) o.Set("label", v.Label);
    if (!v.TargetRoot.empty()) o.Set("target_root", v.TargetRoot);
    o.Set("file_count", v.FileCount);
    o.Set("size_bytes", static_cast<long long>(v.SizeBytes));
    if (v.Protected) o.Set("protected", true);
    o.Set("restore_cmd", v.RestoreCommand);
    if (!v.ManualDataPath.empty()) o.Set("manual_data_path", v.ManualDataPath);
    rows.emplace_back(std::move(o));
  }
  ds::WriteJSON(w, 200, json::Object{{"backups", json::Value(std::move(rows))},
                                     {"schema_version", 1}});
}

void HandleStores(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  // Listing only resolves and looks; nothing is opened or revealed.
  const api::Stores stores(home, r.Context, nullptr);
  Result<std::vector<api::StoreEntry>> list = stores.List();
  if (!list.ok()) return ds::WriteError(w, 500, "list stores unavailable");
  json::Array rows;
  for (const api::StoreEntry& e : *list) {
    rows.emplace_back(json::Object{{"id", e.ID},
                                   {"label", e.Label},
                                   {"path", e.Path},
                                   {"is_dir", e.IsDir},
                                   {"exists", e.Exists}});
  }
  // Counted before the rows are moved into the document, since a moved-from array has no
  // dependable size.
  const auto total = static_cast<long long>(rows.size());
  ds::WriteJSON(w, 200, json::Object{{"stores", json::Value(std::move(rows))},
                                     {"total", total},
                                     {"schema_version", 1}});
}

}  // namespace

// The handlers capture their own copies of the strings, so cfg need not outlive this call.
void RegisterNoticeRoutes(ds::Mux& mux, const ds::Config& cfg) {
  const std::string home = cfg.ZolvaneHome;
  const std::string version = cfg.Version;
  mux.Handle("/api/announcements", [home, version](ds::Request& r, ds::ResponseWriter& w) {
    HandleAnnouncements(r, w, home, version);
  });
  mux.Handle("/api/notifications/read-state", [home](ds::Request& r, ds::ResponseWriter& w) {
    HandleReadState(r, w, home);
  });
  mux.Handle("/api/backups", HandleBackups);
  mux.Handle("/api/system/stores",
             [home](ds::Request& r, ds::ResponseWriter& w) { HandleStores(r, w, home); });
}

}  // namespace zv::dashboardroutes
